#include "writers/pngwriter.h"

#include "formats/pngfacts.h"
#include "memory/largememory.h"
#include "writers/deflatejoin.h"

#include <QIODevice>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Measured on a 6000 x 4000 drawing (bench/bench_codecs.cpp): level 8 is smaller than
// 6 and 9 there, and near-optimal parsing (10 to 12) takes longer than zlib's best.
constexpr int lazyLevel = 8;

// Chunks of the stream; larger ones would only save 12 bytes each.
constexpr size_t idatSize = size_t(1) << 18;

// How much of the data zlib works through between looks at stop.
constexpr size_t stopCheckEvery = deflatePieceSize;

using Buffer = LargeArray<uchar>;

Buffer allocate(size_t size)
{
    return allocateLarge<uchar>(size);
}

void put32(uchar *at, quint32 value)
{
    at[0] = uchar(value >> 24);
    at[1] = uchar(value >> 16);
    at[2] = uchar(value >> 8);
    at[3] = uchar(value);
}

bool writeAll(QIODevice &out, const void *data, size_t size)
{
    return out.write(static_cast<const char *>(data), qint64(size)) == qint64(size);
}

bool writeChunk(QIODevice &out, const char type[4], const uchar *data, size_t size)
{
    uchar head[8];
    put32(head, quint32(size));
    std::memcpy(head + 4, type, 4);
    quint32 crc = quint32(libdeflate_crc32(0, type, 4));
    if (size > 0) // libdeflate takes no data as a call to start over
        crc = quint32(libdeflate_crc32(crc, data, size));
    uchar tail[4];
    put32(tail, crc);
    return writeAll(out, head, 8) && (size == 0 || writeAll(out, data, size)) && writeAll(out, tail, 4);
}

// Cuts the zlib stream into IDAT chunks as it comes.
class IdatWriter final : public ByteSink
{
public:
    explicit IdatWriter(QIODevice &out) : m_out(out), m_buffer(allocate(idatSize)) {}

    bool append(const uchar *data, size_t size) override
    {
        while (size > 0 && m_ok) {
            const size_t n = std::min(size, idatSize - m_used);
            std::memcpy(m_buffer.get() + m_used, data, n);
            m_used += n;
            data += n;
            size -= n;
            if (m_used == idatSize)
                flush();
        }
        return m_ok;
    }

    bool flush()
    {
        if (m_ok && m_used > 0)
            m_ok = writeChunk(m_out, "IDAT", m_buffer.get(), m_used);
        m_used = 0;
        return m_ok;
    }

    bool ok() const { return m_ok && m_buffer; }

private:
    QIODevice &m_out;
    Buffer m_buffer;
    size_t m_used = 0;
    bool m_ok = true;
};

// ---------------------------------------------------------------------------------
// Filtering. Rows are RGB at 3 bytes a pixel; cur and prev point 3 bytes into rows
// whose first 3 bytes are zero, standing for the missing left neighbours. prev is all
// zero for the first row.

inline uchar filtered(int type, const uchar *cur, const uchar *prev, size_t i)
{
    // The left neighbours from the rows' starts: i - 3 would wrap for the first pixel.
    const uchar *curLeft = cur - 3, *prevLeft = prev - 3;
    switch (type) {
    case 0: return cur[i];
    case 1: return uchar(cur[i] - curLeft[i]);
    case 2: return uchar(cur[i] - prev[i]);
    case 3: return uchar(cur[i] - ((curLeft[i] + prev[i]) >> 1));
    default: return uchar(cur[i] - paeth(curLeft[i], prev[i], prevLeft[i]));
    }
}

// A filtered byte taken as signed, its absolute value: libpng's estimate of how well
// a row compresses.
inline unsigned magnitude(uchar v)
{
    return v < 128 ? v : 256u - v;
}

#if defined(__SSE2__)
inline __m128i paeth8(__m128i a, __m128i b, __m128i c)
{
    const __m128i zero = _mm_setzero_si128();
    auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
    const __m128i bc = _mm_sub_epi16(b, c), ac = _mm_sub_epi16(a, c);
    const __m128i pa = abs16(bc), pb = abs16(ac), pc = abs16(_mm_add_epi16(bc, ac));
    const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
    const __m128i notB = _mm_cmpgt_epi16(pb, pc);
    const __m128i bOrC = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
    return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bOrC));
}

// Filter type T of the 16 bytes at i.
template<int T>
inline __m128i filter16(const uchar *cur, const uchar *prev, size_t i)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i));
    if constexpr (T == 0)
        return x;
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(cur + i - 3));
    if constexpr (T == 1)
        return _mm_sub_epi8(x, a);
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i));
    if constexpr (T == 2)
        return _mm_sub_epi8(x, b);
    if constexpr (T == 3) {
        // floor((a + b) / 2): the rounded-up average less the half it rounded up
        const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
        return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
    }
    const __m128i zero = _mm_setzero_si128();
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(prev + i - 3));
    const __m128i low = paeth8(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
    const __m128i high = paeth8(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
    return _mm_sub_epi8(x, _mm_packus_epi16(low, high));
}

inline __m128i magnitudeSum(__m128i v)
{
    const __m128i negated = _mm_sub_epi8(_mm_setzero_si128(), v);
    return _mm_sad_epu8(_mm_min_epu8(v, negated), _mm_setzero_si128());
}
#endif

// The filter type with the smallest sum of magnitudes, the first of equals.
int chooseFilter(const uchar *cur, const uchar *prev, size_t n)
{
    quint64 costs[5] = {};
    size_t i = 0;
#if defined(__SSE2__)
    __m128i sums[5];
    for (__m128i &s : sums)
        s = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        sums[0] = _mm_add_epi64(sums[0], magnitudeSum(filter16<0>(cur, prev, i)));
        sums[1] = _mm_add_epi64(sums[1], magnitudeSum(filter16<1>(cur, prev, i)));
        sums[2] = _mm_add_epi64(sums[2], magnitudeSum(filter16<2>(cur, prev, i)));
        sums[3] = _mm_add_epi64(sums[3], magnitudeSum(filter16<3>(cur, prev, i)));
        sums[4] = _mm_add_epi64(sums[4], magnitudeSum(filter16<4>(cur, prev, i)));
    }
    for (int t = 0; t < 5; ++t) {
        quint64 halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(halves), sums[t]);
        costs[t] = halves[0] + halves[1];
    }
#endif
    for (; i < n; ++i)
        for (int t = 0; t < 5; ++t)
            costs[t] += magnitude(filtered(t, cur, prev, i));
    return int(std::min_element(costs, costs + 5) - costs);
}

template<int T>
void filterRow(const uchar *cur, const uchar *prev, size_t n, uchar *out)
{
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i), filter16<T>(cur, prev, i));
#endif
    for (; i < n; ++i)
        out[i] = filtered(T, cur, prev, i);
}

void filterRow(int type, const uchar *cur, const uchar *prev, size_t n, uchar *out)
{
    switch (type) {
    case 0: filterRow<0>(cur, prev, n, out); break;
    case 1: filterRow<1>(cur, prev, n, out); break;
    case 2: filterRow<2>(cur, prev, n, out); break;
    case 3: filterRow<3>(cur, prev, n, out); break;
    default: filterRow<4>(cur, prev, n, out); break;
    }
}

// All rows, each led by its filter type: the input of the zlib stream. Null when
// memory runs out or stop is set.
Buffer filterImage(const QImage &image, size_t stride, const StopFlag &stop)
{
    const size_t w = size_t(image.width()), h = size_t(image.height()), n = 3 * w;
    Buffer result = allocate(stride * h);
    Buffer rows = allocate(2 * (n + 3));
    if (!result || !rows)
        return nullptr;
    std::memset(rows.get(), 0, 2 * (n + 3));
    for (size_t y = 0; y < h; ++y) {
        if (stop)
            return nullptr;
        uchar *cur = rows.get() + (y & 1) * (n + 3) + 3;
        const uchar *prev = rows.get() + ((y & 1) ^ 1) * (n + 3) + 3;
        const QRgb *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(int(y)));
        for (size_t x = 0; x < w; ++x) {
            cur[3 * x] = uchar(pixels[x] >> 16);
            cur[3 * x + 1] = uchar(pixels[x] >> 8);
            cur[3 * x + 2] = uchar(pixels[x]);
        }
        const int type = chooseFilter(cur, prev, n);
        uchar *target = result.get() + y * stride;
        target[0] = uchar(type);
        filterRow(type, cur, prev, n, target + 1);
    }
    return result;
}

// ---------------------------------------------------------------------------------
// Compression

// A zlib deflate stream without header or trailer, reused from one input to the next.
class ZlibStream
{
public:
    ZlibStream(int memLevel, int strategy)
    {
        m_ready = deflateInit2(&m_z, 9, Z_DEFLATED, -15, memLevel, strategy) == Z_OK;
    }
    ~ZlibStream()
    {
        if (m_ready)
            deflateEnd(&m_z);
    }
    ZlibStream(const ZlibStream &) = delete;
    ZlibStream &operator=(const ZlibStream &) = delete;

    bool ready() const { return m_ready; }

    // Compresses data as one stream, handing the output to sink in pieces of at most
    // scratchSize bytes. False when stopped.
    template<typename Sink>
    bool compress(const uchar *data, size_t size, uchar *scratch, size_t scratchSize, Sink &&sink,
                  const StopFlag &stop)
    {
        if (deflateReset(&m_z) != Z_OK)
            return false;
        for (;;) {
            if (stop)
                return false;
            if (m_z.avail_in == 0 && size > 0) {
                // In slices: zlib counts in 32 bits, and stop is looked at between them.
                const size_t slice = std::min(size, stopCheckEvery);
                m_z.next_in = const_cast<uchar *>(data);
                m_z.avail_in = uInt(slice);
                data += slice;
                size -= slice;
            }
            m_z.next_out = scratch;
            m_z.avail_out = uInt(scratchSize);
            const int status = deflate(&m_z, size == 0 ? Z_FINISH : Z_NO_FLUSH);
            if (status == Z_STREAM_ERROR || !sink(scratch, scratchSize - m_z.avail_out))
                return false;
            if (status == Z_STREAM_END)
                return true;
        }
    }

private:
    z_stream m_z{};
    bool m_ready = false;
};

// Small photos: libdeflate's near-optimal parsing. On noise zlib's full search walks
// long hash chains for little; this level comes out some 4 % smaller than it (and than
// Qt's writer at its best) in a third of the time. libdeflate's faster levels would
// come out a few percent larger than Qt's on pictures that were JPEGs.
constexpr int photoLevel = 10;
// Large photos: too slow there for the near-optimal parsing or the lazy matching.
// On photos that were JPEGs this level is about as quick as zlib's run-length
// matching and some 20 % smaller; on plain noise run-length matching does better.
constexpr int quickPhotoLevel = 4;

// The ways the stream can be compressed.
struct Compressors
{
    // libdeflate's lazy matching: drawings, in a fraction of zlib's time.
    libdeflate_compressor *lazy = libdeflate_alloc_compressor(lazyLevel);
    // libdeflate's quickest level: only to tell noise from flat colours on a sample.
    libdeflate_compressor *quick = libdeflate_alloc_compressor(1);
    // A quick level for large photos.
    libdeflate_compressor *quickPhoto = libdeflate_alloc_compressor(quickPhotoLevel);
    // zlib with only distance-one matches and blocks of up to 32768 symbols: photos,
    // whose noise longer matches only make larger.
    ZlibStream runs{9, Z_RLE};
    // zlib's full search as libpng does it: small drawings; too slow on large ones.
    ZlibStream full{8, Z_FILTERED};

    ~Compressors()
    {
        libdeflate_free_compressor(lazy);
        libdeflate_free_compressor(quick);
        libdeflate_free_compressor(quickPhoto);
    }
    bool ready() const { return lazy && quick && quickPhoto && runs.ready() && full.ready(); }
};

enum class Method { Lazy, Runs, Full, Photo, QuickPhoto };

// Up to this much filtered data the stream is made at the ways' best: zlib's full
// search (drawings) or libdeflate's near-optimal parsing (photos).
constexpr size_t smallData = size_t(1) << 20;

// Whether the data is noise rather than flat colours: a photo. libdeflate's quickest
// level on 4 slices of 16 KiB spread over the data, a drawing's rows shrink to a few
// percent there, a photo's to a quarter or more. Costs well under a millisecond.
bool looksNoisy(const uchar *data, size_t size, Compressors &compressors)
{
    const size_t slice = std::min<size_t>(size, size_t(1) << 14);
    const size_t count = 4;
    const size_t scratchSize = libdeflate_deflate_compress_bound(compressors.quick, slice);
    Buffer scratch = allocate(scratchSize);
    if (!scratch)
        return false;
    size_t sampled = 0, compressed = 0;
    for (size_t k = 0; k < count; ++k) {
        const uchar *p = data + (size - slice) / (count - 1) * k;
        sampled += slice;
        compressed += libdeflate_deflate_compress(compressors.quick, p, slice, scratch.get(), scratchSize);
    }
    return compressed * 16 > sampled;
}

// Which way makes the stream: on small data zlib's full search for drawings and
// near-optimal parsing for photos; on large data runs or libdeflate (the quick level
// on photos, lazy on drawings), whichever is smaller on up to 16 pieces of 256 KiB
// spread over the data. zlib's full search is left out there, too slow for what it gains.
Method chooseMethod(const uchar *data, size_t size, Compressors &compressors)
{
    const bool noisy = looksNoisy(data, size, compressors);
    if (size <= smallData)
        return noisy ? Method::Photo : Method::Full;
    const size_t piece = size_t(1) << 18;
    // A quarter of the data at most, in up to 16 pieces.
    const size_t count = std::clamp<size_t>(size / (4 * piece), 1, 16);
    libdeflate_compressor *deflater = noisy ? compressors.quickPhoto : compressors.lazy;
    const Method deflaterMethod = noisy ? Method::QuickPhoto : Method::Lazy;
    const size_t scratchSize = libdeflate_deflate_compress_bound(deflater, piece);
    Buffer scratch = allocate(scratchSize);
    if (!scratch)
        return deflaterMethod;
    quint64 deflated = 0, runs = 0;
    auto counter = [](quint64 &total) {
        return [&total](const uchar *, size_t produced) {
            total += produced;
            return true;
        };
    };
    for (size_t k = 0; k < count; ++k) {
        const uchar *p = data + (size - piece) / std::max<size_t>(count - 1, 1) * k;
        deflated += libdeflate_deflate_compress(deflater, p, piece, scratch.get(), scratchSize);
        compressors.runs.compress(p, piece, scratch.get(), scratchSize, counter(runs), neverStopped);
    }
    return runs < deflated ? Method::Runs : deflaterMethod;
}

// The zlib stream of data (deflatejoin.h), made in the way chooseMethod finds best.
bool writeStream(const uchar *data, size_t size, IdatWriter &idat, const StopFlag &stop)
{
    Compressors compressors;
    const std::optional<quint32> adler = adler32Of(data, size, stop);
    if (!compressors.ready() || !adler)
        return false;

    const std::array<uchar, 4> trailer = zlibTrailer(*adler);
    if (!idat.append(zlibHeader, 2))
        return false;

    const Method method = chooseMethod(data, size, compressors);
    if (method == Method::Photo) {
        // Allocated only here: near-optimal parsing holds a few MiB of its own.
        const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> photo(
            libdeflate_alloc_compressor(photoLevel), libdeflate_free_compressor);
        if (!photo || !deflateInPieces(photo.get(), data, size, idat, stop))
            return false;
    } else if (method == Method::Lazy || method == Method::QuickPhoto) {
        if (!deflateInPieces(method == Method::Lazy ? compressors.lazy : compressors.quickPhoto, data, size, idat,
                             stop))
            return false;
    } else {
        Buffer scratch = allocate(idatSize);
        ZlibStream &zlib = method == Method::Runs ? compressors.runs : compressors.full;
        if (!scratch
            || !zlib.compress(data, size, scratch.get(), idatSize,
                              [&](const uchar *p, size_t n) { return idat.append(p, n); }, stop))
            return false;
    }
    return idat.append(trailer.data(), 4) && idat.flush();
}

} // namespace

bool writePng(const QImage &source, QIODevice &out, int dotsPerMeter, const StopFlag &stop)
{
    if (source.isNull())
        return false;
    const QImage image = source.format() == QImage::Format_RGB32 ? source
                                                                  : source.convertToFormat(QImage::Format_RGB32);
    const size_t w = size_t(image.width()), h = size_t(image.height());
    const size_t stride = 3 * w + 1;
    const Buffer filtered = filterImage(image, stride, stop);
    if (!filtered)
        return false;

    uchar header[13];
    put32(header, quint32(w));
    put32(header + 4, quint32(h));
    header[8] = 8;  // bits a sample
    header[9] = 2;  // RGB
    header[10] = 0; // deflate
    header[11] = 0; // filtered row by row
    header[12] = 0; // not interlaced
    if (!writeAll(out, pngSignature.data(), pngSignature.size()) || !writeChunk(out, "IHDR", header, 13))
        return false;
    if (dotsPerMeter > 0) {
        uchar resolution[9];
        put32(resolution, quint32(dotsPerMeter));
        put32(resolution + 4, quint32(dotsPerMeter));
        resolution[8] = 1; // dots per metre
        if (!writeChunk(out, "pHYs", resolution, 9))
            return false;
    }
    IdatWriter idat(out);
    return idat.ok() && writeStream(filtered.get(), stride * h, idat, stop) && writeChunk(out, "IEND", nullptr, 0);
}
