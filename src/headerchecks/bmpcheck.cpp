#include "headerchecks/formatchecks.h"

#include "formats/bmpfacts.h"
#include "formats/pixellimit.h"

#include <cstdlib>

namespace {

// Qt's RLE8/RLE4 decoder leaves every pixel the stream does not write uninitialised.
// Accepts only streams that write each row completely, in order: no delta escapes, no
// run past the row's end, no end of line or of bitmap (or of the data) before the
// last row is full, and no run whose value byte is missing.
bool rleFillsEveryPixel(const BoundedBytes &bytes, quint64 pos, quint64 width, quint64 height, bool fourBit)
{
    quint64 x = 0, y = 0;
    while (y < height) {
        bytes.passing(pos);
        if (!bytes.has(pos, 2)) // end of data: fine once the last row is full (a lone 0 is too)
            return y + 1 == height && x == width && (!bytes.has(pos, 1) || bytes.at(pos) == 0);
        const quint8 count = quint8(bytes.at(pos)), code = quint8(bytes.at(pos + 1));
        pos += 2;
        if (count > 0) {            // encoded run
            if (x + count > width)
                return false;
            x += count;
        } else if (code == 0) {     // end of line
            if (x != width)
                return false;
            x = 0;
            ++y;
        } else if (code == 1) {     // end of bitmap
            return y + 1 == height && x == width;
        } else if (code == 2) {     // delta: skips pixels
            return false;
        } else {                    // absolute run, padded to 16 bits
            if (x + code > width)
                return false;
            quint64 length = fourBit ? (code + 1u) / 2 : code;
            length += length & 1;
            if (!bytes.has(pos, length))
                return false;
            pos += length;
            x += code;
        }
    }
    return true;
}

// The info header's fields the check needs. Qt reads 40, 64, 108 and 124-byte info
// headers with the Windows layout and every other size with the 12-byte OS/2 layout
// (16-bit sizes, no compression).
struct BmpFields
{
    quint32 infoBytes = 0;
    qint64 width = 0, height = 0;
    quint32 bitsPerPixel = 0, compression = bmp::Rgb, coloursUsed = 0;
};

BmpFields bmpFields(const BoundedBytes &bytes, quint32 infoBytes)
{
    constexpr quint64 info = bmp::fileHeaderBytes;
    BmpFields fields;
    fields.infoBytes = infoBytes;
    if (bmp::isWindowsInfo(infoBytes)) {
        fields.width = bytes.little<qint32>(info + bmp::widthAt).value_or(0);
        fields.height = bytes.little<qint32>(info + bmp::heightAt).value_or(0);
        fields.bitsPerPixel = bytes.little<quint16>(info + bmp::bitsAt).value_or(0);
        fields.compression = bytes.little<quint32>(info + bmp::compressionAt).value_or(0);
        fields.coloursUsed = bytes.little<quint32>(info + bmp::coloursUsedAt).value_or(0);
    } else {
        fields.width = bytes.little<qint16>(info + bmp::os2WidthAt).value_or(0);
        fields.height = bytes.little<qint16>(info + bmp::os2HeightAt).value_or(0);
        fields.bitsPerPixel = bytes.little<quint16>(info + bmp::os2BitsAt).value_or(0);
    }
    return fields;
}

// Where Qt reads the pixels from: the file header's offset only when that lies after
// the palette, the end of the palette otherwise.
quint64 pixelsStart(const BmpFields &fields, quint32 dataOffset)
{
    quint64 pixels = bmp::fileHeaderBytes + quint64(fields.infoBytes);
    if (fields.compression == bmp::Bitfields && fields.infoBytes < bmp::infoV4Bytes)
        pixels += 12; // the masks follow a 40 or 64-byte header
    if (fields.bitsPerPixel <= 8)
        pixels += quint64(fields.coloursUsed ? fields.coloursUsed : 1u << fields.bitsPerPixel)
                  * (fields.infoBytes == bmp::os2InfoBytes ? 3 : 4);
    return std::max<quint64>(pixels, dataOffset);
}

} // namespace

// Qt keeps the rows an uncompressed BMP lacks, and the pixels an RLE stream leaves
// out, as uninitialised memory.
void checkBmp(const PictureFormat &format, const BoundedBytes &bytes)
{
    const auto infoBytes = bytes.little<quint32>(bmp::fileHeaderBytes);
    const auto dataOffset = bytes.little<quint32>(bmp::dataOffsetAt);
    if (!bytes.startsWith("BM") || !infoBytes || !dataOffset)
        reject(format);
    const BmpFields fields = bmpFields(bytes, *infoBytes);
    if (fields.width <= 0 || fields.height == 0 || fields.compression > bmp::Bitfields)
        return; // Qt refuses these
    const quint64 pixels = pixelsStart(fields, *dataOffset);
    const quint64 rows = quint64(std::abs(fields.height));
    if (fields.compression == bmp::Rle8 || fields.compression == bmp::Rle4) {
        if (!rleFillsEveryPixel(bytes, pixels, quint64(fields.width), rows, fields.compression == bmp::Rle4))
            reject(format);
        return;
    }
    const quint64 rowBytes = quint64(paddedRowBytes(fields.width, fields.bitsPerPixel));
    if (!bytes.fits(pixels, rowBytes, rows))
        reject(format);
}

QSize bmpSize(const BoundedBytes &bytes, quint64 offset)
{
    const quint32 infoBytes = bytes.little<quint32>(offset).value_or(0);
    if (infoBytes == bmp::os2InfoBytes)
        return clampedSize(bytes.little<quint16>(offset + bmp::os2WidthAt).value_or(0),
                           bytes.little<quint16>(offset + bmp::os2HeightAt).value_or(0));
    const qint64 height = bytes.little<qint32>(offset + bmp::heightAt).value_or(0);
    return clampedSize(quint64(std::max(bytes.little<qint32>(offset + bmp::widthAt).value_or(0), 0)),
                       quint64(std::abs(height)));
}
