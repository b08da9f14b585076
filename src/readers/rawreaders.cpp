#include "readers/rawreaders.h"

#include "formats/bmpfacts.h"
#include "formats/pixellimit.h"
#include "readers/pixelrows.h"

#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace {

// ---- BMP ------------------------------------------------------------------------

// Qt's reader refuses images of more pixels.
constexpr quint64 bmpMostPixels = quint64(16384) * 16384;

struct BmpLayout
{
    QSize size;
    bool topDown = false;
    int bitsPerPixel = 0;
    QImage::Format format = QImage::Format_RGB32;
    size_t dataOffset = 0;
    size_t rowBytes = 0;
    qint32 dotsPerMeterX = 0, dotsPerMeterY = 0;
};

// The info header's fields Qt reads for these files; the masks of the longer headers
// count only for the alpha of 32 bits, which Qt takes when the mask is the top byte.
std::optional<BmpLayout> bmpHeader(const uchar *info, quint32 infoBytes)
{
    const qint32 width = qFromLittleEndian<qint32>(info + bmp::widthAt);
    const qint32 height = qFromLittleEndian<qint32>(info + bmp::heightAt);
    const quint16 planes = qFromLittleEndian<quint16>(info + bmp::planesAt);
    const quint16 bits = qFromLittleEndian<quint16>(info + bmp::bitsAt);
    const quint32 compression = qFromLittleEndian<quint32>(info + bmp::compressionAt);
    if (planes != 1 || compression != bmp::Rgb || (bits != 24 && bits != 32))
        return std::nullopt;
    if (width <= 0 || height == 0 || height == std::numeric_limits<qint32>::min()
        || quint64(width) * quint64(std::abs(height)) > bmpMostPixels)
        return std::nullopt;
    BmpLayout layout;
    if (infoBytes >= bmp::infoV4Bytes) {
        const quint32 colourSpace = qFromLittleEndian<quint32>(info + bmp::colourSpaceAt);
        if (colourSpace == bmp::profileEmbedded || colourSpace == bmp::profileLinked)
            return std::nullopt;
        if (bits == 32 && qFromLittleEndian<quint32>(info + bmp::alphaMaskAt) == 0xff000000u)
            layout.format = QImage::Format_ARGB32;
    }
    layout.size = QSize(width, std::abs(height));
    layout.topDown = height < 0;
    layout.bitsPerPixel = bits;
    layout.rowBytes = size_t(paddedRowBytes(width, bits));
    layout.dotsPerMeterX = qFromLittleEndian<qint32>(info + bmp::xResolutionAt);
    layout.dotsPerMeterY = qFromLittleEndian<qint32>(info + bmp::yResolutionAt);
    return layout;
}

// Qt reads the pixels from the file header's offset only when that lies past the info
// header, and takes an offset past 2 GiB as negative; such files go to Qt, as do files
// whose rows do not all fit.
std::optional<BmpLayout> bmpLayout(const uchar *data, size_t size)
{
    constexpr size_t fileHeaderBytes = bmp::fileHeaderBytes;
    if (size < fileHeaderBytes + bmp::basicInfoBytes || data[0] != 'B' || data[1] != 'M')
        return std::nullopt;
    const quint32 infoBytes = qFromLittleEndian<quint32>(data + fileHeaderBytes);
    if ((infoBytes != bmp::basicInfoBytes && infoBytes != bmp::infoV4Bytes && infoBytes != bmp::infoV5Bytes)
        || size < fileHeaderBytes + infoBytes)
        return std::nullopt;
    std::optional<BmpLayout> layout = bmpHeader(data + fileHeaderBytes, infoBytes);
    const quint32 offset = qFromLittleEndian<quint32>(data + bmp::dataOffsetAt);
    if (!layout || offset < fileHeaderBytes + infoBytes || offset > quint32(std::numeric_limits<qint32>::max())
        || offset > size || (size - offset) / layout->rowBytes < size_t(layout->size.height()))
        return std::nullopt;
    layout->dataOffset = offset;
    return layout;
}

void convertBmpRow(const BmpLayout &layout, const uchar *in, uchar *out)
{
    const size_t width = size_t(layout.size.width());
    if (layout.bitsPerPixel == 24)
        bgrRow(in, reinterpret_cast<quint32 *>(out), width);
    else if (layout.format == QImage::Format_ARGB32)
        std::memcpy(out, in, width * 4);
    else
        bgrxRow(in, reinterpret_cast<quint32 *>(out), width);
}

// ---- PPM ------------------------------------------------------------------------

// Qt's PNM reader refuses longer sides.
constexpr int pnmLongestSide = 32767;
// Larger numbers mean nothing to these files; counting stops there.
constexpr int numberCeiling = 1 << 20;

bool isPnmSpace(uchar c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isDigit(uchar c)
{
    return c >= '0' && c <= '9';
}

// Walks the header byte by byte as Qt's reader does.
struct PnmCursor
{
    const uchar *at;
    const uchar *end;

    void skipLine()
    {
        const void *newline = std::memchr(at, '\n', size_t(end - at));
        at = newline ? static_cast<const uchar *>(newline) + 1 : end;
    }

    // A number after whitespace and comments; the byte that ends it is taken too, and
    // the rest of its line when that is a comment's "#". -1 when there is no number.
    int number()
    {
        int value = -1;
        while (at < end) {
            const uchar c = *at++;
            if (isDigit(c)) {
                value = std::min((value < 0 ? 0 : value * 10) + (c - '0'), numberCeiling);
                continue;
            }
            if (c == '#')
                skipLine();
            if (value >= 0 || (!isPnmSpace(c) && c != '#'))
                break;
        }
        return value;
    }
};

struct PnmLayout
{
    QSize size;
    const uchar *pixels = nullptr;
};

std::optional<PnmLayout> pnmLayout(const uchar *data, size_t size)
{
    if (size < 3 || data[0] != 'P' || data[1] != '6' || !isPnmSpace(data[2]))
        return std::nullopt;
    PnmCursor cursor{data + 3, data + size};
    const int width = cursor.number(), height = cursor.number(), maxValue = cursor.number();
    if (width <= 0 || width > pnmLongestSide || height <= 0 || height > pnmLongestSide || maxValue != 255)
        return std::nullopt;
    if (size_t(cursor.end - cursor.at) / (3 * size_t(width)) < size_t(height))
        return std::nullopt;
    return PnmLayout{QSize(width, height), cursor.at};
}

} // namespace

bool readCleanBmp(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    const auto *data = reinterpret_cast<const uchar *>(bytes.constData());
    const std::optional<BmpLayout> layout = bmpLayout(data, size_t(bytes.size()));
    if (!layout || !prepareImage(image, layout->size, layout->format, pixelLimit))
        return false;
    const int height = layout->size.height();
    uchar *pixels = image->bits();
    const size_t bytesPerLine = size_t(image->bytesPerLine());
    const uchar *rows = data + layout->dataOffset;
    // The image's rows from the top, whichever way the file keeps them, so that they
    // are done in order.
    RowsTeller teller(rowsDone, qint64(bytesPerLine), height);
    for (int y = 0; y < height; ++y) {
        const size_t fileRow = size_t(layout->topDown ? y : height - 1 - y);
        convertBmpRow(*layout, rows + fileRow * layout->rowBytes, pixels + size_t(y) * bytesPerLine);
        teller.done(y + 1);
    }
    // As Qt sets them: a resolution of 0 leaves the image's own.
    image->setDotsPerMeterX(layout->dotsPerMeterX);
    image->setDotsPerMeterY(layout->dotsPerMeterY);
    return true;
}

bool readCleanPpm(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    const std::optional<PnmLayout> layout = pnmLayout(reinterpret_cast<const uchar *>(bytes.constData()),
                                                      size_t(bytes.size()));
    if (!layout || !prepareImage(image, layout->size, QImage::Format_RGB32, pixelLimit))
        return false;
    const size_t width = size_t(layout->size.width());
    uchar *pixels = image->bits();
    const size_t bytesPerLine = size_t(image->bytesPerLine());
    RowsTeller teller(rowsDone, qint64(bytesPerLine), layout->size.height());
    for (int y = 0; y < layout->size.height(); ++y) {
        rgbRow(layout->pixels + size_t(y) * 3 * width, reinterpret_cast<quint32 *>(pixels + size_t(y) * bytesPerLine),
               width);
        teller.done(y + 1);
    }
    return true;
}
