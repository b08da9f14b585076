#include "helperclient/vouchedcopy.h"

void VouchedCopy::begin(const PixelLayout &layout)
{
    m_layout = layout;
    m_copied = 0;
    m_toldReady = 0;
}

bool VouchedCopy::tell(qint64 bytes)
{
    if (bytes == 0 && m_toldReady > 0)
        return true;
    m_toldReady = std::max(m_toldReady, bytes);
    return false;
}

// Only the result's streamed count vouches for rows told: bytes copied beyond it may
// have been decoded afresh since.
VouchedCopy::Settled VouchedCopy::settle(const PixelLayout &layout, qint64 streamed, bool roomKept)
{
    if (!roomKept || layout != m_layout)
        return Settled::NewRoom;
    if (streamed < m_copied) {
        m_copied = 0;
        return Settled::CopiedAgain;
    }
    return Settled::Kept;
}
