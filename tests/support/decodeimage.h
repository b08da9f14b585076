#pragma once
#include "helperclient/decoderclient.h"
#include "readers/pixelreader.h"

#include <QImage>
#include <functional>

// Decodes bytes in this process as the given format only, with the editor's header
// checks first: what the helper would hand back. No bytes give a null image.
// Throws Failure with the format's message.
QImage decodeImage(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit = defaultPixelLimit);

// Both steps of a helper's decode of bytes already read, the budget following their
// header as the editor reads it.
DecoderClient::Outcome decodeInHelper(DecoderClient &client, const PictureFormat &format, const FileBytes &bytes,
                                      const std::function<void()> &whileWaiting = {});
inline DecoderClient::Outcome decodeInHelper(DecoderClient &&client, const PictureFormat &format,
                                             const FileBytes &bytes, const std::function<void()> &whileWaiting = {})
{
    return decodeInHelper(client, format, bytes, whileWaiting);
}
