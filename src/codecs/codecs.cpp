#include "codecs/codecs.h"

#include "work/failure.h"
#include "codecs/headerchecks.h"
#include "codecs/jpegreader.h"
#include "codecs/pngreader.h"
#include "codecs/pngwriter.h"
#include "codecs/rawreaders.h"
#include "codecs/tiffreader.h"
#include "codecs/xpm.h"

#include <QBuffer>
#include <QFileDevice>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <limits>

namespace {

// 96 dots per inch, written into every file instead of whatever the screen or a
// loaded file had, so that output does not depend on the machine.
constexpr int standardDotsPerMeter = 3780;

// Qt's limit is in whole MiB; ours is exact and checked first where the size is known.
void applyQtAllocationLimit(qint64 pixelLimit)
{
    // The limit is set here, per load, so no environment variable can widen it.
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    QImageReader::setAllocationLimit(int(std::max<qint64>(pixelLimit >> 20, 1)));
}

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

struct PixelReader::Private
{
    QBuffer buffer; // the bytes, when given as bytes
    QImageReader reader;
    qint64 pixelLimit;
    bool ownXpm;
    FastReader fast; // for bytes of PNG, JPEG, BMP, PNM or TIFF: clean files take our own reader
    QByteArray xpmBytes; // our own XPM reader takes the file whole
};

FastReader fastReaderFor(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Png: return readPngFast;
    case ImageKind::Bitmap: return readBmpFast;
    case ImageKind::Pnm: return readPpmFast;
    case ImageKind::Tiff: return readTiffFast;
    case ImageKind::Jpeg: return readJpegFast;
    default: return nullptr;
    }
}

namespace {

// A file's bytes for the XPM reader, which walks all of them: mapped, so that they
// take no memory of ours; read when the file cannot be mapped.
QByteArray wholeFile(QIODevice &device)
{
    auto *file = qobject_cast<QFileDevice *>(&device);
    const qint64 size = device.size();
    if (file && size > 0)
        if (const uchar *mapped = file->map(0, size))
            return QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), qsizetype(size));
    device.seek(0);
    return device.readAll();
}

} // namespace

PixelReader::PixelReader(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
    : d(new Private)
{
    d->buffer.setData(bytes);
    d->buffer.open(QIODevice::ReadOnly);
    setUp(format, &d->buffer, pixelLimit);
    d->fast = fastReaderFor(format.kind);
}

PixelReader::PixelReader(const PictureFormat &format, QIODevice *device, qint64 pixelLimit)
    : d(new Private)
{
    setUp(format, device, pixelLimit);
}

void PixelReader::setUp(const PictureFormat &format, QIODevice *device, qint64 pixelLimit)
{
    d->pixelLimit = pixelLimit;
    d->fast = nullptr;
    d->ownXpm = format.kind == ImageKind::Pixmap; // Qt's reader takes seconds on big files
    if (d->ownXpm)
        d->xpmBytes = device == &d->buffer ? d->buffer.data() : wholeFile(*device);
    d->reader.setDevice(device);
    d->reader.setFormat(format.qtFormat);
    d->reader.setAutoDetectImageFormat(false);
    d->reader.setDecideFormatFromContent(false);
    applyQtAllocationLimit(pixelLimit);
}

PixelReader::~PixelReader() = default;

QSize PixelReader::size() const
{
    return d->ownXpm ? xpmDeclaredSize(d->xpmBytes) : d->reader.size();
}

QImage::Format PixelReader::layout() const
{
    // Unknown for XPM (RGB32 or ARGB32): the helper then leaves the allocation to the reader.
    return d->ownXpm ? QImage::Format_Invalid : d->reader.imageFormat();
}

void PixelReader::checkDeclaredSize() const
{
    const QSize declared = size();
    if (declared.isValid() && limitedBytes(declared, layout()) > d->pixelLimit)
        throw tooLargeFailure(declared);
}

bool PixelReader::read(QImage *image, const RowsDone &rowsDone)
{
    const bool read = readPixels(image, rowsDone);
    if (read)
        coverIndices(*image);
    return read;
}

bool PixelReader::readPixels(QImage *image, const RowsDone &rowsDone)
{
    // Qt's reader decides whatever our own readers leave, corrupt files included.
    if (d->fast) {
        if (d->fast(d->buffer.data(), d->pixelLimit, image, rowsDone))
            return true;
        if (rowsDone)
            rowsDone(0);
    }
    if (!d->ownXpm)
        return d->reader.read(image);
    XpmRead read = readXpm(d->xpmBytes, d->pixelLimit);
    if (read.status == XpmRead::TooLarge)
        throw tooLargeFailure(read.size);
    *image = std::move(read.image);
    return read.status == XpmRead::Read;
}

namespace {

// The highest index an 8-bit palette picture's pixels hold.
int highestIndex(const QImage &image)
{
    uchar highest = 0;
    for (int y = 0; y < image.height() && highest < 255; ++y) {
        const uchar *row = image.constScanLine(y);
        highest = std::max(highest, *std::max_element(row, row + image.width()));
    }
    return highest;
}

} // namespace

void coverIndices(QImage &image)
{
    const bool oneBit = image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB;
    if (image.isNull() || (!oneBit && image.format() != QImage::Format_Indexed8))
        return;
    if (image.colorCount() >= 1 << image.depth()) // a colour for every index there can be
        return;
    const int needed = oneBit ? 2 : highestIndex(image) + 1;
    QList<QRgb> colours = image.colorTable();
    if (colours.size() >= needed)
        return;
    // With no table at all, Qt's conversion reads 8-bit indices as greys.
    const bool grey = colours.isEmpty() && !oneBit;
    for (int i = int(colours.size()); i < needed; ++i)
        colours.append(grey ? qRgb(i, i, i) : oneBit && i == 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    image.setColorTable(colours);
}

qint64 decodedBytes(QSize size, QImage::Format layout)
{
    const qint64 depth = layout == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(layout).bitsPerPixel();
    const qint64 bytesPerLine = (qint64(size.width()) * depth + 31) / 32 * 4; // rows padded to 32 bits
    return bytesPerLine * size.height();
}

qint64 limitedBytes(QSize size, QImage::Format layout)
{
    const qint64 layoutDepth = layout == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(layout).bitsPerPixel();
    const qint64 depth = std::max<qint64>(layoutDepth, 32);
    const qint64 bytesPerLine = qint64(std::max(size.width(), 0)) * depth / 8; // whole bytes from 32 bits on
    qint64 bytes;
    if (__builtin_mul_overflow(bytesPerLine, qint64(std::max(size.height(), 0)), &bytes))
        return std::numeric_limits<qint64>::max();
    return bytes;
}

Failure tooLargeFailure(QSize size)
{
    if (!size.isValid())
        return Failure(QStringLiteral("Image is too large to load"));
    return Failure(QStringLiteral("Image is too large to load (%1 x %2 pixels)").arg(size.width()).arg(size.height()));
}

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
