#include "support/oddstreams.h"

#include <QtEndian>
#include <zlib.h>

#include <array>
#include <vector>

namespace {

// Bits in deflate's order: values least significant bit first, Huffman codes most
// significant bit first.
class BitWriter
{
public:
    void value(quint32 bits, int count)
    {
        for (int i = 0; i < count; ++i)
            put(bits >> i & 1);
    }

    void code(quint32 bits, int length)
    {
        for (int i = length - 1; i >= 0; --i)
            put(bits >> i & 1);
    }

    // A stored block, not the last, from the next whole byte.
    void storedBlock(const QByteArray &data)
    {
        value(0, 3);
        m_used = 0;
        value(quint32(data.size()), 16);
        value(quint32(~data.size()) & 0xffff, 16);
        m_bytes += data;
    }

    QByteArray bytes() const { return m_bytes; }

private:
    void put(quint32 bit)
    {
        if (m_used == 0)
            m_bytes += '\0';
        m_bytes.back() = char(uchar(m_bytes.back()) | bit << m_used);
        m_used = (m_used + 1) % 8;
    }

    QByteArray m_bytes;
    int m_used = 0; // bits of the last byte written
};

// A final dynamic block: its codes by their lengths, and the data as symbols (lengths
// and distances without extra bits).
struct DynamicBlock
{
    std::vector<int> literalLengths, distanceLengths;
    std::array<int, 19> codeLengthLengths{};
    std::vector<int> symbols; // each length symbol followed by its distance symbol
};

std::vector<quint32> canonicalCodes(const std::vector<int> &lengths)
{
    std::array<quint32, 17> count{}, next{};
    for (int length : lengths)
        ++count[size_t(length)];
    count[0] = 0;
    for (size_t length = 1; length <= 16; ++length)
        next[length] = (next[length - 1] + count[length - 1]) << 1;
    std::vector<quint32> codes(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        if (lengths[i])
            codes[i] = next[size_t(lengths[i])]++;
    return codes;
}

// The code lengths as code-length symbols: runs of 11 zeros or more as symbol 18.
std::vector<std::pair<int, int>> lengthSymbols(const std::vector<int> &lengths)
{
    std::vector<std::pair<int, int>> symbols; // symbol, extra bits' value
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 0;
        while (i + run < lengths.size() && lengths[i + run] == 0 && run < 138)
            ++run;
        if (run >= 11) {
            symbols.emplace_back(18, int(run - 11));
            i += run;
        } else {
            symbols.emplace_back(lengths[i++], 0);
        }
    }
    return symbols;
}

void writeBlock(BitWriter &out, const DynamicBlock &block)
{
    static constexpr std::array<int, 19> order = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    out.value(1, 1);
    out.value(2, 2);
    out.value(quint32(block.literalLengths.size() - 257), 5);
    out.value(quint32(block.distanceLengths.size() - 1), 5);
    out.value(19 - 4, 4);
    for (int symbol : order)
        out.value(quint32(block.codeLengthLengths[size_t(symbol)]), 3);
    const std::vector<int> lengthCode(block.codeLengthLengths.begin(), block.codeLengthLengths.end());
    const std::vector<quint32> lengthCodes = canonicalCodes(lengthCode);
    std::vector<int> lengths = block.literalLengths;
    lengths.insert(lengths.end(), block.distanceLengths.begin(), block.distanceLengths.end());
    for (const auto &[symbol, extra] : lengthSymbols(lengths)) {
        out.code(lengthCodes[size_t(symbol)], lengthCode[size_t(symbol)]);
        if (symbol == 18)
            out.value(quint32(extra), 7);
    }
    const std::vector<quint32> literals = canonicalCodes(block.literalLengths);
    const std::vector<quint32> distances = canonicalCodes(block.distanceLengths);
    for (size_t i = 0; i < block.symbols.size(); ++i) {
        const size_t symbol = size_t(block.symbols[i]);
        out.code(literals[symbol], block.literalLengths[symbol]);
        if (symbol > 256) {
            const size_t distance = size_t(block.symbols[++i]);
            out.code(distances[distance], block.distanceLengths[distance]);
        }
    }
}

QByteArray chunk(const char *type, const QByteArray &body)
{
    QByteArray bytes(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), bytes.data());
    const QByteArray typed = QByteArray(type, 4) + body;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))),
                          crc.data());
    return bytes + typed + crc;
}

// A one-row 8-bit grey PNG of the rows (filter type byte and pixels), deflated as the
// block says, after a stored block of the first storedFirst bytes.
QByteArray greyPng(const QByteArray &rows, const DynamicBlock &block, int storedFirst = 0)
{
    BitWriter deflate;
    if (storedFirst)
        deflate.storedBlock(rows.left(storedFirst));
    writeBlock(deflate, block);
    QByteArray adler(4, '\0');
    qToBigEndian<quint32>(quint32(adler32(1, reinterpret_cast<const Bytef *>(rows.constData()), uInt(rows.size()))),
                          adler.data());
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(rows.size() - 1), header.data());
    qToBigEndian<quint32>(1, header.data() + 4);
    header[8] = 8;
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header)
           + chunk("IDAT", QByteArray("\x78\x01", 2) + deflate.bytes() + adler) + chunk("IEND", {});
}

// Code lengths: length for each listed symbol, 0 for the others.
std::vector<int> lengthsOf(size_t symbols, std::initializer_list<std::pair<int, int>> given)
{
    std::vector<int> lengths(symbols, 0);
    for (const auto &[symbol, length] : given)
        lengths[size_t(symbol)] = length;
    return lengths;
}

std::array<int, 19> codeLengthCode(std::initializer_list<std::pair<int, int>> given)
{
    std::array<int, 19> lengths{};
    for (const auto &[symbol, length] : given)
        lengths[size_t(symbol)] = length;
    return lengths;
}

} // namespace

QList<OddPng> oddDeflatePngs()
{
    // One pixel of 0x80: a literal 0 (the filter type), 0x80, the end of the block, on
    // three codes of 2 bits, which leave one unassigned.
    const QByteArray pixel("\0\x80", 2);
    DynamicBlock threeOfFour{lengthsOf(257, {{0, 2}, {0x80, 2}, {256, 2}}), {0},
                             codeLengthCode({{0, 2}, {2, 2}, {18, 1}}), {0, 0x80, 256}};
    // Four pixels of 0x80: the last three a copy at distance 1, whose code is alone.
    const QByteArray pixels("\0\x80\x80\x80\x80", 5);
    const auto copying = [](int distanceLength, std::array<int, 19> lengthCode) {
        return DynamicBlock{lengthsOf(258, {{0, 2}, {0x80, 2}, {256, 2}, {257, 2}}), {distanceLength}, lengthCode,
                            {0, 0x80, 257, 0, 256}};
    };
    // Complete codes but for the code-length code, three codes of 2 bits.
    DynamicBlock lengthCodeShort{lengthsOf(257, {{0, 1}, {0x80, 2}, {256, 2}}), {1},
                                 codeLengthCode({{1, 2}, {2, 2}, {18, 2}}), {0, 0x80, 256}};
    DynamicBlock afterStored = threeOfFour;
    afterStored.symbols = {0x80, 256};
    return {
        {"literal/length code incomplete", greyPng(pixel, threeOfFour), false},
        {"literal/length code incomplete, after a stored block", greyPng(pixel, afterStored, 1), false},
        {"distance code incomplete, one code of 2 bits", greyPng(pixels, copying(2, codeLengthCode({{2, 1}, {18, 1}}))),
         false},
        {"code-length code incomplete", greyPng(pixel, lengthCodeShort), false},
        {"distance code of one code of 1 bit", greyPng(pixels, copying(1, codeLengthCode({{1, 2}, {2, 1}, {18, 2}}))),
         true},
    };
}
