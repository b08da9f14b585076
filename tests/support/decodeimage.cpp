/*
 * Decodes picture bytes either in this process or through a helper client. The in-process path
 * checks header, then declared size, then pixels, and reports a refusal by throwing.
 */
#include "support/decodeimage.h"

#include "headerchecks/headerchecks.h"

QImage decodeImage(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
{
    QImage image;
    if (bytes.isEmpty())
        return image;
    checkHeader(format, bytes);
    PixelReader reader(format, bytes, pixelLimit);
    const QSize declared = reader.size();
    // Checked before read, so an oversized picture is refused by its declaration alone. An invalid
    // size skips this test.
    if (declared.isValid() && limitedBytes(declared, reader.layout()) > pixelLimit)
        throw tooLargeFailure(declared);
    if (!reader.read(&image))
        throw Failure(QString::fromLatin1(format.rejectMessage));
    return image;
}

DecoderClient::Outcome decodeInHelper(DecoderClient &client, const PictureFormat &format, const FileBytes &bytes,
                                      const std::function<void()> &whileWaiting)
{
    const EditorReading reading{headerSize(format, bytes.bytes()), bytes.size()};
    return client.start(format, bytes).finish(reading, whileWaiting);
}
