#pragma once
#include "copiedmemory.h"
#include "toldrows.h"

#include "protocol/framing.h"

#include <QImage>

// The declared pixels on their way to the editor as they are decoded: it hears on the
// control socket how far they are ready, and the memory it says it has copied goes.
class Handover
{
public:
    void expect(const QImage &image);
    // What the reader tells of image's rows.
    void rowsDone(const QImage &image, int rows);
    // How much of the decoded image is as told ready; from here on, all of it is decoded.
    qint64 finish(const QImage &image);
    // Gives back what the editor copies until it closes the socket.
    void releaseAsCopied() { takeCopied(DecoderProtocol::Wait::Yes); }

private:
    void takeCopied(DecoderProtocol::Wait wait);
    bool takeCount(DecoderProtocol::Wait wait);
    void awaitCopy();

    ToldRows m_rows;
    CopiedMemory m_memory;
};
