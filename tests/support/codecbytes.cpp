/*
 * Turns pictures into bytes and back entirely in memory, through Qt's codecs and through the
 * program's own. The writers end the process with qFatal on failure, so callers get complete bytes
 * without checking. Reading through Qt reports a refusal by flag or null image instead.
 */
#include "support/codecbytes.h"
#include "support/decodeimage.h"
#include "writers/pngwriter.h"
#include "writers/xpmwriter.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

QByteArray qtWrite(QImage image, const char *format, const QtWriteOptions &options)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(options.quality);
    writer.setCompression(options.compression);
    writer.setProgressiveScanWrite(options.progressive);
    writer.setOptimizedWrite(options.optimized);
    // The image came by value, so adding the text leaves the caller's picture unchanged.
    if (!options.text.isEmpty())
        image.setText(QStringLiteral("Description"), options.text);
    if (!writer.write(image))
        qFatal("Qt cannot write %s: %s", format, qPrintable(writer.errorString()));
    return bytes;
}

QtRead qtReadWithLimit(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // Without this Qt may look at the content and pick another codec than the one named.
    reader.setAutoDetectImageFormat(false);
    // Qt takes this limit in MiB, hence the shift from bytes. It is static, so it stays in force
    // for later readers in the process.
    QImageReader::setAllocationLimit(int(defaultPixelLimit >> 20));
    QtRead result{false, {}};
    result.read = reader.read(&result.image);
    return result;
}

QImage qtRead(const QByteArray &bytes, const char *format)
{
    const QtRead qt = qtReadWithLimit(bytes, format);
    return qt.read ? qt.image : QImage();
}

QByteArray programPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!writePng(image, buffer, 3780))
        qFatal("writePng failed");
    return bytes;
}

QByteArray programXpm(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!writeXpm(image, buffer))
        qFatal("writeXpm failed");
    return bytes;
}

QImage programReadXpm(const QByteArray &bytes)
{
    return decodeImage(*findFormat("xpm"), bytes).convertToFormat(QImage::Format_ARGB32);
}
