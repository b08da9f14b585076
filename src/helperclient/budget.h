#pragma once
#include "helperclient/decodersettings.h"

#include <chrono>
#include <optional>

// The time a decode may take: the helper's CPU time, counted from its confinement
// report (sent before it looks at the file: what it spends before, starting, is no
// file's doing), and its real time, counted from when the editor starts waiting, both
// growing with the picture's size as the editor read it. A size the helper declares may
// shorten it, never lengthen it. Rows the helper tells decoded earn it more, in step
// with them: a slow machine's good decode goes on, a helper that tells nothing is
// stopped at the budget.
class Budget
{
public:
    using Clock = std::chrono::steady_clock;

    explicit Budget(const DecoderSettings &settings, const EditorReading &reading, Clock::time_point start = Clock::now());

    void setFor(QSize declared);
    // The helper's CPU time when it reported its confinement: counted from there.
    void countCpuFrom(std::chrono::nanoseconds cpuTime);
    // How much of the picture's bytes the helper has told decoded, from 0 to 1.
    void setTold(double part);
    // The real time past which a helper is stopped, busy or not, however much it tells.
    std::chrono::milliseconds ceiling() const;
    // The limit the helper has passed, if any, given its CPU time so far.
    std::optional<std::chrono::milliseconds> passed(std::chrono::nanoseconds cpuTime,
                                                    Clock::time_point now = Clock::now()) const;

private:
    std::chrono::milliseconds cpuAllowed(double told) const;

    DecoderSettings m_settings;
    EditorReading m_reading;
    Clock::time_point m_start;
    std::optional<std::chrono::nanoseconds> m_cpuFrom;
    std::chrono::milliseconds m_base{0};
    double m_told = 0;
};
