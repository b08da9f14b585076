#pragma once
#include "protocol/framing.h"

#include <QImage>
#include <optional>
#include <unistd.h>

struct PictureFormat;

// The helper's end of the wire to the editor.

struct ReceivedOrder
{
    DecoderProtocol::Order order;
    int file = -1;
};

// Waits for the editor's order and the file that comes with it; nothing when the
// editor closes the socket instead.
std::optional<ReceivedOrder> receiveOrder();

// Says message on the reply pipe; an editor that no longer hears has no use for the
// helper, which exits.
template<typename Message>
void reply(const Message &message)
{
    if (!DecoderProtocol::writeReply(DecoderProtocol::replyFd, message))
        _exit(1);
}

// Says, once the header is read, what it declares of image's size and where its
// pixels will be.
void declare(const PictureFormat &format, QSize size, const QImage &image);

// The answer for decoded pixels, of which the first streamed bytes are as told.
DecoderProtocol::Result decoded(const QImage &image, qint64 streamed);
DecoderProtocol::Result refused(DecoderProtocol::Status status, QSize size);
