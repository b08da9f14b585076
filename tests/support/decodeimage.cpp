#include "support/decodeimage.h"

#include "codecs/headerchecks.h"

QImage decodeImage(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
{
    QImage image;
    if (bytes.isEmpty())
        return image;
    checkHeader(format, bytes);
    PixelReader reader(format, bytes, pixelLimit);
    reader.checkDeclaredSize();
    if (!reader.read(&image))
        throw Failure(QString::fromLatin1(format.rejectMessage));
    return image;
}
