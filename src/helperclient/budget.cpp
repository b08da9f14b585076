#include "helperclient/budget.h"

#include <algorithm>

namespace {

// The pixels whose decoding the budget pays for: the header's size as the editor read
// it; where the header gives none, the file's bytes (no such format takes less than a
// byte a pixel), which the helper's declared size may shorten. Clamped before any
// arithmetic: at most the pixel limit's worth at 32 bits.
qint64 budgetPixels(const DecoderSettings &settings, const EditorReading &reading, QSize declared)
{
    const qint64 most = std::max<qint64>(settings.pixelLimit / 4, 1);
    const auto area = [&](QSize size) {
        return std::min(qint64(std::max(size.width(), 0)) * qint64(std::max(size.height(), 0)), most);
    };
    if (!reading.headerSize.isEmpty())
        return area(reading.headerSize);
    const qint64 bound = std::clamp<qint64>(reading.fileBytes, 0, most);
    return declared.isEmpty() ? bound : std::min(bound, area(declared));
}

} // namespace

Budget::Budget(const DecoderSettings &settings, const EditorReading &reading, Clock::time_point start)
    : m_settings(settings), m_reading(reading), m_start(start)
{
    setFor({});
}

void Budget::setFor(QSize declared)
{
    const double megapixels = double(budgetPixels(m_settings, m_reading, declared)) / 1e6;
    m_base = m_settings.baseBudget
             + std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.budgetPerMegapixel * megapixels);
}

void Budget::countCpuFrom(std::chrono::nanoseconds cpuTime)
{
    if (!m_cpuFrom)
        m_cpuFrom = cpuTime;
}

void Budget::setTold(double part)
{
    m_told = std::clamp(part, m_told, 1.0);
}

std::chrono::milliseconds Budget::cpuAllowed(double told) const
{
    const double earned = double(m_base.count()) * std::max(m_settings.budgetsEarnedByTheWholePicture, 0) * told;
    return m_base + std::chrono::milliseconds(qint64(earned));
}

std::chrono::milliseconds Budget::ceiling() const
{
    return cpuAllowed(1) * std::max(m_settings.wallCeilingFactor, 1);
}

std::optional<std::chrono::milliseconds> Budget::passed(std::chrono::nanoseconds cpuTime, Clock::time_point now) const
{
    const std::chrono::milliseconds cpu = cpuAllowed(m_told);
    const std::chrono::milliseconds wall = cpu * std::max(m_settings.wallCeilingFactor, 1);
    if (m_cpuFrom && cpuTime - *m_cpuFrom > cpu)
        return cpu;
    if (now - m_start > wall)
        return wall;
    return std::nullopt;
}
