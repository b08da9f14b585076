#include "codecs/pngreader.h"

#include "memory/largememory.h"

#include <QtEndian>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <vector>

namespace {

// Chunks libpng reads with a meaning of its own, some of which Qt turns into a colour
// space, text or an offset: those files go to Qt. APNG's are among them in case the
// libpng at hand knows them.
constexpr std::array<const char *, 19> chunksForQt = {
    "bKGD", "cHRM", "eXIf", "gAMA", "hIST", "iCCP", "iTXt", "oFFs", "pCAL", "sBIT",
    "sCAL", "sPLT", "sRGB", "tEXt", "tIME", "zTXt", "acTL", "fcTL", "fdAT",
};

// libpng's own limits, past which it refuses a file: a side, and a chunk other than
// IDAT (IDAT may be as large as the rows need).
constexpr quint32 libpngLongestSide = 1000000;
constexpr quint32 libpngLargestChunk = 8000000;
constexpr quint32 largestLength = 0x7fffffff;

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

struct Header
{
    quint32 width = 0, height = 0;
    int depth = 0, colourType = 0;
    int channels = 0;
    size_t rowBytes = 0; // filtered row without its filter type byte
    int pixelBytes = 0;  // the distance a filter looks back, at least 1
};

struct Layout
{
    Header header;
    std::vector<std::pair<const uchar *, size_t>> idat;
    size_t idatBytes = 0;
    const uchar *palette = nullptr;
    int paletteSize = 0;
    const uchar *transparency = nullptr;
    int transparencySize = 0;
    quint32 dotsPerMeterX = 0, dotsPerMeterY = 0;
};

bool readHeader(const uchar *p, Header &h)
{
    h.width = qFromBigEndian<quint32>(p);
    h.height = qFromBigEndian<quint32>(p + 4);
    h.depth = p[8];
    h.colourType = p[9];
    if (h.width == 0 || h.height == 0 || h.width > libpngLongestSide || h.height > libpngLongestSide)
        return false;
    if (p[10] != 0 || p[11] != 0 || p[12] != 0) // deflate, adaptive filters, not interlaced
        return false;
    switch (h.colourType) {
    case 0: h.channels = 1; break;
    case 2: h.channels = 3; break;
    case 3: h.channels = 1; break;
    case 4: h.channels = 2; break;
    case 6: h.channels = 4; break;
    default: return false;
    }
    const bool paletteDepth = h.colourType == 3 && (h.depth == 1 || h.depth == 2 || h.depth == 4);
    if (h.depth != 8 && !paletteDepth)
        return false;
    h.rowBytes = (size_t(h.width) * h.channels * h.depth + 7) / 8;
    h.pixelBytes = std::max(1, h.channels * h.depth / 8);
    return true;
}

// The largest IDAT libpng takes for these rows.
quint32 idatLimit(const Header &h)
{
    const quint64 rowFactor = quint64(h.width) * h.channels + 1;
    quint64 limit = h.height > 0xffffffffu / rowFactor ? largestLength : h.height * rowFactor;
    limit += 6 + 5 * (limit / std::min<quint64>(rowFactor, 32566) + 1);
    limit = std::min<quint64>(limit, largestLength);
    return quint32(std::max<quint64>(limit, libpngLargestChunk));
}

// The chunks of a clean file, in their places; false at the first thing that is not.
bool readLayout(const uchar *data, size_t size, Layout &layout)
{
    static const uchar signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size < 8 || std::memcmp(data, signature, 8) != 0)
        return false;
    enum Stage { BeforeHeader, BeforeImage, InImage, AfterImage } stage = BeforeHeader;
    bool seenPhys = false;
    size_t at = 8;
    for (;;) {
        if (size - at < 12)
            return false;
        const quint32 length = qFromBigEndian<quint32>(data + at);
        const char *type = reinterpret_cast<const char *>(data + at + 4);
        if (length > largestLength || length > size - at - 12)
            return false;
        if (!std::all_of(type, type + 4, isLetter))
            return false;
        const uchar *body = data + at + 8;
        const quint32 crc = qFromBigEndian<quint32>(body + length);
        if (libdeflate_crc32(0, data + at + 4, length + 4) != crc)
            return false;
        const auto is = [type](const char *name) { return std::memcmp(type, name, 4) == 0; };
        at += 12 + size_t(length);
        Header &h = layout.header;

        if (stage == BeforeHeader) {
            if (!is("IHDR") || length != 13 || !readHeader(body, h))
                return false;
            stage = BeforeImage;
            continue;
        }
        if (is("IDAT")) {
            if (stage == AfterImage || length > idatLimit(h))
                return false;
            if (stage == BeforeImage && h.colourType == 3 && !layout.palette)
                return false;
            stage = InImage;
            if (length > 0)
                layout.idat.emplace_back(body, length);
            layout.idatBytes += length;
            continue;
        }
        if (stage == InImage)
            stage = AfterImage; // the IDAT chunks come in one run
        if (length > libpngLargestChunk)
            return false;
        if (is("IEND"))
            return stage == AfterImage && length == 0 && at == size;
        if (is("PLTE")) {
            if (stage != BeforeImage || h.colourType != 3 || layout.palette || length == 0 || length % 3 != 0
                || length / 3 > (1u << h.depth))
                return false;
            layout.palette = body;
            layout.paletteSize = int(length / 3);
            continue;
        }
        if (is("tRNS")) {
            if (stage != BeforeImage || layout.transparency)
                return false;
            if (h.colourType == 3) {
                if (!layout.palette || length == 0 || length > quint32(layout.paletteSize))
                    return false;
            } else if (h.colourType == 0 || h.colourType == 2) {
                // A sample past 8 bits matches no pixel: libpng's handling of that is its own.
                if (length != 2u * h.channels)
                    return false;
                for (quint32 i = 0; i < length; i += 2)
                    if (body[i] != 0)
                        return false;
            } else {
                return false;
            }
            layout.transparency = body;
            layout.transparencySize = int(length);
            continue;
        }
        if (is("pHYs")) {
            if (stage != BeforeImage || seenPhys || length != 9)
                return false;
            seenPhys = true;
            if (body[8] == 1) { // per metre
                layout.dotsPerMeterX = qFromBigEndian<quint32>(body);
                layout.dotsPerMeterY = qFromBigEndian<quint32>(body + 4);
            }
            continue;
        }
        // Other critical chunks libpng refuses; the ancillary ones it knows may change
        // what Qt makes of the file; the others it skips.
        if (!(type[0] & 0x20))
            return false;
        for (const char *name : chunksForQt)
            if (is(name))
                return false;
    }
}

// ---- Filters --------------------------------------------------------------------

inline uchar paeth(int a, int b, int c)
{
    const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc)
        return uchar(a);
    return uchar(pb <= pc ? b : c);
}

inline __m128i load32(const uchar *p)
{
    int v;
    std::memcpy(&v, p, 4);
    return _mm_cvtsi32_si128(v);
}

inline void store32(uchar *p, __m128i v)
{
    const int w = _mm_cvtsi128_si32(v);
    std::memcpy(p, &w, 4);
}

// 3 bytes in the low lanes; reads and writes exactly 3.
inline __m128i load24(const uchar *p)
{
    int v = p[0] | p[1] << 8 | p[2] << 16;
    return _mm_cvtsi32_si128(v);
}

inline void store24(uchar *p, __m128i v)
{
    const int w = _mm_cvtsi128_si32(v);
    p[0] = uchar(w);
    p[1] = uchar(w >> 8);
    p[2] = uchar(w >> 16);
}

inline __m128i abs16(__m128i x)
{
    return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x));
}

// Paeth and Average for 3 and 4 bytes a pixel, one pixel at a time in 16-bit lanes
// (each pixel needs the one before it).
template<int N>
void paethRow(const uchar *in, const uchar *prev, uchar *out, size_t n)
{
    const auto load = [](const uchar *p) { return N == 4 ? load32(p) : load24(p); };
    const __m128i zero = _mm_setzero_si128();
    __m128i a = zero, c = zero;
    for (size_t i = 0; i < n; i += N) {
        const __m128i b = _mm_unpacklo_epi8(load(prev + i), zero);
        const __m128i x = _mm_unpacklo_epi8(load(in + i), zero);
        const __m128i pa0 = _mm_sub_epi16(b, c), pb0 = _mm_sub_epi16(a, c);
        const __m128i pa = abs16(pa0), pb = abs16(pb0), pc = abs16(_mm_add_epi16(pa0, pb0));
        const __m128i smallest = _mm_min_epi16(pc, _mm_min_epi16(pa, pb));
        const __m128i useA = _mm_cmpeq_epi16(smallest, pa);
        const __m128i useB = _mm_andnot_si128(useA, _mm_cmpeq_epi16(smallest, pb));
        const __m128i useC = _mm_andnot_si128(_mm_or_si128(useA, useB), _mm_set1_epi16(-1));
        const __m128i predicted = _mm_or_si128(_mm_or_si128(_mm_and_si128(useA, a), _mm_and_si128(useB, b)),
                                               _mm_and_si128(useC, c));
        a = _mm_and_si128(_mm_add_epi16(x, predicted), _mm_set1_epi16(0xff));
        c = b;
        const __m128i packed = _mm_packus_epi16(a, a);
        if constexpr (N == 4)
            store32(out + i, packed);
        else
            store24(out + i, packed);
    }
}

template<int N>
void averageRow(const uchar *in, const uchar *prev, uchar *out, size_t n)
{
    const auto load = [](const uchar *p) { return N == 4 ? load32(p) : load24(p); };
    const __m128i one = _mm_set1_epi8(1);
    __m128i a = _mm_setzero_si128();
    for (size_t i = 0; i < n; i += N) {
        const __m128i b = load(prev + i);
        // (a + b) / 2 rounded down: the rounded-up average less the odd bit.
        const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
        a = _mm_add_epi8(load(in + i), mean);
        if constexpr (N == 4)
            store32(out + i, a);
        else
            store24(out + i, a);
    }
}

// Undoes one row's filter into out; prev is the row above, unfiltered (zeros for the
// first). False for a filter type libpng refuses.
bool unfilter(int type, const uchar *in, const uchar *prev, uchar *out, size_t n, int bpp)
{
    switch (type) {
    case 0:
        std::memcpy(out, in, n);
        return true;
    case 1:
        for (size_t i = 0; i < size_t(bpp) && i < n; ++i)
            out[i] = in[i];
        for (size_t i = bpp; i < n; ++i)
            out[i] = uchar(in[i] + out[i - bpp]);
        return true;
    case 2: {
        size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(x, b));
        }
        for (; i < n; ++i)
            out[i] = uchar(in[i] + prev[i]);
        return true;
    }
    case 3:
        if (bpp == 4)
            averageRow<4>(in, prev, out, n);
        else if (bpp == 3)
            averageRow<3>(in, prev, out, n);
        else {
            for (size_t i = 0; i < size_t(bpp) && i < n; ++i)
                out[i] = uchar(in[i] + (prev[i] >> 1));
            for (size_t i = bpp; i < n; ++i)
                out[i] = uchar(in[i] + ((out[i - bpp] + prev[i]) >> 1));
        }
        return true;
    case 4:
        if (bpp == 4)
            paethRow<4>(in, prev, out, n);
        else if (bpp == 3)
            paethRow<3>(in, prev, out, n);
        else {
            for (size_t i = 0; i < size_t(bpp) && i < n; ++i)
                out[i] = uchar(in[i] + prev[i]); // Paeth with nothing on the left is Up
            for (size_t i = bpp; i < n; ++i)
                out[i] = uchar(in[i] + paeth(out[i - bpp], prev[i], prev[i - bpp]));
        }
        return true;
    default:
        return false;
    }
}

// ---- Rows to Qt's layouts -------------------------------------------------------

QImage::Format layoutFor(const Layout &layout)
{
    const Header &h = layout.header;
    switch (h.colourType) {
    case 0: return layout.transparency ? QImage::Format_Indexed8 : QImage::Format_Grayscale8;
    case 2: return layout.transparency ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    case 3: return h.depth == 1 ? QImage::Format_Mono : QImage::Format_Indexed8;
    default: return QImage::Format_ARGB32;
    }
}

// The colour table Qt's reader sets, by the same calls.
void setColours(const Layout &layout, QImage &image)
{
    const Header &h = layout.header;
    if (h.colourType == 0) {
        if (!layout.transparency)
            return;
        image.setColorCount(256);
        for (int i = 0; i < 256; ++i)
            image.setColor(i, qRgba(i, i, i, 0xff));
        image.setColor(layout.transparency[1], 0);
        return;
    }
    if (h.colourType != 3)
        return;
    image.setColorCount(image.format() == QImage::Format_Mono ? 2 : layout.paletteSize);
    for (int i = 0; i < layout.paletteSize; ++i) {
        const uchar *rgb = layout.palette + 3 * i;
        const int alpha = i < layout.transparencySize ? layout.transparency[i] : 0xff;
        if (i < image.colorCount())
            image.setColor(i, qRgba(rgb[0], rgb[1], rgb[2], alpha));
    }
}

void convertRow(const Layout &layout, const uchar *row, uchar *out)
{
    const Header &h = layout.header;
    const size_t w = h.width;
    quint32 *argb = reinterpret_cast<quint32 *>(out);
    switch (h.colourType) {
    case 0:
        std::memcpy(out, row, w);
        return;
    case 2:
        if (layout.transparency) {
            const uchar r = layout.transparency[1], g = layout.transparency[3], b = layout.transparency[5];
            for (size_t x = 0; x < w; ++x, row += 3) {
                const quint32 alpha = row[0] == r && row[1] == g && row[2] == b ? 0 : 0xff000000u;
                argb[x] = alpha | quint32(row[0]) << 16 | quint32(row[1]) << 8 | row[2];
            }
        } else {
            size_t x = 0;
            // Four bytes at a time where a fourth byte is there to read.
            for (; x + 1 < w; ++x, row += 3) {
                quint32 v;
                std::memcpy(&v, row, 4);
                argb[x] = 0xff000000u | (v & 0xff) << 16 | (v & 0xff00) | (v >> 16 & 0xff);
            }
            for (; x < w; ++x, row += 3)
                argb[x] = 0xff000000u | quint32(row[0]) << 16 | quint32(row[1]) << 8 | row[2];
        }
        return;
    case 3:
        if (h.depth == 1) {
            std::memcpy(out, row, h.rowBytes);
            if (w % 8) // the bits past the last pixel, as a new image has them
                out[h.rowBytes - 1] &= uchar(0xff00 >> (w % 8));
            return;
        }
        {
            const int perByte = 8 / h.depth, mask = (1 << h.depth) - 1;
            const uchar colours = uchar(layout.paletteSize);
            for (size_t x = 0; x < w; ++x) {
                const int shift = 8 - h.depth * (1 + int(x % perByte));
                const uchar index = h.depth == 8 ? row[x] : uchar(row[x / perByte] >> shift & mask);
                out[x] = index < colours || layout.paletteSize == 256 ? index : 0; // as Qt mends them
            }
        }
        return;
    case 4:
        for (size_t x = 0; x < w; ++x, row += 2)
            argb[x] = quint32(row[1]) << 24 | quint32(row[0]) * 0x010101u;
        return;
    default:
        for (size_t x = 0; x < w; ++x, row += 4) {
            quint32 v;
            std::memcpy(&v, row, 4); // R G B A in memory
            argb[x] = (v & 0xff00ff00u) | (v & 0xff) << 16 | (v >> 16 & 0xff);
        }
        return;
    }
}

struct Decompressor
{
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    ~Decompressor() { libdeflate_free_decompressor(d); }
};

} // namespace

bool readPngFast(const QByteArray &bytes, qint64 pixelLimit, QImage *image)
{
    Layout layout;
    if (!readLayout(reinterpret_cast<const uchar *>(bytes.constData()), size_t(bytes.size()), layout))
        return false;
    const Header &h = layout.header;
    const QImage::Format format = layoutFor(layout);
    const qint64 depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 bytesPerLine = (qint64(h.width) * depth + 31) / 32 * 4;
    // Qt's own limit is in whole MiB.
    const qint64 qtLimit = std::max<qint64>(pixelLimit >> 20, 1) << 20;
    if (bytesPerLine * h.height > std::min(pixelLimit, qtLimit) || layout.idatBytes == 0)
        return false;

    if (image->width() != int(h.width) || image->height() != int(h.height) || image->format() != format
        || image->bytesPerLine() != bytesPerLine)
        *image = QImage(int(h.width), int(h.height), format);
    if (image->isNull())
        return false;
    uchar *pixels = image->bits();

    // The rows as they are inflated, each led by its filter type. They fit behind the
    // decoded rows in the image's own memory when a filtered row is no longer than a
    // decoded one (RGB, grey with alpha): the rows are decoded front to back, never
    // reaching a filtered row not yet read.
    const size_t stride = h.rowBytes + 1;
    const size_t inflatedBytes = stride * h.height;
    const size_t imageBytes = size_t(bytesPerLine) * h.height;
    LargeArray<uchar> ownBuffer;
    uchar *inflated;
    if (stride <= size_t(bytesPerLine)) {
        inflated = pixels + (imageBytes - inflatedBytes);
    } else {
        ownBuffer = allocateLarge<uchar>(inflatedBytes);
        if (!ownBuffer)
            return false;
        inflated = ownBuffer.get();
    }

    // One run of IDAT chunks is the usual case; more are joined first.
    LargeArray<uchar> joined;
    const uchar *stream = layout.idat.front().first;
    if (layout.idat.size() > 1) {
        joined = allocateLarge<uchar>(layout.idatBytes);
        if (!joined)
            return false;
        size_t at = 0;
        for (const auto &[data, size] : layout.idat) {
            std::memcpy(joined.get() + at, data, size);
            at += size;
        }
        stream = joined.get();
    }
    const Decompressor decompressor;
    if (!decompressor.d)
        return false;
    size_t used = 0;
    // Exactly the rows, from exactly the stream: libdeflate checks the Adler-32 too.
    if (libdeflate_zlib_decompress_ex(decompressor.d, stream, layout.idatBytes, inflated, inflatedBytes, &used,
                                      nullptr)
            != LIBDEFLATE_SUCCESS
        || used != layout.idatBytes)
        return false;
    joined.reset();

    std::vector<uchar> rows(2 * h.rowBytes + 32, 0);
    uchar *prev = rows.data(), *cur = rows.data() + h.rowBytes + 16;
    for (quint32 y = 0; y < h.height; ++y) {
        const uchar *row = inflated + y * stride;
        if (!unfilter(row[0], row + 1, prev, cur, h.rowBytes, h.pixelBytes))
            return false;
        convertRow(layout, cur, pixels + size_t(y) * size_t(bytesPerLine));
        std::swap(prev, cur);
    }
    setColours(layout, *image);
    if (layout.dotsPerMeterX)
        image->setDotsPerMeterX(int(layout.dotsPerMeterX));
    if (layout.dotsPerMeterY)
        image->setDotsPerMeterY(int(layout.dotsPerMeterY));
    return true;
}
