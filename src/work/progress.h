#pragma once
#include <atomic>

// Opening and saving report to a Progress while they run, so that the window layer
// can show that it is busy and offer to stop. The default shows nothing.
class Progress
{
public:
    // Prepare: a picture made ready to be drawn on, at the first stroke.
    enum class Work { Open, Save, Prepare };

    virtual ~Progress() = default;
    virtual void begin(Work) {}
    // Called every few milliseconds until the work ends; throws Cancelled to stop it.
    virtual void step() {}
    // Called every few milliseconds after a step threw, until the stopped work has
    // wound down: keeps the window painted meanwhile. Never throws.
    virtual void stepWhileStopping() {}
    virtual void end() {}
};

// Set when the user stops work running on another thread; the work looks at it every
// few MiB and then ends as a failure. Work that no one can stop gets neverStopped.
using StopFlag = std::atomic_bool;
inline const StopFlag neverStopped{false};

// Begins work on construction and ends it on destruction, however the work ends.
class ProgressScope
{
public:
    ProgressScope(Progress &progress, Progress::Work work) : m_progress(progress) { m_progress.begin(work); }
    ~ProgressScope() { m_progress.end(); }
    ProgressScope(const ProgressScope &) = delete;
    ProgressScope &operator=(const ProgressScope &) = delete;

private:
    Progress &m_progress;
};
