#include "readers/pngreader.h"

#include "formats/pngfacts.h"
#include "readers/deflateheader.h"
#include "readers/pixelrows.h"

#include <QColorSpace>
#include <QList>
#include <QtEndian>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <emmintrin.h>
#include <vector>

namespace {

// Chunks libpng reads with a meaning of its own, some of which Qt turns into a colour
// space, text or an offset: those files go to Qt. APNG's are among them in case the
// libpng at hand knows them. bKGD and tIME, which Qt does not use, are read below.
constexpr std::array<const char *, 14> chunksForQt = {
    "eXIf", "hIST", "iCCP", "iTXt", "oFFs", "pCAL", "sBIT",
    "sCAL", "sPLT", "sRGB", "zTXt", "acTL", "fcTL", "fdAT",
};

// libpng's range for a gamma, in hundred-thousandths; outside it, it ignores the chunk.
constexpr quint32 leastGamma = 16, greatestGamma = 625000000;
// The chromaticities of sRGB as most programs write them, in hundred-thousandths: white,
// red, green, blue, x then y. Others go to libpng, which checks that they make sense.
constexpr std::array<quint32, 8> srgbChromaticities = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
// Text chunks taken at most; libpng caches a limited number.
constexpr int mostTexts = 100;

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
    // The run of IDAT chunks, from the first one's start to the end of the last, walked
    // as it is inflated: a file of many tiny chunks costs no list of them.
    const uchar *idatStart = nullptr, *idatEnd = nullptr;
    bool imageData = false; // an IDAT chunk is not empty
    const uchar *palette = nullptr;
    int paletteSize = 0;
    const uchar *transparency = nullptr;
    int transparencySize = 0;
    quint32 dotsPerMeterX = 0, dotsPerMeterY = 0;
    bool seenPhys = false, seenBackground = false, seenTime = false;
    quint32 gamma = 0; // 0: none
    bool srgbPrimaries = false; // a cHRM chunk, which holds sRGB's primaries
    QList<std::pair<QString, QString>> texts;
};

// The IHDR chunk's body; false for what this reader leaves to Qt.
bool readImageHeader(const uchar *p, Header &h)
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

// One chunk whose length fits the file and whose type and CRC are sound.
struct Chunk
{
    const char *type;
    const uchar *body;
    quint32 length;

    bool is(const char *name) const { return std::memcmp(type, name, 4) == 0; }
};

std::optional<Chunk> chunkAt(const uchar *data, size_t size, size_t at)
{
    if (size - at < 12)
        return std::nullopt;
    const quint32 length = qFromBigEndian<quint32>(data + at);
    const char *type = reinterpret_cast<const char *>(data + at + 4);
    if (length > largestLength || length > size - at - 12 || !std::all_of(type, type + 4, isLetter))
        return std::nullopt;
    const uchar *body = data + at + 8;
    if (libdeflate_crc32(0, data + at + 4, length + 4) != qFromBigEndian<quint32>(body + length))
        return std::nullopt;
    return Chunk{type, body, length};
}

bool readPalette(const Chunk &chunk, Layout &layout)
{
    const Header &h = layout.header;
    if (h.colourType != 3 || layout.palette || chunk.length == 0 || chunk.length % 3 != 0
        || chunk.length / 3 > (1u << h.depth))
        return false;
    layout.palette = chunk.body;
    layout.paletteSize = int(chunk.length / 3);
    return true;
}

bool readTransparency(const Chunk &chunk, Layout &layout)
{
    const Header &h = layout.header;
    if (layout.transparency)
        return false;
    if (h.colourType == 3) {
        if (!layout.palette || chunk.length == 0 || chunk.length > quint32(layout.paletteSize))
            return false;
    } else if (h.colourType == 0 || h.colourType == 2) {
        // A sample past 8 bits matches no pixel: libpng's handling of that is its own.
        if (chunk.length != 2u * h.channels)
            return false;
        for (quint32 i = 0; i < chunk.length; i += 2)
            if (chunk.body[i] != 0)
                return false;
    } else {
        return false;
    }
    layout.transparency = chunk.body;
    layout.transparencySize = int(chunk.length);
    return true;
}

bool readPhysical(const Chunk &chunk, Layout &layout)
{
    if (layout.seenPhys || chunk.length != 9)
        return false;
    layout.seenPhys = true;
    if (chunk.body[8] == 1) { // per metre
        layout.dotsPerMeterX = qFromBigEndian<quint32>(chunk.body);
        layout.dotsPerMeterY = qFromBigEndian<quint32>(chunk.body + 4);
    }
    return true;
}

// A background colour, which Qt leaves unused: taken when it is one libpng takes
// without a word, a palette index after the palette or samples within the bit depth.
bool readBackground(const Chunk &chunk, Layout &layout)
{
    const Header &h = layout.header;
    if (layout.seenBackground)
        return false;
    layout.seenBackground = true;
    if (h.colourType == 3)
        return layout.palette && chunk.length == 1 && chunk.body[0] < layout.paletteSize;
    if (chunk.length != (h.colourType == 0 || h.colourType == 4 ? 2u : 6u))
        return false;
    for (quint32 i = 0; i < chunk.length; i += 2)
        if (chunk.body[i] != 0 || (h.depth < 8 && chunk.body[i + 1] >= (1u << h.depth)))
            return false;
    return true;
}

// The time of the last change, which Qt leaves unused.
bool readTime(const Chunk &chunk, Layout &layout)
{
    if (layout.seenTime || chunk.length != 7)
        return false;
    layout.seenTime = true;
    return true;
}

// The file's gamma, which Qt turns into the image's colour space; before the palette.
bool readGamma(const Chunk &chunk, Layout &layout)
{
    if (layout.gamma || layout.palette || chunk.length != 4)
        return false;
    layout.gamma = qFromBigEndian<quint32>(chunk.body);
    return layout.gamma >= leastGamma && layout.gamma <= greatestGamma;
}

// The primaries, with the gamma part of that colour space; before the palette.
bool readChromaticities(const Chunk &chunk, Layout &layout)
{
    if (layout.srgbPrimaries || layout.palette || chunk.length != 32)
        return false;
    for (size_t i = 0; i < srgbChromaticities.size(); ++i)
        if (qFromBigEndian<quint32>(chunk.body + 4 * i) != srgbChromaticities[i])
            return false;
    layout.srgbPrimaries = true;
    return true;
}

// A keyword libpng keeps as it is: 1 to 79 printable Latin-1 characters, no space at
// either end or two together.
bool plainKeyword(const uchar *key, size_t length)
{
    if (length < 1 || length > 79 || key[0] == ' ' || key[length - 1] == ' ')
        return false;
    for (size_t i = 0; i < length; ++i) {
        const uchar c = key[i];
        if (c < 32 || (c > 126 && c < 161) || (c == ' ' && key[i + 1] == ' '))
            return false;
    }
    return true;
}

// Uncompressed text, which Qt sets on the image under its keyword, in the file's order.
bool readText(const Chunk &chunk, Layout &layout)
{
    const uchar *end = chunk.body + chunk.length;
    const uchar *separator = static_cast<const uchar *>(std::memchr(chunk.body, 0, chunk.length));
    if (!separator || layout.texts.size() >= mostTexts || !plainKeyword(chunk.body, size_t(separator - chunk.body))
        || std::memchr(separator + 1, 0, size_t(end - separator - 1)))
        return false;
    layout.texts.append({QString::fromLatin1(reinterpret_cast<const char *>(chunk.body), separator - chunk.body),
                         QString::fromLatin1(reinterpret_cast<const char *>(separator + 1), end - separator - 1)});
    return true;
}

// Other critical chunks libpng refuses; the ancillary ones it knows may change what Qt
// makes of the file; the others it skips.
bool skippable(const Chunk &chunk)
{
    if (!(chunk.type[0] & 0x20))
        return false;
    for (const char *name : chunksForQt)
        if (chunk.is(name))
            return false;
    return true;
}

// A chunk between the header and the image data, where PLTE, tRNS, pHYs and bKGD may come.
bool readBeforeImage(const Chunk &chunk, Layout &layout)
{
    if (chunk.is("PLTE"))
        return readPalette(chunk, layout);
    if (chunk.is("tRNS"))
        return readTransparency(chunk, layout);
    if (chunk.is("pHYs"))
        return readPhysical(chunk, layout);
    if (chunk.is("bKGD"))
        return readBackground(chunk, layout);
    if (chunk.is("tIME"))
        return readTime(chunk, layout);
    if (chunk.is("gAMA"))
        return readGamma(chunk, layout);
    if (chunk.is("cHRM"))
        return readChromaticities(chunk, layout);
    if (chunk.is("tEXt"))
        return readText(chunk, layout);
    return skippable(chunk);
}

// A chunk after the image data, where only ancillary chunks of no meaning to Qt may come.
bool readAfterImage(const Chunk &chunk, Layout &layout)
{
    if (chunk.is("tIME"))
        return readTime(chunk, layout);
    if (chunk.is("tEXt"))
        return readText(chunk, layout);
    return skippable(chunk) && !chunk.is("tRNS") && !chunk.is("pHYs") && !chunk.is("bKGD") && !chunk.is("gAMA")
           && !chunk.is("cHRM");
}

// Qt's colour space for a gamma, with the primaries of sRGB given or assumed, as libpng
// hands the numbers over.
QColorSpace colourSpaceOf(const Layout &layout)
{
    const float fileGamma = float(.00001 * layout.gamma);
    if (!layout.srgbPrimaries)
        return QColorSpace(QColorSpace::Primaries::SRgb, QColorSpace::TransferFunction::Gamma, 1.0f / fileGamma);
    const auto point = [](size_t i) {
        return QPointF(.00001 * srgbChromaticities[i], .00001 * srgbChromaticities[i + 1]);
    };
    return QColorSpace(point(0), point(2), point(4), point(6), QColorSpace::TransferFunction::Gamma, 1.0f / fileGamma);
}

bool readImageData(const Chunk &chunk, Layout &layout)
{
    const Header &h = layout.header;
    if (chunk.length > idatLimit(h) || (h.colourType == 3 && !layout.palette))
        return false;
    if (!layout.idatStart)
        layout.idatStart = chunk.body - 8;
    layout.idatEnd = chunk.body + chunk.length + 4;
    layout.imageData = layout.imageData || chunk.length > 0;
    return true;
}

// The chunks of a clean file, in their places; false at the first thing that is not.
bool readLayout(const uchar *data, size_t size, Layout &layout)
{
    if (size < pngSignature.size() || std::memcmp(data, pngSignature.data(), pngSignature.size()) != 0)
        return false;
    const std::optional<Chunk> header = chunkAt(data, size, 8);
    if (!header || !header->is("IHDR") || header->length != 13 || !readImageHeader(header->body, layout.header))
        return false;
    enum Stage { BeforeImage, InImage, AfterImage } stage = BeforeImage;
    for (size_t at = 8 + 12 + 13;;) {
        const std::optional<Chunk> chunk = chunkAt(data, size, at);
        if (!chunk)
            return false;
        at += 12 + size_t(chunk->length);
        if (chunk->is("IDAT")) {
            // The IDAT chunks come in one run.
            if (stage == AfterImage || !readImageData(*chunk, layout))
                return false;
            stage = InImage;
            continue;
        }
        if (stage == InImage)
            stage = AfterImage;
        if (chunk->length > libpngLargestChunk)
            return false;
        if (chunk->is("IEND"))
            return stage == AfterImage && chunk->length == 0 && at == size;
        const bool read = stage == BeforeImage ? readBeforeImage(*chunk, layout) : readAfterImage(*chunk, layout);
        if (!read)
            return false;
    }
}

// ---- Filters --------------------------------------------------------------------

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

inline void subRow(const uchar *in, uchar *out, size_t n, size_t bpp)
{
    for (size_t i = 0; i < bpp && i < n; ++i)
        out[i] = in[i];
    for (size_t i = bpp; i < n; ++i)
        out[i] = uchar(in[i] + out[i - bpp]);
}

inline void upRow(const uchar *in, const uchar *prev, uchar *out, size_t n)
{
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), _mm_add_epi8(x, b));
    }
    for (; i < n; ++i)
        out[i] = uchar(in[i] + prev[i]);
}

inline void averageAnyRow(const uchar *in, const uchar *prev, uchar *out, size_t n, size_t bpp)
{
    if (bpp == 4)
        return averageRow<4>(in, prev, out, n);
    if (bpp == 3)
        return averageRow<3>(in, prev, out, n);
    for (size_t i = 0; i < bpp && i < n; ++i)
        out[i] = uchar(in[i] + (prev[i] >> 1));
    for (size_t i = bpp; i < n; ++i)
        out[i] = uchar(in[i] + ((out[i - bpp] + prev[i]) >> 1));
}

inline void paethAnyRow(const uchar *in, const uchar *prev, uchar *out, size_t n, size_t bpp)
{
    if (bpp == 4)
        return paethRow<4>(in, prev, out, n);
    if (bpp == 3)
        return paethRow<3>(in, prev, out, n);
    for (size_t i = 0; i < bpp && i < n; ++i)
        out[i] = uchar(in[i] + prev[i]); // Paeth with nothing on the left is Up
    for (size_t i = bpp; i < n; ++i)
        out[i] = uchar(in[i] + paeth(out[i - bpp], prev[i], prev[i - bpp]));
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
        subRow(in, out, n, size_t(bpp));
        return true;
    case 2:
        upRow(in, prev, out, n);
        return true;
    case 3:
        averageAnyRow(in, prev, out, n, size_t(bpp));
        return true;
    case 4:
        paethAnyRow(in, prev, out, n, size_t(bpp));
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

// RGB with a tRNS colour key: the pixels of that colour transparent, the others opaque.
void keyedRgbRow(const Layout &layout, const uchar *row, quint32 *argb)
{
    const size_t w = layout.header.width;
    const uchar r = layout.transparency[1], g = layout.transparency[3], b = layout.transparency[5];
    for (size_t x = 0; x < w; ++x, row += 3) {
        const quint32 alpha = row[0] == r && row[1] == g && row[2] == b ? 0 : 0xff000000u;
        argb[x] = alpha | quint32(row[0]) << 16 | quint32(row[1]) << 8 | row[2];
    }
}

void paletteRow(const Layout &layout, const uchar *row, uchar *out)
{
    const Header &h = layout.header;
    const size_t w = h.width;
    if (h.depth == 1) {
        std::memcpy(out, row, h.rowBytes);
        if (w % 8) // the bits past the last pixel, as a new image has them
            out[h.rowBytes - 1] &= uchar(0xff00 >> (w % 8));
        return;
    }
    const int perByte = 8 / h.depth, mask = (1 << h.depth) - 1;
    const uchar colours = uchar(layout.paletteSize);
    for (size_t x = 0; x < w; ++x) {
        const int shift = 8 - h.depth * (1 + int(x % perByte));
        const uchar index = h.depth == 8 ? row[x] : uchar(row[x / perByte] >> shift & mask);
        out[x] = index < colours || layout.paletteSize == 256 ? index : 0; // as Qt mends them
    }
}

void convertRow(const Layout &layout, const uchar *row, uchar *out)
{
    const size_t w = layout.header.width;
    quint32 *argb = reinterpret_cast<quint32 *>(out);
    switch (layout.header.colourType) {
    case 0:
        std::memcpy(out, row, w);
        return;
    case 2:
        if (layout.transparency)
            return keyedRgbRow(layout, row, argb);
        return rgbRow(row, argb, w);
    case 3:
        return paletteRow(layout, row, out);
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

// The run of IDAT chunks, one at a time, empty ones passed over. The run's chunks were
// all checked when the layout was read.
struct ImageChunks
{
    const uchar *next, *end;

    // Whether a non-empty chunk is still to come.
    bool more()
    {
        while (next != end && qFromBigEndian<quint32>(next) == 0)
            next += 12;
        return next != end;
    }

    // The next non-empty chunk's data; false at the end of the run.
    bool take(const uchar *&data, quint32 &length)
    {
        if (!more())
            return false;
        length = qFromBigEndian<quint32>(next);
        data = next + 8;
        next += 12 + size_t(length);
        return true;
    }
};

// The stream's bits from where ISA-L stands, read without moving it on.
class StreamBits final : public DeflateBits
{
public:
    StreamBits(const inflate_state &state, ImageChunks chunks)
        : DeflateBits(unread(state), state.read_in_length), m_in(state.next_in), m_left(state.avail_in),
          m_chunks(chunks)
    {
    }

private:
    static quint64 unread(const inflate_state &state)
    {
        return state.read_in_length >= 64 ? state.read_in : state.read_in & ((quint64(1) << state.read_in_length) - 1);
    }

    bool nextByte(uchar &byte) override
    {
        if (m_left == 0 && !m_chunks.take(m_in, m_left))
            return false;
        byte = *m_in++;
        --m_left;
        return true;
    }

    const uchar *m_in;
    quint32 m_left;
    ImageChunks m_chunks;
};

// The image data as ISA-L inflates it, IDAT after IDAT, a few rows at a time: each row
// is unfiltered into the image while it is still in the cache, and told done at once.
// ISA-L streams, and inflates these rows faster than libdeflate does them whole. It
// takes one block at a time, so that each block's header is judged by zlib's rules
// first (see deflateheader.h); the Adler-32 is checked here.
class RowStream
{
public:
    explicit RowStream(const Layout &layout) : m_chunks{layout.idatStart, layout.idatEnd}
    {
        isal_inflate_init(&m_state);
        m_state.block_state = ISAL_BLOCK_FINISH; // as if a block had ended: the first begins as the others do
    }

    // The zlib header as zlib and libdeflate take it: deflate with a window of at most
    // 32 KiB, its check bits right, no preset dictionary.
    bool readZlibHeader()
    {
        uchar cmf = 0, flg = 0;
        if (!takeByte(cmf) || !takeByte(flg))
            return false;
        return (cmf & 0x0f) == 8 && cmf >> 4 <= 7 && (cmf * 256 + flg) % 31 == 0 && !(flg & 0x20);
    }

    // Exactly size bytes of the inflated data into out; false when the stream is damaged
    // or ends first.
    bool fill(uchar *out, size_t size)
    {
        aim(out, size);
        if (!inflate() || m_state.avail_out != 0)
            return false;
        m_adler = isal_adler32(m_adler, out, size);
        keepLast(m_history, out, size);
        return true;
    }

    // True when the stream ends here, its checksum right, with no data or bytes after it.
    bool endsHere()
    {
        uchar extra;
        aim(&extra, 1);
        return inflate() && m_state.avail_out == 1 && checksumEnds();
    }

private:
    static constexpr size_t window = 32768;

    // Keeps the last window of bytes of history followed by data.
    static void keepLast(std::vector<uchar> &history, const uchar *data, size_t size)
    {
        if (size >= window) {
            history.assign(data + size - window, data + size);
            return;
        }
        const size_t keep = std::min(history.size(), window - size);
        history.erase(history.begin(), history.end() - ptrdiff_t(keep));
        history.insert(history.end(), data, data + size);
    }

    void aim(uchar *out, size_t size)
    {
        m_out = out;
        m_state.next_out = out;
        m_state.avail_out = quint32(size);
    }

    // Inflates until the output is full or the last block ends; false on damage or an
    // early end of the data.
    bool inflate()
    {
        for (;;) {
            if (m_state.block_state == ISAL_BLOCK_FINISH) {
                if (m_block.last)
                    return true;
                if (!beginBlock())
                    return false;
            }
            if (m_state.avail_out == 0)
                return true;
            if (m_state.avail_in == 0)
                feed();
            const quint32 inBefore = m_state.avail_in, outBefore = m_state.avail_out;
            if (isal_inflate(&m_state) != ISAL_DECOMP_OK)
                return false;
            if (m_state.block_state != ISAL_BLOCK_FINISH && m_state.avail_in == inBefore
                && m_state.avail_out == outBefore && (m_state.avail_in > 0 || !m_chunks.more()))
                return false; // no way on
        }
    }

    // Judges the next block's header, then lets ISA-L inflate that block alone: a fresh
    // state, with the stream's last 32 KiB (which a stored block does without) and the
    // block's final flag set, stops at the block's end, where the next header is.
    bool beginBlock()
    {
        if (m_state.tmp_in_size != 0 || m_state.read_in_length < 0 || m_state.read_in_length > 64)
            return false;
        StreamBits bits(m_state, m_chunks);
        if (!zlibTakesBlockHeader(bits, m_block) || !bufferFirstBit())
            return false;
        uchar *const in = m_state.next_in, *const out = m_state.next_out;
        const quint32 inLeft = m_state.avail_in, outLeft = m_state.avail_out;
        const quint64 readIn = m_state.read_in;
        const qint32 readInLength = m_state.read_in_length;
        isal_inflate_reset(&m_state);
        m_state.crc_flag = ISAL_DEFLATE;
        if (m_block.type != 0) // a stored block copies nothing from before
            setHistory(out);
        m_state.next_in = in;
        m_state.avail_in = inLeft;
        m_state.read_in = readIn | 1; // the final flag
        m_state.read_in_length = readInLength;
        m_state.next_out = out;
        m_state.avail_out = outLeft;
        return true;
    }

    // The block header's first bit into ISA-L's bit buffer, where it can be set.
    bool bufferFirstBit()
    {
        if (m_state.read_in_length > 0)
            return true;
        uchar byte;
        if (!takeByte(byte))
            return false;
        m_state.read_in = byte;
        m_state.read_in_length = 8;
        return true;
    }

    // The last 32 KiB inflated, which the next block may copy from.
    void setHistory(const uchar *end)
    {
        const size_t fresh = size_t(end - m_out);
        if (fresh >= window) {
            isal_inflate_set_dict(&m_state, const_cast<uchar *>(end) - window, quint32(window));
            return;
        }
        const size_t before = std::min(m_history.size(), window - fresh);
        m_joined.assign(m_history.end() - ptrdiff_t(before), m_history.end());
        m_joined.insert(m_joined.end(), static_cast<const uchar *>(m_out), end);
        if (!m_joined.empty())
            isal_inflate_set_dict(&m_state, m_joined.data(), quint32(m_joined.size()));
    }

    // The Adler-32 of the data, from the next whole byte, and nothing after it.
    bool checksumEnds()
    {
        StreamBits bits(m_state, m_chunks);
        quint32 skipped, checksum = 0;
        if (!bits.take(m_state.read_in_length % 8, skipped))
            return false;
        for (int i = 0; i < 4; ++i) {
            quint32 byte;
            if (!bits.take(8, byte))
                return false;
            checksum = checksum << 8 | byte;
        }
        return checksum == m_adler && bits.atEnd();
    }

    void feed()
    {
        const uchar *data;
        quint32 length;
        if (!m_chunks.take(data, length))
            return;
        m_state.next_in = const_cast<uchar *>(data);
        m_state.avail_in = length;
    }

    bool takeByte(uchar &byte)
    {
        if (m_state.avail_in == 0)
            feed();
        if (m_state.avail_in == 0)
            return false;
        byte = *m_state.next_in++;
        --m_state.avail_in;
        return true;
    }

    ImageChunks m_chunks;
    inflate_state m_state;
    BlockStart m_block; // the block begun last
    quint32 m_adler = 1;
    uchar *m_out = nullptr;       // where the output asked for starts
    std::vector<uchar> m_history; // the last 32 KiB inflated before it
    std::vector<uchar> m_joined;  // those and the output since, for a block begun there
};

// Inflates, unfilters each row (led by its filter type) and converts it into the image.
bool decodeRows(const Layout &layout, uchar *pixels, size_t bytesPerLine, const RowsDone &rowsDone)
{
    const Header &h = layout.header;
    const size_t stride = h.rowBytes + 1;
    const quint32 batch = quint32(std::clamp<size_t>((size_t(1) << 17) / stride, 1, h.height));
    std::vector<uchar> inflated(batch * stride);
    std::vector<uchar> rows(2 * h.rowBytes + 32, 0);
    uchar *prev = rows.data(), *cur = rows.data() + h.rowBytes + 16;
    RowStream stream(layout);
    if (!stream.readZlibHeader())
        return false;
    RowsTeller teller(rowsDone, qint64(bytesPerLine), int(h.height));
    for (quint32 y = 0; y < h.height; y += batch) {
        const quint32 count = std::min(batch, h.height - y);
        if (!stream.fill(inflated.data(), count * stride))
            return false;
        for (quint32 i = 0; i < count; ++i) {
            const uchar *row = inflated.data() + i * stride;
            if (!unfilter(row[0], row + 1, prev, cur, h.rowBytes, h.pixelBytes))
                return false;
            convertRow(layout, cur, pixels + size_t(y + i) * bytesPerLine);
            std::swap(prev, cur);
        }
        teller.done(int(y + count));
    }
    return stream.endsHere();
}

} // namespace

bool readCleanPng(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    Layout layout;
    if (!readLayout(reinterpret_cast<const uchar *>(bytes.constData()), size_t(bytes.size()), layout))
        return false;
    const Header &h = layout.header;
    if (!layout.imageData
        || !prepareImage(image, QSize(int(h.width), int(h.height)), layoutFor(layout), pixelLimit))
        return false;
    if (!decodeRows(layout, image->bits(), size_t(image->bytesPerLine()), rowsDone))
        return false;
    setColours(layout, *image);
    if (layout.dotsPerMeterX)
        image->setDotsPerMeterX(int(layout.dotsPerMeterX));
    if (layout.dotsPerMeterY)
        image->setDotsPerMeterY(int(layout.dotsPerMeterY));
    if (layout.gamma)
        image->setColorSpace(colourSpaceOf(layout));
    for (const auto &[key, value] : layout.texts)
        image->setText(key, value);
    return true;
}
