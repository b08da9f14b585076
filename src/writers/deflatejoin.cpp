/*
 * Compresses data in separate pieces, patches them so that they read as one raw deflate stream,
 * and sums the data for its trailer. The patch needs the bit positions of the last block's final
 * flag and of the stream's end, which can only be found by parsing from the start; the walker does
 * that. Its readers share one bit position, so each must take exactly the bits its field has, or
 * all that follows is misread. A piece reaches the sink only once it is patched.
 */
#include "writers/deflatejoin.h"

#include "memory/largememory.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

// Walks a deflate stream's blocks, decoding their symbols but making none of their
// output, to find where the last block starts and where the stream ends. It costs a
// small part of what decoding does on pictures that compress well: a long match is
// one symbol. Bits are read lowest first, one at a time, as the format defines them.
class DeflateWalker
{
public:
    DeflateWalker(const uchar *data, size_t size) : m_data(data), m_bits(size * 8) {}

    // False when the stream is not whole and well-formed.
    bool walk()
    {
        bool final = false;
        while (!final) {
            m_lastBlock = m_at;
            final = bits(1);
            const unsigned type = bits(2);
            // Type 3 is no block type, so it fails here just as a malformed block does.
            const bool walked = type == 0 ? skipStored() : type == 1 ? skipFixed() : type == 2 && skipDynamic();
            if (!walked || m_overrun)
                return false;
        }
        return true;
    }
    // Bit positions counted from the stream's first bit: the last block's final flag, and the bit
    // just past that block. They mean this only after walk returned true.
    size_t lastBlock() const { return m_lastBlock; }
    size_t end() const { return m_at; }

private:
    // A canonical Huffman code: how many codes each length has, and the symbols in
    // code order.
    struct Code
    {
        quint16 count[16] = {};
        quint16 symbol[288] = {};

        Code(const uchar *lengths, int n)
        {
            quint16 offsets[16] = {};
            for (int i = 0; i < n; ++i)
                ++count[lengths[i]];
            count[0] = 0;
            // Symbols are sorted by code length, then by value: offsets holds where each length
            // begins. Lengths 2, 1, 3, 3 for symbols 0 to 3 give the order 1, 0, 2, 3.
            for (int length = 1; length < 15; ++length)
                offsets[length + 1] = quint16(offsets[length] + count[length]);
            for (int i = 0; i < n; ++i)
                if (lengths[i] != 0)
                    symbol[offsets[lengths[i]]++] = quint16(i);
        }
    };

    // Past the end the missing bits read as 0 and m_overrun stays set, so callers can check after
    // several reads.
    unsigned bits(int n)
    {
        unsigned value = 0;
        for (int i = 0; i < n; ++i, ++m_at)
            if (m_at < m_bits)
                value |= unsigned(m_data[m_at / 8] >> (m_at % 8) & 1) << i;
            else
                m_overrun = true;
        return value;
    }

    // The next symbol of code; -1 when the bits form no code.
    int decode(const Code &code)
    {
        // first is the lowest code of the current length, index the place of its symbol. With code
        // lengths 2, 1, 3, 3, the bits 1, 1, 0 pass lengths 1 and 2, reach value 6 with first 6
        // and index 2, and give symbol 2.
        int value = 0, first = 0, index = 0;
        for (int length = 1; length < 16 && !m_overrun; ++length) {
            value |= int(bits(1));
            const int count = code.count[length];
            if (value - first < count)
                return code.symbol[index + value - first];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1;
    }

    bool skipStored()
    {
        m_at = (m_at + 7) / 8 * 8;
        const unsigned length = bits(16);
        if ((length ^ bits(16)) != 0xffff)
            return false;
        // The jump may land beyond the data without setting m_overrun, hence the comparison below.
        m_at += size_t(length) * 8;
        return m_at <= m_bits;
    }

    bool skipFixed()
    {
        static const auto codes = [] {
            uchar lengths[288 + 30];
            std::fill(lengths, lengths + 144, 8);
            std::fill(lengths + 144, lengths + 256, 9);
            std::fill(lengths + 256, lengths + 280, 7);
            std::fill(lengths + 280, lengths + 288, 8);
            std::fill(lengths + 288, lengths + 318, 5);
            return std::pair{Code(lengths, 288), Code(lengths + 288, 30)};
        }();
        return skipSymbols(codes.first, codes.second);
    }

    bool skipDynamic()
    {
        static const uchar order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int literals = int(bits(5)) + 257, distances = int(bits(5)) + 1, lengthCodes = int(bits(4)) + 4;
        // Holds the largest counts the header can state, 288 literals and 32 distances.
        uchar lengths[320] = {};
        for (int i = 0; i < lengthCodes; ++i)
            lengths[order[i]] = uchar(bits(3));
        // Code keeps its own tables, so lengths can be reused for the lengths decoded next.
        const Code lengthCode(lengths, 19);
        std::fill_n(lengths, 19, 0);
        for (int i = 0; i < literals + distances;) {
            const int symbol = decode(lengthCode);
            if (symbol < 0 || m_overrun)
                return false;
            if (symbol < 16) {
                lengths[i++] = uchar(symbol);
                continue;
            }
            // 16 repeats the previous length, 17 and 18 write zeros. A run may cross from the
            // literals into the distances, as both lie in one array, but not pass their total.
            const uchar repeated = symbol == 16 && i > 0 ? lengths[i - 1] : 0;
            const int times = symbol == 16 ? 3 + int(bits(2)) : symbol == 17 ? 3 + int(bits(3)) : 11 + int(bits(7));
            if ((symbol == 16 && i == 0) || i + times > literals + distances)
                return false;
            std::fill_n(lengths + i, times, repeated);
            i += times;
        }
        return skipSymbols(Code(lengths, literals), Code(lengths + literals, distances));
    }

    bool skipSymbols(const Code &literals, const Code &distances)
    {
        for (;;) {
            const int symbol = decode(literals);
            // The overrun test must come before the end-of-block test: in the fixed code 256 is
            // seven zero bits, which the zeros read past the end would form.
            if (symbol < 0 || symbol > 285 || m_overrun)
                return false;
            if (symbol == 256)
                return true;
            if (symbol < 256)
                continue;
            // For example, 265 has 1 extra bit and 284 has 5; below, distance 4 has 1 and distance
            // 29 has 13.
            bits(symbol < 265 || symbol == 285 ? 0 : (symbol - 261) / 4); // the length's extra bits
            const int distance = decode(distances);
            if (distance < 0 || distance > 29)
                return false;
            bits(distance < 4 ? 0 : distance / 2 - 1);
        }
    }

    const uchar *m_data;
    size_t m_bits;
    size_t m_at = 0;
    size_t m_lastBlock = 0;
    bool m_overrun = false;
};

} // namespace

std::array<uchar, 4> zlibTrailer(quint32 adler)
{
    return {uchar(adler >> 24), uchar(adler >> 16), uchar(adler >> 8), uchar(adler)};
}

std::optional<quint32> adler32Of(const uchar *data, size_t size, const StopFlag &stop)
{
    // 1 is the Adler-32 of no data; each round carries the sum on.
    quint32 adler = 1;
    for (size_t done = 0; done < size; done += deflatePieceSize) {
        if (stop)
            return std::nullopt;
        adler = quint32(libdeflate_adler32(adler, data + done, std::min(size - done, deflatePieceSize)));
    }
    return adler;
}

bool makeContinuable(uchar *stream, size_t &size)
{
    DeflateWalker walker(stream, size);
    if (!walker.walk())
        return false;
    const size_t flag = walker.lastBlock(), end = walker.end();
    // Nothing is written before this, so a failed walk leaves the stream as it was.
    stream[flag / 8] &= uchar(~(1u << (flag % 8)));
    // Three zero bits (not final, stored), zeros to the byte's end, then the length 0
    // and its complement: at most continuationRoom bytes past the stream's last one.
    stream[end / 8] &= uchar((1u << (end % 8)) - 1);
    // With end at bit 77, the three bits fit in byte 9 and the lengths start at byte 10: 4 bytes
    // more. With end at 78 they spill into byte 10, which is zeroed, and the lengths start at 11:
    // 5 more.
    const size_t aligned = (end + 3 + 7) / 8;
    std::fill(stream + (end + 7) / 8, stream + aligned, uchar(0));
    static const uchar lengths[4] = {0, 0, 0xff, 0xff};
    std::memcpy(stream + aligned, lengths, 4);
    size = aligned + 4;
    return true;
}

bool deflateInPieces(libdeflate_compressor *compressor, const uchar *data, size_t size, ByteSink &sink,
                     const StopFlag &stop)
{
    // The first piece is the largest, so one buffer serves them all.
    const size_t bound =
        libdeflate_deflate_compress_bound(compressor, std::min(size, deflatePieceSize)) + continuationRoom;
    LargeArray<uchar> stream = allocateLarge<uchar>(bound);
    if (!stream)
        return false;
    for (size_t done = 0; done < size; done += deflatePieceSize) {
        const size_t piece = std::min(size - done, deflatePieceSize);
        size_t n = libdeflate_deflate_compress(compressor, data + done, piece, stream.get(), bound);
        const bool final = done + piece == size;
        // makeContinuable must run before append, as it changes both the bytes and n. On failure
        // the sink keeps the pieces it already took.
        if (stop || n == 0 || (!final && !makeContinuable(stream.get(), n)) || !sink.append(stream.get(), n))
            return false;
    }
    return true;
}
