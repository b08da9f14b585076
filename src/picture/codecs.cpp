#include "codecs.h"

#include "failure.h"
#include "headerchecks.h"
#include "pngwriter.h"
#include "xpm.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

namespace {

// 96 dots per inch, written into every file instead of whatever the screen or a
// loaded file had, so that output does not depend on the machine.
constexpr int standardDotsPerMeter = 3780;

Failure tooLarge(QSize size)
{
    return Failure(QStringLiteral("Image is too large to load (%1 x %2 pixels)")
                       .arg(size.width())
                       .arg(size.height()));
}

// Qt's limit is in whole MiB; ours is exact and checked first where the size is known.
void applyQtAllocationLimit(qint64 pixelLimit)
{
    // The limit is set here, per load, so no environment variable can widen it.
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    QImageReader::setAllocationLimit(int(std::max<qint64>(pixelLimit >> 20, 1)));
}

// A copy of the pixels in the given layout without text, colour space or resolution
// carried over from a loaded file.
QImage plainPixels(const QImage &image, QImage::Format layout,
                   Qt::ImageConversionFlags flags = Qt::AutoColor)
{
    const QImage converted = image.convertToFormat(layout, flags);
    QImage plain = QImage(converted.constBits(), converted.width(), converted.height(),
                          converted.bytesPerLine(), converted.format())
                       .copy();
    plain.setColorTable(converted.colorTable());
    plain.setDotsPerMeterX(standardDotsPerMeter);
    plain.setDotsPerMeterY(standardDotsPerMeter);
    return plain;
}

struct Writer
{
    QByteArray qtFormat;
    QImage pixels;
};

// Qt's XPM and PNM readers refuse a side longer than this; its writers do not.
constexpr int longestReadableSide = 32767;

void checkSides(const QImage &image, const PictureFormat &format, const QString &ext)
{
    const bool textOrAnymap = format.kind == ImageKind::Pixmap || format.kind == ImageKind::Pnm;
    if (textOrAnymap && std::max(image.width(), image.height()) > longestReadableSide)
        throw Failure(QStringLiteral("Unable to encode the image as %1: it is wider or taller than %2 pixels")
                          .arg(ext.toUpper()).arg(longestReadableSide));
}

Writer writerFor(const QImage &image, const PictureFormat &format, const QString &ext)
{
    checkSides(image, format, ext);
    switch (format.kind) {
    case ImageKind::Bitmap:
    case ImageKind::Pixmap:
    case ImageKind::Png:
    case ImageKind::Jpeg:
        return {format.qtFormat, plainPixels(image, QImage::Format_RGB32)};
    case ImageKind::Tiff:
        return {format.qtFormat, plainPixels(image, QImage::Format_ARGB32)};
    case ImageKind::Pnm:
        if (ext == QLatin1String("pbm"))
            return {"pbm", plainPixels(image, QImage::Format_Mono, Qt::ThresholdDither)};
        if (ext == QLatin1String("pgm"))
            return {"pgm", plainPixels(image, QImage::Format_Grayscale8)};
        return {"ppm", plainPixels(image, QImage::Format_RGB32)};
    case ImageKind::Icon:
    case ImageKind::Icns:
    case ImageKind::Cursor:
    case ImageKind::Gif:
        break;
    }
    throw Failure(QStringLiteral("Abstract method called"));
}

void applySettings(QImageWriter &writer, ImageKind kind)
{
    switch (kind) {
    case ImageKind::Jpeg:
        writer.setQuality(75);
        writer.setProgressiveScanWrite(false);
        writer.setOptimizedWrite(false);
        break;
    case ImageKind::Tiff:
        writer.setCompression(0); // uncompressed
        break;
    default:
        break;
    }
}

} // namespace

Graphic decodeGraphic(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
{
    Graphic graphic{&format, QImage(), bytes};
    if (bytes.isEmpty())
        return graphic;
    checkHeader(format, bytes);

    if (format.kind == ImageKind::Pixmap) {
        XpmRead read = readXpm(bytes, pixelLimit);
        if (read.status == XpmRead::TooLarge)
            throw tooLarge(read.size);
        if (read.status != XpmRead::Read)
            throw Failure(QString::fromLatin1(format.rejectMessage));
        graphic.image = std::move(read.image);
        return graphic;
    }

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format.qtFormat);
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    applyQtAllocationLimit(pixelLimit);

    const QSize size = reader.size();
    if (size.isValid() && qint64(size.width()) * size.height() * 4 > pixelLimit)
        throw tooLarge(size);
    if (!reader.read(&graphic.image))
        throw Failure(QString::fromLatin1(format.rejectMessage));
    return graphic;
}

void encodeImageTo(const QImage &image, const PictureFormat &format, const QString &ext, QIODevice &out)
{
    auto failure = [&ext](const QString &reason) {
        return Failure(QStringLiteral("Unable to encode the image as %1: %2").arg(ext.toUpper(), reason));
    };
    // PNG and XPM have writers of their own, as Qt's take seconds on large pictures.
    // They read the pixels where they are (no copy when they are RGB32 already) and
    // write no metadata but PNG's standard resolution.
    if (format.kind == ImageKind::Png || format.kind == ImageKind::Pixmap) {
        checkSides(image, format, ext);
        const QImage pixels = image.convertToFormat(QImage::Format_RGB32);
        if (pixels.isNull())
            throw failure(QStringLiteral("Image is empty"));
        const bool written = format.kind == ImageKind::Png ? writePng(pixels, out, standardDotsPerMeter)
                                                           : writeXpm(pixels, out);
        if (!written)
            throw failure(QStringLiteral("Device error"));
        return;
    }
    const Writer target = writerFor(image, format, ext);
    QImageWriter writer(&out, target.qtFormat);
    applySettings(writer, format.kind);
    if (!writer.write(target.pixels))
        throw failure(writer.errorString());
}

QByteArray encodeImage(const QImage &image, const PictureFormat &format, const QString &ext)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    encodeImageTo(image, format, ext, buffer);
    return bytes;
}
