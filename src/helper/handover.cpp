#include "handover.h"

#include "faults.h"
#include "protocol/framing.h"

using namespace DecoderProtocol;

void Handover::expect(const QImage &image)
{
    m_rows.expect(image.bytesPerLine());
    m_memory.expect(image);
}

void Handover::rowsDone(const QImage &image, int rows)
{
    if (!m_memory.holds(image)) {
        m_rows.dropReady();
        return;
    }
    const bool unsaidToCopier = m_rows.tell(rows);
    send(controlFd, Ready{m_rows.ready()}, unsaidToCopier ? Wait::Yes : Wait::No);
    takeCopied(Wait::No);
    if (awaitCopyOfRows())
        awaitCopy();
}

// Decoded afresh after rows were told, the editor copies it all again.
qint64 Handover::finish(const QImage &image)
{
    const qint64 streamed = m_memory.holds(image) ? m_rows.ready() : 0;
    if (!streamed) {
        m_rows.restartAfresh(image.bytesPerLine());
        m_memory.expect(image);
    }
    m_rows.allReady(image.sizeInBytes());
    return streamed;
}

// Reads the editor's counts, waiting for them or not.
void Handover::takeCopied(Wait wait)
{
    while (takeCount(wait))
        ;
}

// One count of the editor's, and what it lets go; false when none came.
bool Handover::takeCount(Wait wait)
{
    Copied copied;
    if (receive(controlFd, copied, wait) != Arrival::Whole)
        return false;
    if (const std::optional<qint64> done = m_rows.take(copied))
        m_memory.release(*done, m_rows.ready());
    return true;
}

// Waits until the editor has copied all that is ready, or once the rows told are
// unsaid, until it has let its copy go (a fault the tests inject).
void Handover::awaitCopy()
{
    while (m_rows.copyOutstanding() && takeCount(Wait::Yes))
        ;
}
