#include "headerchecks/headerchecks.h"

#include "work/failure.h"
#include "work/progress.h"

#include <QtEndian>
#include <cstdlib>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

// Bounds-checked reads of little- and big-endian fields; nullopt past the end. Walks
// tell it where they pass, so that it looks at the open's stop flag every few MiB.
class Bytes
{
public:
    explicit Bytes(const QByteArray &bytes, const StopFlag &stop = neverStopped)
        : m_data(bytes.constData()), m_size(quint64(bytes.size())), m_stop(stop)
    {
    }
    quint64 size() const { return m_size; }
    bool has(quint64 offset, quint64 length) const { return offset <= m_size && length <= m_size - offset; }

    template<typename T>
    std::optional<T> little(quint64 offset) const
    {
        if (!has(offset, sizeof(T)))
            return std::nullopt;
        return qFromLittleEndian<T>(m_data + offset);
    }
    template<typename T>
    std::optional<T> big(quint64 offset) const
    {
        if (!has(offset, sizeof(T)))
            return std::nullopt;
        return qFromBigEndian<T>(m_data + offset);
    }
    char at(quint64 offset) const { return offset < m_size ? m_data[offset] : '\0'; }
    // Throws Cancelled when the open was stopped, looked at whenever a walk has gone
    // lookEvery bytes on from the last look (or back before it): a walk of the whole
    // data costs at most a few milliseconds between looks, whatever its structure.
    void passing(quint64 offset) const
    {
        if (offset >= m_lastLook && offset - m_lastLook < lookEvery)
            return;
        m_lastLook = offset;
        if (m_stop)
            throw Cancelled();
    }
    // Where the byte next occurs from offset on; size() when it does not.
    quint64 find(char byte, quint64 offset) const
    {
        quint64 at = offset;
        if (lead<1>(at, [byte](const uchar *p) { return *p == uchar(byte); }))
            return at;
        for (; at < m_size; at += lookEvery) {
            passing(at);
            const void *found = std::memchr(m_data + at, byte, std::min(m_size - at, lookEvery));
            if (found)
                return quint64(static_cast<const char *>(found) - m_data);
        }
        return m_size;
    }
    // The first offset from offset on where width bytes lie and meet the test (given
    // a pointer to the first of them); size() when none does. Past the first few bytes
    // the test runs over whole blocks with no branch a byte, which the compiler makes
    // vector code of: hostile runs of filler cost a fraction of a walk a byte at a time.
    template<quint64 width = 1, typename Test>
    quint64 findIf(quint64 offset, Test test) const
    {
        constexpr quint64 block = 64;
        quint64 at = offset;
        if (lead<width>(at, test))
            return at;
        const quint64 end = m_size - width + 1;
        for (; end - at >= block; at += block) {
            passing(at);
            quint8 met = 0;
            for (quint64 i = 0; i < block; ++i)
                met |= quint8(test(data() + at + i));
            if (met)
                break;
        }
        for (; at < end; ++at)
            if (test(data() + at))
                return at;
        return m_size;
    }
    // Where a byte other than this one next occurs from offset on; size() when none does.
    quint64 skip(char byte, quint64 offset) const
    {
        return findIf(offset, [byte](const uchar *at) { return *at != uchar(byte); });
    }
    const uchar *data() const { return reinterpret_cast<const uchar *>(m_data); }
    template<std::size_t N>
    bool startsWith(const char (&magic)[N]) const // N counts the closing NUL
    {
        return has(0, N - 1) && std::memcmp(m_data, magic, N - 1) == 0;
    }

private:
    // Most runs are short: tests the first few positions from at one by one. True with
    // at set to the answer (size() for none) when that settles it; false with at where
    // a search in bulk goes on, at least one position short of the end.
    template<quint64 width, typename Test>
    bool lead(quint64 &at, Test test) const
    {
        constexpr quint64 few = 16;
        const quint64 end = m_size < width ? 0 : m_size - width + 1;
        for (const quint64 stop = at < end ? std::min(end, at + few) : at; at < stop; ++at)
            if (test(data() + at))
                return true;
        if (at < end)
            return false;
        at = m_size;
        return true;
    }

    static constexpr quint64 lookEvery = quint64(4) << 20;

    const char *m_data;
    quint64 m_size;
    const StopFlag &m_stop;
    mutable quint64 m_lastLook = 0;
};

QSize clampedSize(quint64 width, quint64 height)
{
    const quint64 most = std::numeric_limits<int>::max();
    return QSize(int(std::min(width, most)), int(std::min(height, most)));
}

// a * b, or the largest quint64 when that overflows.
quint64 saturatingProduct(quint64 a, quint64 b)
{
    quint64 product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<quint64>::max() : product;
}

[[noreturn]] void reject(const PictureFormat &format)
{
    throw Failure(QString::fromLatin1(format.rejectMessage));
}

// Whether count blocks of blockSize bytes fit in the bytes after offset.
bool fits(const Bytes &bytes, quint64 offset, quint64 blockSize, quint64 count)
{
    if (!bytes.has(offset, 0))
        return false;
    const quint64 available = bytes.size() - offset;
    return blockSize == 0 || count <= available / blockSize;
}

// Qt's RLE8/RLE4 decoder leaves every pixel the stream does not write uninitialised.
// Accepts only streams that write each row completely, in order: no delta escapes, no
// run past the row's end, no end of line or of bitmap (or of the data) before the
// last row is full, and no run whose value byte is missing.
bool rleFillsEveryPixel(const Bytes &bytes, quint64 pos, quint64 width, quint64 height, bool fourBit)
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

// Qt keeps the rows an uncompressed BMP lacks, and the pixels an RLE stream leaves
// out, as uninitialised memory. Qt reads 40, 64, 108 and 124-byte info headers with
// the Windows layout and every other size with the 12-byte OS/2 layout (16-bit sizes,
// no compression); it reads pixels from bfOffBits only when that lies after the
// palette, from the end of the palette otherwise.
void checkBmp(const PictureFormat &format, const Bytes &bytes)
{
    const auto headerSize = bytes.little<quint32>(14);
    const auto dataOffset = bytes.little<quint32>(10);
    if (!bytes.startsWith("BM") || !headerSize || !dataOffset)
        reject(format);
    const bool windows = *headerSize == 40 || *headerSize == 64 || *headerSize == 108 || *headerSize == 124;
    qint64 width, height;
    quint32 bitsPerPixel, compression = 0, coloursUsed = 0;
    if (windows) {
        width = bytes.little<qint32>(18).value_or(0);
        height = bytes.little<qint32>(22).value_or(0);
        bitsPerPixel = bytes.little<quint16>(28).value_or(0);
        compression = bytes.little<quint32>(30).value_or(0);
        coloursUsed = bytes.little<quint32>(46).value_or(0);
    } else {
        width = bytes.little<qint16>(18).value_or(0);
        height = bytes.little<qint16>(20).value_or(0);
        bitsPerPixel = bytes.little<quint16>(24).value_or(0);
    }
    constexpr quint32 rgb = 0, rle8 = 1, rle4 = 2, bitfields = 3;
    if (width <= 0 || height == 0 || compression > bitfields)
        return; // Qt refuses these
    quint64 pixels = 14 + quint64(*headerSize);
    if (compression == bitfields && *headerSize < 108)
        pixels += 12; // the masks follow a 40 or 64-byte header
    if (bitsPerPixel <= 8)
        pixels += quint64(coloursUsed ? coloursUsed : 1u << bitsPerPixel) * (*headerSize == 12 ? 3 : 4);
    pixels = std::max<quint64>(pixels, *dataOffset);
    const quint64 rows = quint64(std::abs(height));
    if (compression == rle8 || compression == rle4) {
        if (!rleFillsEveryPixel(bytes, pixels, quint64(width), rows, compression == rle4))
            reject(format);
        return;
    }
    const quint64 rowBytes = quint64(paddedRowBytes(width, bitsPerPixel));
    if (compression == rgb || compression == bitfields)
        if (!fits(bytes, pixels, rowBytes, rows))
            reject(format);
}

QSize bmpSize(const Bytes &bytes, quint64 at)
{
    const quint32 headerSize = bytes.little<quint32>(at).value_or(0);
    if (headerSize == 12)
        return clampedSize(bytes.little<quint16>(at + 4).value_or(0), bytes.little<quint16>(at + 6).value_or(0));
    const qint64 height = bytes.little<qint32>(at + 8).value_or(0);
    return clampedSize(quint64(std::max(bytes.little<qint32>(at + 4).value_or(0), 0)), quint64(std::abs(height)));
}

// PNM: "P", a subtype digit, then width, height and (but for bitmaps) the maximum value.
class PnmHeader
{
public:
    explicit PnmHeader(const Bytes &bytes) : m_bytes(bytes) {}

    void check()
    {
        if (m_bytes.at(0) != 'P')
            throw Failure(QStringLiteral("Not a valid PNM image."));
        const char subtype = m_bytes.at(1);
        if (subtype < '1' || subtype > '6')
            throw Failure(QStringLiteral("Unknown PNM subtype : %1")
                              .arg(m_bytes.has(1, 1) ? QString(QLatin1Char(subtype)) : QString()));
        m_position = 2;
        const quint64 width = number(), height = number();
        const bool bitmap = subtype == '1' || subtype == '4';
        const quint64 maxValue = bitmap ? 1 : number();
        if (width == 0 || height == 0 || maxValue == 0 || maxValue > 65535)
            invalid();
        m_size = clampedSize(width, height);
        if (subtype >= '4')
            checkRawData(subtype, width, height, maxValue);
    }

    QSize size() const { return m_size; }

private:
    [[noreturn]] static void invalid() { throw Failure(QStringLiteral("Invalid PNM header data")); }

    void skipSpaceAndComments()
    {
        for (;;) {
            m_bytes.passing(m_position);
            m_position = m_bytes.findIf(m_position, [](const uchar *at) {
                return *at != ' ' && quint8(*at - '\t') > '\r' - '\t'; // not one of " \t\n\v\f\r"
            });
            if (m_bytes.at(m_position) != '#')
                return;
            m_position = m_bytes.find('\n', m_position + 1); // a comment runs to the end of its line
        }
    }

    quint64 number()
    {
        skipSpaceAndComments();
        quint64 value = 0;
        const quint64 start = m_position;
        m_position = m_bytes.skip('0', m_position); // leading zeros add nothing to the value
        for (char c = m_bytes.at(m_position); c >= '0' && c <= '9'; c = m_bytes.at(++m_position)) {
            value = value * 10 + quint64(c - '0');
            if (value > 0x7fffffff)
                invalid();
        }
        if (m_position == start)
            invalid();
        return value;
    }

    // Raw pixels follow one whitespace byte; all the rows must be there.
    void checkRawData(char subtype, quint64 width, quint64 height, quint64 maxValue)
    {
        const quint64 sampleBytes = maxValue > 255 ? 2 : 1;
        const quint64 rowBytes = subtype == '4' ? (width + 7) / 8
                                 : subtype == '5' ? width * sampleBytes
                                                  : width * 3 * sampleBytes;
        if (!fits(m_bytes, m_position + 1, rowBytes, height))
            invalid();
    }

    const Bytes &m_bytes;
    quint64 m_position = 0;
    QSize m_size;
};

// PNG: libpng inflates every compressed text chunk (up to 8 MB each) and Qt keeps a
// copy of each, so a small file could make the decoder work for seconds and take
// gigabytes. Real files carry a handful (ImageMagick writes up to four profiles).
constexpr int maxCompressedTexts = 8;

// libpng allocates and clears a text chunk's whole claimed length before it reads a
// byte of it; Debian's build caps the other ancillary chunks it keeps at this
// (PNG_USER_CHUNK_MALLOC_MAX), so nothing larger is a picture's. Critical chunks it
// reads in pieces (IDAT) or checks the length of first (IHDR, PLTE, IEND): a file cut
// short there is the reader's to judge.
constexpr quint64 maxAncillaryChunk = 8000000;

bool isAncillary(quint32 type)
{
    return type & 0x20000000u; // the first letter in lower case
}

// Whether libpng may read the chunks of the PNG from start to end at little cost: no
// ancillary chunk claiming more than the data holds or libpng's cap, no more
// compressed texts than real files carry.
bool pngChunksAreModest(const Bytes &bytes, quint64 start, quint64 end)
{
    int compressed = 0;
    for (quint64 chunk = start + 8; chunk + 8 <= end;) {
        bytes.passing(chunk);
        const quint64 length = *bytes.big<quint32>(chunk);
        const quint32 type = *bytes.big<quint32>(chunk + 4);
        const bool present = length + 12 <= end - chunk;
        if (isAncillary(type) && (!present || length > maxAncillaryChunk))
            return false;
        if (!present)
            break; // libpng reports the damage itself
        if (type == 0x7A545874u) // zTXt
            ++compressed;
        else if (type == 0x69545874u) { // iTXt: keyword, NUL, then the compression flag
            for (quint64 at = chunk + 8; at < chunk + 8 + length && at < chunk + 8 + 80; ++at)
                if (bytes.at(at) == '\0') {
                    compressed += bytes.at(at + 1) == 1;
                    break;
                }
        } else if (type == 0x49454E44u) // IEND
            break;
        chunk += 12 + length;
    }
    return compressed <= maxCompressedTexts;
}

bool startsPng(const Bytes &bytes, quint64 offset)
{
    return bytes.big<quint32>(offset) == 0x89504E47u && bytes.big<quint32>(offset + 4) == 0x0D0A1A0Au;
}

// The size in the IHDR chunk of a PNG starting at offset; invalid when none starts there.
QSize pngSize(const Bytes &bytes, quint64 offset)
{
    if (!startsPng(bytes, offset))
        return {};
    return clampedSize(bytes.big<quint32>(offset + 16).value_or(0), bytes.big<quint32>(offset + 20).value_or(0));
}

void checkPng(const PictureFormat &format, const Bytes &bytes)
{
    if (startsPng(bytes, 0) && !pngChunksAreModest(bytes, 0, bytes.size()))
        reject(format);
}

// JPEG: libjpeg walks every block of the image once per scan, so thousands of empty
// scans keep it busy for minutes. Progressive files from common encoders have about
// ten scans; even one scan per coefficient band and component stays far below this.
constexpr int maxJpegScans = 100;

// Where the next marker starts from offset on: an 0xFF followed by a code other than
// fill (0xFF), a stuffed zero, TEM (0x01) or a restart; size() when none does. Fill
// and entropy-coded data between markers are skipped in blocks.
quint64 nextJpegMarker(const Bytes &bytes, quint64 offset)
{
    return bytes.findIf<2>(offset, [](const uchar *at) {
        const uchar code = at[1];
        return (at[0] == 0xFF) & (code != 0xFF) & (code > 0x01) & ((code & 0xF8) != 0xD0);
    });
}

void checkJpeg(const PictureFormat &format, const Bytes &bytes)
{
    int scans = 0;
    for (quint64 at = nextJpegMarker(bytes, 2); bytes.has(at, 2); at = nextJpegMarker(bytes, at)) {
        bytes.passing(at);
        const quint8 marker = quint8(bytes.at(at + 1));
        if (marker == 0xD9) // end of image
            break;
        const auto length = bytes.big<quint16>(at + 2);
        if (!length)
            break;
        if (marker == 0xDA && ++scans > maxJpegScans)
            reject(format);
        at += 2 + *length;
    }
}

// The size in the first frame header (SOF0 to SOF15, but DHT, JPG and DAC).
QSize jpegSize(const Bytes &bytes)
{
    for (quint64 at = 2; bytes.has(at, 4) && quint8(bytes.at(at)) == 0xFF;) {
        bytes.passing(at);
        const quint8 marker = quint8(bytes.at(at + 1));
        if (marker == 0xFF) {
            at = bytes.skip('\xFF', at + 1) - 1; // to the last fill byte
            continue;
        }
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return clampedSize(bytes.big<quint16>(at + 7).value_or(0), bytes.big<quint16>(at + 5).value_or(0));
        if (marker == 0xDA || marker == 0xD9)
            break;
        at += 2 + bytes.big<quint16>(at + 2).value_or(0);
    }
    return {};
}

// GIF: Qt's decoder goes on reading codes after an image is complete. An image takes
// at most two codes a pixel (a clear code before each) of at most 12 bits: more data
// than that is not a picture but work.
//
// Skips the sub-blocks from at to just past their terminator (or past the end of the
// data) and returns the sum of their sizes, stopping once that passes most. Each block
// is found through the one before, so a block costs its length byte's read and the
// bound and nothing else.
quint64 gifSubBlocks(const Bytes &bytes, quint64 &at, quint64 most = std::numeric_limits<quint64>::max())
{
    const uchar *data = bytes.data();
    const quint64 end = bytes.size();
    quint64 position = at, total = 0;
    while (position < end) {
        bytes.passing(position);
        const quint64 size = data[position];
        position += size + 1;
        if (size == 0)
            break;
        total += size;
        if (total > most)
            break;
    }
    at = position;
    return total;
}

// The logical screen, or the largest image past it. With refusing set, the one walk
// also refuses an image carrying more codes than it can use.
QSize walkGif(const Bytes &bytes, const PictureFormat *refusing)
{
    if (!bytes.startsWith("GIF"))
        return {};
    QSize largest(bytes.little<quint16>(6).value_or(0), bytes.little<quint16>(8).value_or(0));
    const quint8 screenFlags = quint8(bytes.at(10));
    quint64 at = 13 + (screenFlags & 0x80 ? 3u << ((screenFlags & 7) + 1) : 0);
    while (bytes.has(at, 1)) {
        const char block = bytes.at(at);
        if (block == 0x21) { // extension: label, then sub-blocks
            at += 2;
            gifSubBlocks(bytes, at);
        } else if (block == 0x2C) { // image: descriptor, colour table, code size, codes
            const quint16 width = bytes.little<quint16>(at + 5).value_or(0), height = bytes.little<quint16>(at + 7).value_or(0);
            largest = largest.expandedTo(QSize(bytes.little<quint16>(at + 1).value_or(0) + width,
                                               bytes.little<quint16>(at + 3).value_or(0) + height));
            // Past the bound the walk may stop: the file is refused whatever follows.
            const quint64 most = refusing ? quint64(width) * height * 3 + 1024 : std::numeric_limits<quint64>::max();
            const quint8 flags = quint8(bytes.at(at + 9));
            at += 10 + (flags & 0x80 ? 3u << ((flags & 7) + 1) : 0) + 1;
            if (gifSubBlocks(bytes, at, most) > most)
                reject(*refusing);
        } else {
            break; // the trailer, or damage for Qt to judge
        }
    }
    return largest;
}

// ICO and CUR: reserved word, type 1 (icon) or 2 (cursor), then the directory; the
// first image, the one shown, must lie inside the file.
void checkIcon(const PictureFormat &format, const Bytes &bytes)
{
    const auto type = bytes.little<quint16>(2);
    if (!type || (*type != 1 && *type != 2))
        reject(format);
    const quint16 count = bytes.little<quint16>(4).value_or(0);
    if (count == 0 || !fits(bytes, 6, 16, count))
        reject(format);
    const quint32 imageSize = *bytes.little<quint32>(6 + 8);
    const quint32 imageOffset = *bytes.little<quint32>(6 + 12);
    if (!bytes.has(imageOffset, imageSize))
        reject(format);
    // A BMP payload claiming more than 256 palette colours (2^31 and up read as
    // negative) makes Qt return pixels it never wrote.
    const bool png = startsPng(bytes, imageOffset);
    if (!png && bytes.little<quint32>(imageOffset + 32).value_or(0) > 256)
        reject(format);
    if (png && !pngChunksAreModest(bytes, imageOffset, quint64(imageOffset) + imageSize))
        reject(format);
}

// The first image's size, as its directory entry (0 for 256) or its own header has it,
// whichever is larger.
QSize iconSize(const Bytes &bytes)
{
    const auto side = [&](quint64 at) { const quint8 v = quint8(bytes.at(at)); return v ? v : 256; };
    const QSize listed(side(6), side(7));
    const quint32 offset = bytes.little<quint32>(6 + 12).value_or(0);
    QSize own = pngSize(bytes, offset);
    if (!own.isValid()) {
        own = bmpSize(bytes, offset);
        own.setHeight(own.height() / 2); // the colour rows, then the mask's
    }
    return listed.expandedTo(own);
}

// Whether Qt reads an element of this many data bytes as raw pixels: its size test.
bool icnsRawSize(quint64 length)
{
    for (quint64 bytesPerPixel : {4, 8}) {
        if (length % bytesPerPixel)
            continue;
        const quint64 area = length / bytesPerPixel;
        quint64 side = 0;
        while ((side + 1) * (side + 1) <= area)
            ++side;
        if (side * side == area && (side % 16 == 0 || (side >= 16 && (side & (side - 1)) == 0)))
            return true;
    }
    return false;
}

// Qt decodes a 32-bit RLE element (is32, il32, ih32, it32) channel by channel and
// leaves every value the data does not reach uninitialised: all three channels of
// width x width values must come out of the element's own bytes.
bool icnsRle24Complete(const Bytes &bytes, quint64 type, quint64 pos, quint64 end)
{
    const char group = char(type >> 16);
    if ((type & 0xffff) != 0x3332) // "32"
        return true;
    const quint64 side = group == 's' ? 16 : group == 'l' ? 32 : group == 'h' ? 48 : group == 't' ? 128 : 0;
    if (side == 0 || icnsRawSize(end - pos))
        return true;
    if (bytes.at(pos) == 0) // Qt skips four bytes whenever the first is 0 (it32's zero word)
        pos += 4;
    for (int channel = 0; channel < 3; ++channel) {
        for (quint64 done = 0; done < side * side;) {
            if (pos >= end)
                return false;
            const quint8 head = quint8(bytes.at(pos++));
            const quint64 run = head & 0x80 ? head - 125u : head + 1u;
            const quint64 values = head & 0x80 ? 1 : std::min(run, side * side - done);
            if (end - pos < values)
                return false;
            pos += values;
            done += run;
        }
    }
    return true;
}

// The largest image among the elements: PNGs by their own size, raw and RLE elements
// by their side.
QSize icnsSize(const Bytes &bytes)
{
    QSize largest;
    for (quint64 offset = 8; bytes.has(offset, 8);) {
        bytes.passing(offset);
        const quint32 type = *bytes.big<quint32>(offset);
        const quint32 length = *bytes.big<quint32>(offset + 4);
        if (length < 8)
            break;
        QSize size = pngSize(bytes, offset + 8);
        const char group = char(type >> 16);
        const int side = group == 's' ? 16 : group == 'l' ? 32 : group == 'h' ? 48 : group == 't' ? 128 : 0;
        if (!size.isValid() && side > 0)
            size = QSize(side, side);
        if (!size.isValid() && icnsRawSize(length - 8)) {
            const int rawSide = int(std::sqrt(double(length - 8) / 4));
            size = QSize(rawSide, rawSide);
        }
        largest = largest.isValid() && size.isValid() ? largest.expandedTo(size) : size.isValid() ? size : largest;
        offset += length;
    }
    return largest;
}

// ICNS: "icns", the total length, then elements of type and length; a table of
// contents, when present, lists the elements' lengths in order. Qt trusts these
// lengths, so every one must lie within the bytes present.
void checkIcns(const PictureFormat &format, const Bytes &bytes)
{
    // Qt reads elements up to the end of the data whatever the header's total says,
    // so every bound below is the data's end.
    const auto total = bytes.big<quint32>(4);
    if (!bytes.startsWith("icns") || !total || *total < 8 || *total > bytes.size())
        reject(format);
    const quint64 end = bytes.size();
    for (quint64 offset = 8; offset < end;) {
        bytes.passing(offset);
        const auto length = bytes.big<quint32>(offset + 4);
        if (!length || *length < 8 || offset + *length > end)
            reject(format);
        if (!icnsRle24Complete(bytes, *bytes.big<quint32>(offset), offset + 8, offset + *length))
            reject(format);
        if (startsPng(bytes, offset + 8) && !pngChunksAreModest(bytes, offset + 8, offset + *length))
            reject(format);
        offset += *length;
    }
    if (!bytes.has(8, 8) || bytes.big<quint32>(8) != 0x544F4320u) // "TOC "
        return;
    const quint32 tocLength = *bytes.big<quint32>(12);
    quint64 elementOffset = 8 + quint64(tocLength);
    for (quint64 entry = 16; entry + 8 <= 8 + quint64(tocLength); entry += 8) {
        bytes.passing(entry);
        const quint32 length = *bytes.big<quint32>(entry + 4);
        if (length < 8 || elementOffset + length > end)
            reject(format);
        if (!icnsRle24Complete(bytes, *bytes.big<quint32>(entry), elementOffset + 8, elementOffset + length))
            reject(format);
        elementOffset += length;
    }
}

// TIFF: every strip or tile the first directory names must lie inside the file;
// libtiff would otherwise allocate whatever the byte counts claim.
class TiffDirectory
{
public:
    TiffDirectory(const PictureFormat &format, const Bytes &bytes, qint64 pixelLimit = defaultPixelLimit)
        : m_format(format), m_bytes(bytes), m_pixelLimit(quint64(std::max<qint64>(pixelLimit, 0)))
    {
    }

    QSize size() const { return clampedSize(m_width, m_height); }

    void check()
    {
        if (m_bytes.startsWith("II*\0") || m_bytes.startsWith("II+\0"))
            m_little = true;
        else if (!m_bytes.startsWith("MM\0*") && !m_bytes.startsWith("MM\0+"))
            reject(m_format);
        m_big = m_bytes.at(2) == '+' || m_bytes.at(3) == '+';
        const quint64 directory = m_big ? value(8, 8) : value(4, 4);
        const quint64 entries = m_big ? value(directory, 8) : value(directory, 2);
        const quint64 entrySize = m_big ? 20 : 12;
        const quint64 first = directory + (m_big ? 8 : 2);
        if (!fits(m_bytes, first, entrySize, entries))
            reject(m_format);
        for (quint64 i = 0; i < entries; ++i) {
            m_bytes.passing(first + i * entrySize);
            readEntry(first + i * entrySize);
        }
        checkTagData();
        checkDecodedBlocks();
        checkBlocks(m_stripOffsets, m_stripCounts);
        checkBlocks(m_tileOffsets, m_tileCounts);
    }

private:
    struct Entry { quint64 count = 0, where = 0; quint16 type = 0; };

    quint64 value(quint64 offset, quint64 size) const
    {
        std::optional<quint64> v;
        if (size == 2)
            v = m_little ? m_bytes.little<quint16>(offset) : m_bytes.big<quint16>(offset);
        else if (size == 4)
            v = m_little ? m_bytes.little<quint32>(offset) : m_bytes.big<quint32>(offset);
        else
            v = m_little ? m_bytes.little<quint64>(offset) : m_bytes.big<quint64>(offset);
        if (!v)
            reject(m_format);
        return *v;
    }

    static quint64 typeSize(quint16 type)
    {
        // libtiff takes offsets and byte counts of any integer type, signed too.
        switch (type) {
        case 3: case 8: return 2;             // SHORT, SSHORT
        case 4: case 9: case 13: return 4;    // LONG, SLONG, IFD
        case 16: case 17: case 18: return 8;  // LONG8, SLONG8, IFD8
        default: return 0;
        }
    }

    void readEntry(quint64 offset)
    {
        const quint16 tag = quint16(value(offset, 2));
        Entry entry;
        entry.type = quint16(value(offset + 2, 2));
        entry.count = m_big ? value(offset + 4, 8) : value(offset + 4, 4);
        const quint64 inlineSize = m_big ? 8 : 4;
        const quint64 valueOffset = offset + (m_big ? 12 : 8);
        const quint64 size = typeSize(entry.type);
        if (size == 0 || entry.count > m_bytes.size())
            entry.where = valueOffset, entry.count = 0;
        else
            entry.where = size * entry.count <= inlineSize ? valueOffset : value(valueOffset, inlineSize);
        const quint64 dataSize = anyTypeSize(entry.type) * std::min<quint64>(value(offset + 4, m_big ? 8 : 4), quint64(1) << 40);
        if (dataSize > inlineSize) // held past any file's size, so that millions of entries cannot wrap it
            m_tagData = std::min(m_tagData + dataSize, quint64(1) << 62);
        // 2 and 4-byte values start in the entry; an 8-byte one does in a BigTIFF, and
        // lies at the entry's offset in a classic file.
        const quint64 first = size == 8 ? firstOf(entry) : size ? value(valueOffset, size) : 0;
        switch (tag) {
        case 256: m_width = first; break;
        case 257: m_height = first; break;
        case 258: m_bitsPerSample = firstOf(entry); break; // one a sample, often stored apart
        case 262: m_photometric = first; break;
        case 273: m_stripOffsets = entry; break;
        case 277: m_samplesPerPixel = first; break;
        case 278: m_rowsPerStrip = first; break;
        case 279: m_stripCounts = entry; break;
        case 284: m_planar = first; break;
        case 322: m_tileWidth = first; break;
        case 323: m_tileLength = first; break;
        case 324: m_tileOffsets = entry; break;
        case 325: m_tileCounts = entry; break;
        default: break;
        }
    }

    // A value past 32 bits reads as the largest 32-bit one: libtiff keeps sizes and
    // counts in 32 bits and refuses more.
    quint64 firstOf(const Entry &entry) const
    {
        const quint64 size = typeSize(entry.type);
        if (entry.count == 0 || size == 0)
            return 0;
        return std::min<quint64>(value(entry.where, size), std::numeric_limits<quint32>::max());
    }

    static quint64 anyTypeSize(quint16 type)
    {
        switch (type) {
        case 1: case 2: case 6: case 7: return 1;        // BYTE, ASCII, SBYTE, UNDEFINED
        case 5: case 10: case 12: return 8;              // RATIONAL, SRATIONAL, DOUBLE
        case 11: return 4;                               // FLOAT
        default: return typeSize(type);
        }
    }

    // libtiff reads every tag's data, and sizes its per-sample arrays by the samples
    // per pixel: neither can be more than a real file holds (Photoshop saves at most 56
    // channels).
    void checkTagData() const
    {
        if (m_tagData > m_bytes.size())
            reject(m_format);
        const quint64 extraSamplesAllowed = 56;
        const quint64 colourSamples = m_photometric == 2 || m_photometric == 6 || m_photometric == 8 ? 3
                                      : m_photometric == 5 ? 4 : 1; // RGB, YCbCr, Lab / CMYK / grey, palette
        if (m_samplesPerPixel > colourSamples + extraSamplesAllowed)
            reject(m_format);
    }

    // libtiff allocates a whole decoded strip or tile before it reads a byte of it: no
    // more than the pixel limit for a picture within it (past it, the helper reports
    // the picture as too large).
    void checkDecodedBlocks() const
    {
        if (quint64(limitedBytes(size())) > m_pixelLimit)
            return;
        const quint64 samples = m_planar == 2 ? 1 : m_samplesPerPixel;
        const quint64 bitsPerPixel = saturatingProduct(samples, m_bitsPerSample);
        const auto blockBytes = [&](quint64 width, quint64 rows) {
            const quint64 bits = saturatingProduct(width, bitsPerPixel);
            return saturatingProduct(bits / 8 + (bits % 8 != 0), rows); // rounded up, never wrapping to 0
        };
        const bool tiled = m_tileOffsets.count > 0;
        const quint64 bytes = tiled ? blockBytes(m_tileWidth, m_tileLength)
                                    : blockBytes(m_width, std::min(m_rowsPerStrip, m_height));
        if (bytes > m_pixelLimit)
            reject(m_format);
    }

    void checkBlocks(const Entry &offsets, const Entry &counts) const
    {
        if (offsets.count == 0 || counts.count == 0)
            return;
        if (offsets.count != counts.count)
            reject(m_format);
        const quint64 offsetSize = typeSize(offsets.type), countSize = typeSize(counts.type);
        if (!fits(m_bytes, offsets.where, offsetSize, offsets.count)
            || !fits(m_bytes, counts.where, countSize, counts.count))
            reject(m_format);
        for (quint64 i = 0; i < offsets.count; ++i) {
            m_bytes.passing(offsets.where + i * offsetSize);
            const quint64 start = value(offsets.where + i * offsetSize, offsetSize);
            const quint64 length = value(counts.where + i * countSize, countSize);
            if (!m_bytes.has(start, length))
                reject(m_format);
        }
    }

    const PictureFormat &m_format;
    const Bytes &m_bytes;
    bool m_little = false, m_big = false;
    Entry m_stripOffsets, m_stripCounts, m_tileOffsets, m_tileCounts;
    quint64 m_pixelLimit;
    quint64 m_tagData = 0, m_photometric = 1, m_samplesPerPixel = 1, m_bitsPerSample = 1, m_planar = 1;
    quint64 m_width = 0, m_height = 0, m_rowsPerStrip = std::numeric_limits<quint32>::max();
    quint64 m_tileWidth = 0, m_tileLength = 0;
};

} // namespace

namespace {

// The size in the header of the formats whose checks do not read it themselves.
QSize sizeInHeader(ImageKind kind, const Bytes &bytes)
{
    switch (kind) {
    case ImageKind::Bitmap:
        return bmpSize(bytes, 14);
    case ImageKind::Icon:
    case ImageKind::Cursor:
        return iconSize(bytes);
    case ImageKind::Icns:
        return icnsSize(bytes);
    case ImageKind::Png:
        return pngSize(bytes, 0);
    case ImageKind::Jpeg:
        return jpegSize(bytes);
    case ImageKind::Gif:
        return walkGif(bytes, nullptr);
    default:
        return {};
    }
}

} // namespace

namespace {

// The checks by format; the size as headerSize gives it.
QSize checkedSize(const PictureFormat &format, const QByteArray &data, qint64 pixelLimit, const StopFlag &stop)
{
    const Bytes bytes(data, stop);
    switch (format.kind) {
    case ImageKind::Bitmap:
        checkBmp(format, bytes);
        break;
    case ImageKind::Pnm: {
        PnmHeader header(bytes);
        header.check();
        return header.size();
    }
    case ImageKind::Icon:
    case ImageKind::Cursor:
        checkIcon(format, bytes);
        break;
    case ImageKind::Icns:
        checkIcns(format, bytes);
        break;
    case ImageKind::Tiff: {
        TiffDirectory directory(format, bytes, pixelLimit);
        directory.check();
        return directory.size();
    }
    case ImageKind::Png:
        checkPng(format, bytes);
        break;
    case ImageKind::Jpeg:
        checkJpeg(format, bytes);
        break;
    case ImageKind::Gif:
        return walkGif(bytes, &format);
    default:
        break;
    }
    return sizeInHeader(format.kind, bytes);
}

// Whether the header's size is the size of the image Qt decodes. GIF's is the largest
// frame's reach, which Qt clips to the screen; the icon formats' is the largest of
// several images: for those the helper goes by what Qt's reader declares.
bool sizeIsThePicture(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Bitmap:
    case ImageKind::Pnm:
    case ImageKind::Tiff:
    case ImageKind::Png:
    case ImageKind::Jpeg:
        return true;
    default:
        return false;
    }
}

} // namespace

QSize checkHeader(const PictureFormat &format, const QByteArray &data, qint64 pixelLimit, const StopFlag &stop)
{
    const QSize size = checkedSize(format, data, pixelLimit, stop);
    // Refused before any helper decodes it: a picture the editor could not draw on.
    if (sizeIsThePicture(format.kind) && size.isValid() && limitedBytes(size) > pixelLimit)
        throw tooLargeFailure(size);
    return size;
}

// PNM and TIFF sizes come out of the parse that checks them; what the checks refuse
// has no size.
QSize headerSize(const PictureFormat &format, const QByteArray &data)
{
    if (format.kind != ImageKind::Pnm && format.kind != ImageKind::Tiff)
        return sizeInHeader(format.kind, Bytes(data));
    try {
        return checkedSize(format, data, defaultPixelLimit, neverStopped);
    } catch (const Failure &) {
        return {};
    }
}
