#include "toldrows.h"

#include <algorithm>

void ToldRows::expect(qint64 bytesPerLine)
{
    m_bytesPerLine = bytesPerLine;
    m_ready = 0;
    m_copied = 0;
}

// Rows unsaid must reach an editor that copies, however many counts it has yet to
// read: it lets its copy go then. One that has copied nothing may not be reading.
bool ToldRows::tell(int rows)
{
    const bool unsaidToCopier = rows == 0 && m_ready > 0 && m_copied > 0;
    m_ready = qint64(rows) * m_bytesPerLine;
    m_someRowsTold = m_someRowsTold || rows > 0; // a reader that gave up before telling any has unsaid nothing
    return unsaidToCopier;
}

// The editor copies it all again while counts of its first copy may still be on their
// way: only its counts of the result count then.
void ToldRows::restartAfresh(qint64 bytesPerLine)
{
    m_afresh = m_someRowsTold;
    expect(bytesPerLine);
}

std::optional<qint64> ToldRows::take(const DecoderProtocol::Copied &copied)
{
    if (m_afresh && !copied.ofResult)
        return std::nullopt; // of rows unsaid, whose memory holds the pixels decoded afresh
    m_copied = copied.bytes == 0 ? 0 : std::max(m_copied, copied.bytes); // 0: the copy let go
    return std::min(std::max<qint64>(copied.bytes, 0), m_ready);
}
