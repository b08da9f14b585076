#pragma once
#include "protocol/decoderprotocol.h"

#include <optional>

// The bookkeeping of the declared pixels' handover: how many bytes of them are told
// ready, and how many the editor says it has copied.
class ToldRows
{
public:
    // A new image of rows of bytesPerLine bytes: nothing ready, nothing copied.
    void expect(qint64 bytesPerLine);
    // The reader tells rows of the declared image decoded; true when that unsays rows
    // an editor has started copying, which it must hear however full the socket is.
    bool tell(int rows);
    // The reader writes into another image: none of the declared one is ready.
    void dropReady() { m_ready = 0; }
    // Decoded afresh, after rows were told or not, into an image of rows of bytesPerLine
    // bytes: nothing ready, nothing copied.
    void restartAfresh(qint64 bytesPerLine);
    void allReady(qint64 bytes) { m_ready = bytes; }

    // Takes one of the editor's counts: the bytes whose memory may go, or nothing when
    // the count is of rows unsaid.
    std::optional<qint64> take(const DecoderProtocol::Copied &copied);
    // Whether the editor has yet to copy all that is ready, or once the rows told are
    // unsaid, to let its copy go.
    bool copyOutstanding() const { return m_ready > 0 ? m_copied < m_ready : m_copied > 0; }
    qint64 ready() const { return m_ready; }

private:
    qint64 m_bytesPerLine = 0;
    qint64 m_ready = 0;
    qint64 m_copied = 0;
    bool m_someRowsTold = false; // since the decode began
    bool m_afresh = false;
};
