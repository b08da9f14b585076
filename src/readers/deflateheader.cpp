/*
 * Reads one deflate block header from the caller's bits and checks the code lengths it declares. A
 * dynamic header gives three counts, then the lengths of a small code; once these pass the
 * completeness test, a lookup table built from them decodes the literal/length and distance
 * lengths as one run. That run is then split and each part tested. The bits read are gone from the
 * source even on refusal; on success it stands just behind the header.
 */
#include "readers/deflateheader.h"

#include <array>

namespace {

constexpr int longestCode = 15, longestLengthCode = 7;
constexpr int literalLengthSymbols = 286, distanceSymbols = 30, lengthCodeSymbols = 19;

enum class CodeKind { LengthCode, LiteralLength, Distance };

// zlib's test of a set of code lengths (inflate_table): never oversubscribed, and
// complete, but that a literal/length or distance code may hold one code of length 1,
// and a distance code none at all.
bool zlibTakesLengths(const quint8 *lengths, int symbols, CodeKind kind)
{
    std::array<int, longestCode + 1> count{};
    for (int i = 0; i < symbols; ++i)
        ++count[lengths[i]];
    // Index 0 counts the symbols without a code, so longest 0 means that no symbol has one.
    int longest = longestCode;
    while (longest > 0 && count[longest] == 0)
        --longest;
    if (longest == 0)
        return kind == CodeKind::Distance;
    // Codes still free at each length: every step doubles them and takes off those used. Lengths
    // 1, 2, 2 give 1, then 0: complete. Three codes of length 1 give 2 - 3 = -1: oversubscribed. A
    // single code of length 1 leaves 1, which keeps doubling, hence the exception by longest
    // below.
    int left = 1;
    for (int length = 1; length <= longestCode; ++length) {
        left = 2 * left - count[length];
        if (left < 0)
            return false;
    }
    return left == 0 || (kind != CodeKind::LengthCode && longest == 1);
}

// The code-length code, looked up 7 bits at a time (its longest code).
class LengthCode
{
public:
    // The lengths must have passed zlibTakesLengths, so that the codes fit their lengths and fill
    // the table.
    explicit LengthCode(const quint8 *lengths)
    {
        std::array<int, longestLengthCode + 1> count{};
        for (int i = 0; i < lengthCodeSymbols; ++i)
            ++count[lengths[i]];
        // Symbols without a code must not shift the first code of length 1.
        count[0] = 0;
        std::array<int, longestLengthCode + 1> next{};
        // The first code of each length follows from the shorter ones: with one code of length 1
        // and two of length 2, next[2] is (0 + 1) << 1 = 2, giving the codes 0, 10 and 11.
        for (int length = 1; length <= longestLengthCode; ++length)
            next[length] = (next[length - 1] + count[length - 1]) << 1;
        for (int i = 0; i < lengthCodeSymbols; ++i)
            if (lengths[i])
                enter(i, lengths[i], next[lengths[i]]++);
    }

    bool decode(DeflateBits &bits, int &symbol) const
    {
        // The result is ignored because fewer than 7 bits may be left near the end of the data; a
        // shorter code can still match, and the check against count() refuses one that needs more.
        bits.fill(longestLengthCode);
        const Entry entry = m_table[bits.ahead() & (m_table.size() - 1)];
        if (entry.length == 0 || entry.length > bits.count())
            return false;
        bits.drop(entry.length);
        symbol = entry.symbol;
        return true;
    }

private:
    struct Entry
    {
        quint8 symbol = 0, length = 0; // length 0: no code
    };

    // The symbol under every index whose low bits are its code, read first bit first.
    void enter(int symbol, int length, int code)
    {
        // Codes come highest bit first, but the first bit read is the lowest of the index. Code
        // 110 of length 3 becomes 011, so it fills indexes 3, 11, 19 and so on up to 123.
        int reversed = 0;
        for (int i = 0; i < length; ++i)
            reversed |= (code >> i & 1) << (length - 1 - i);
        for (size_t index = size_t(reversed); index < m_table.size(); index += size_t(1) << length)
            m_table[index] = Entry{quint8(symbol), quint8(length)};
    }

    std::array<Entry, 1 << longestLengthCode> m_table{};
};

// The run of literal/length then distance code lengths, as zlib reads it.
bool readLengths(DeflateBits &bits, const LengthCode &code, quint8 *lengths, int total)
{
    static constexpr std::array<std::array<int, 3>, 3> repeats = {{{2, 3, -1}, {3, 3, 0}, {7, 11, 0}}}; // bits, least, length
    for (int have = 0; have < total;) {
        int symbol;
        if (!code.decode(bits, symbol))
            return false;
        if (symbol < 16) {
            lengths[have++] = quint8(symbol);
            continue;
        }
        const auto [extraBits, least, repeated] = repeats[size_t(symbol - 16)];
        quint32 extra;
        // Repeating the previous length needs one before it, and a run past total is refused
        // before anything is written. A run may cross from the literal/length lengths into the
        // distance lengths.
        if ((repeated < 0 && have == 0) || !bits.take(extraBits, extra) || have + least + int(extra) > total)
            return false;
        const quint8 length = repeated < 0 ? lengths[have - 1] : 0;
        for (int i = 0; i < least + int(extra); ++i)
            lengths[have++] = length;
    }
    return true;
}

bool zlibTakesDynamicHeader(DeflateBits &bits)
{
    static constexpr std::array<int, lengthCodeSymbols> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                 11, 4,  12, 3, 13, 2, 14, 1, 15};
    quint32 literals, distances, lengthCodes;
    if (!bits.take(5, literals) || !bits.take(5, distances) || !bits.take(4, lengthCodes))
        return false;
    literals += 257, distances += 1, lengthCodes += 4;
    // Five bits can declare up to 288 and 32 symbols, more than the lengths array below is sized
    // for. The code-length count needs no check: 15 + 4 is exactly 19.
    if (literals > literalLengthSymbols || distances > distanceSymbols)
        return false;
    std::array<quint8, lengthCodeSymbols> codeLengths{};
    for (quint32 i = 0; i < lengthCodes; ++i) {
        quint32 length;
        if (!bits.take(3, length))
            return false;
        // Lengths the header leaves out stay 0, meaning no code.
        codeLengths[size_t(order[i])] = quint8(length);
    }
    if (!zlibTakesLengths(codeLengths.data(), lengthCodeSymbols, CodeKind::LengthCode))
        return false;
    std::array<quint8, literalLengthSymbols + distanceSymbols> lengths{};
    if (!readLengths(bits, LengthCode(codeLengths.data()), lengths.data(), int(literals + distances)))
        return false;
    // Index 256 always lies in the literal/length part, as literals is at least 257.
    return lengths[256] != 0 // the end of the block must have a code
           && zlibTakesLengths(lengths.data(), int(literals), CodeKind::LiteralLength)
           && zlibTakesLengths(lengths.data() + literals, int(distances), CodeKind::Distance);
}

} // namespace

bool zlibTakesBlockHeader(DeflateBits &bits, BlockStart &block)
{
    quint32 final, type;
    if (!bits.take(1, final) || !bits.take(2, type))
        return false;
    // Set before the dynamic part is judged, so block is filled in even when that part is refused.
    block.last = final != 0;
    block.type = int(type);
    return type != 2 || zlibTakesDynamicHeader(bits);
}
