#include "readers/pixelrows.h"

#include "formats/pixellimit.h"

#include <QtEndian>

#include <algorithm>
#include <tmmintrin.h>

namespace {

inline quint32 fourBytes(const uchar *p)
{
    return qFromLittleEndian<quint32>(p);
}

// The x86-64 baseline promises SSE2 but not SSSE3's byte shuffle, which nearly every
// processor has: asked once.
bool hasByteShuffle()
{
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}

// Pixels of three bytes to RGB32, four at a time: order gives where each byte of the
// four comes from in the twelve bytes they take in the file (-1 for the alpha byte, then
// set opaque). Stops where a 16-byte read would pass the row; returns how many pixels
// it made.
__attribute__((target("ssse3"))) size_t shuffleRow(const uchar *in, quint32 *out, size_t width, __m128i order)
{
    const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
    size_t x = 0;
    for (; 3 * x + 16 <= 3 * width; x += 4, in += 12) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_or_si128(_mm_shuffle_epi8(bytes, order), opaque));
    }
    return x;
}

} // namespace

// Qt's reader decodes into image when it has the size and layout already, into a new
// image otherwise; its own limit is in whole MiB, ours is exact.
bool prepareImage(QImage *image, QSize size, QImage::Format format, qint64 pixelLimit)
{
    const qint64 depth = QImage::toPixelFormat(format).bitsPerPixel();
    const qint64 bytesPerLine = paddedRowBytes(size.width(), depth);
    const qint64 qtLimit = std::max<qint64>(pixelLimit >> 20, 1) << 20;
    if (limitedBytes(size, format) > pixelLimit || bytesPerLine * size.height() > qtLimit)
        return false;
    if (image->size() != size || image->format() != format || image->bytesPerLine() != bytesPerLine)
        *image = QImage(size, format);
    return !image->isNull();
}

// Blue, green, red in the file as RGB32 has them in memory: an opaque alpha added. Past
// the shuffle, four bytes are read at a time where a fourth byte is there to read.
void bgrRow(const uchar *in, quint32 *out, size_t width)
{
    const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    size_t x = hasByteShuffle() ? shuffleRow(in, out, width, order) : 0;
    for (in += 3 * x; x + 1 < width; ++x, in += 3)
        out[x] = 0xff000000u | fourBytes(in);
    out[x] = 0xff000000u | quint32(in[2]) << 16 | quint32(in[1]) << 8 | in[0];
}

// Red, green, blue in the file: the order turned round.
void rgbRow(const uchar *in, quint32 *out, size_t width)
{
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    size_t x = hasByteShuffle() ? shuffleRow(in, out, width, order) : 0;
    for (in += 3 * x; x + 1 < width; ++x, in += 3)
        out[x] = 0xff000000u | qFromBigEndian<quint32>(in) >> 8;
    out[x] = 0xff000000u | quint32(in[0]) << 16 | quint32(in[1]) << 8 | in[2];
}

// Blue, green, red and a byte Qt reads as nothing.
void bgrxRow(const uchar *in, quint32 *out, size_t width)
{
    const __m128i opaque = _mm_set1_epi32(int(0xff000000u));
    size_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 4 * x));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + x), _mm_or_si128(pixels, opaque));
    }
    for (; x < width; ++x)
        out[x] = 0xff000000u | fourBytes(in + 4 * x);
}
