#pragma once
#include "decoding/decodersettings.h"

#include <chrono>
#include <optional>

// The time a decode may take: the helper's CPU time, counted from its order, and its
// real time, counted from when the editor starts waiting, both growing with the
// picture's size as the editor read it. A size the helper declares may shorten it,
// never lengthen it.
class Budget
{
public:
    using Clock = std::chrono::steady_clock;

    Budget(const DecoderSettings &settings, const DecodeWork &work, std::chrono::nanoseconds cpuAtOrder,
           Clock::time_point start = Clock::now());

    void setFor(QSize declared);
    // The real time past which a helper is stopped, busy or not.
    std::chrono::milliseconds ceiling() const { return m_wall; }
    // The limit the helper has passed, if any, given its CPU time so far.
    std::optional<std::chrono::milliseconds> passed(std::chrono::nanoseconds cpuTime,
                                                    Clock::time_point now = Clock::now()) const;

private:
    DecoderSettings m_settings;
    DecodeWork m_work;
    std::chrono::nanoseconds m_cpuAtOrder;
    Clock::time_point m_start;
    std::chrono::milliseconds m_cpu{0}, m_wall{0};
};
