#include "writers/encoding.h"

#include "work/failure.h"
#include "writers/pngwriter.h"
#include "writers/xpmwriter.h"

#include <QBuffer>
#include <QImageWriter>
#include <algorithm>

namespace {

// 96 dots per inch, written into every file instead of whatever the screen or a
// loaded file had, so that output does not depend on the machine.
constexpr int standardDotsPerMeter = 3780;

// The pixels in the given layout without text, colour space or resolution carried
// over from a loaded file. No copy when the layout is already right: a view shares
// the pixels, and keeps them alive through source.
struct PlainPixels
{
    QImage source;
    QImage view;
};

PlainPixels plainPixels(const QImage &image, QImage::Format layout, Qt::ImageConversionFlags flags = Qt::AutoColor)
{
    // Opaque pixels are already valid ARGB32: the same bytes, read with another layout.
    const bool opaque = image.format() == QImage::Format_RGB32 && layout == QImage::Format_ARGB32;
    PlainPixels plain{opaque ? image : image.convertToFormat(layout, flags), {}};
    // Qt gives a null image when it cannot make the copy: no writer is handed that.
    if (plain.source.isNull())
        throw Failure(QStringLiteral("Out of memory"));
    const QImage &pixels = plain.source;
    plain.view = QImage(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(),
                        opaque ? layout : pixels.format());
    plain.view.setColorTable(pixels.colorTable());
    plain.view.setDotsPerMeterX(standardDotsPerMeter);
    plain.view.setDotsPerMeterY(standardDotsPerMeter);
    return plain;
}

struct Writer
{
    QByteArray qtFormat;
    PlainPixels pixels;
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

Encoding prepareEncoding(const QImage &image, const PictureFormat &format, const QString &ext)
{
    if (image.isNull())
        throw Failure(QStringLiteral("Unable to encode the image as %1: Image is empty").arg(ext.toUpper()));
    Writer writer = writerFor(image, format, ext);
    return {format.kind, ext, writer.qtFormat, std::move(writer.pixels.source), std::move(writer.pixels.view)};
}

// Qt's writers hand the device a row or a few KiB at a time: a device that fails its
// writes once stop is set ends them.
bool writeEncoding(const Encoding &encoding, QIODevice &device, QString *error, const StopFlag &stop)
{
    // PNG and XPM have writers of their own: Qt's take seconds on large pictures.
    if (encoding.kind == ImageKind::Png || encoding.kind == ImageKind::Pixmap) {
        const bool written = encoding.kind == ImageKind::Png
                                 ? writePng(encoding.pixels, device, standardDotsPerMeter, stop)
                                 : writeXpm(encoding.pixels, device, stop);
        if (!written && error)
            *error = QStringLiteral("Unable to encode the image as %1: Device error").arg(encoding.ext.toUpper());
        return written;
    }
    QImageWriter writer(&device, encoding.qtFormat);
    applySettings(writer, encoding.kind);
    const bool written = writer.write(encoding.pixels);
    if (!written && error)
        *error = QStringLiteral("Unable to encode the image as %1: %2").arg(encoding.ext.toUpper(), writer.errorString());
    return written;
}

QByteArray encodeImage(const QImage &image, const PictureFormat &format, const QString &ext)
{
    const Encoding encoding = prepareEncoding(image, format, ext);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QString error;
    if (!writeEncoding(encoding, buffer, &error))
        throw Failure(error);
    return bytes;
}
