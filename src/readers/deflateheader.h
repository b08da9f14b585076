#pragma once
#include <QtGlobal>

// The header of a deflate block, judged by zlib's rules. ISA-L decodes a dynamic block
// whose Huffman codes are incomplete as long as its data uses no code left unassigned,
// where zlib (so libpng, so Qt) refuses the block at once; the PNG reader asks this
// before ISA-L reads each block.

// The bits of a deflate stream, least significant first, wherever they come from.
class DeflateBits
{
public:
    // The next count (at most 16) bits; false when the data ends first.
    bool take(int count, quint32 &value)
    {
        if (!fill(count))
            return false;
        value = quint32(m_bits & ((quint64(1) << count) - 1));
        drop(count);
        return true;
    }

    // At least count (at most 16) bits at hand, or all that are left; false for fewer.
    bool fill(int count)
    {
        uchar byte;
        while (m_count < count && nextByte(byte)) {
            m_bits |= quint64(byte) << m_count;
            m_count += 8;
        }
        return m_count >= count;
    }

    // The bits at hand, and how many there are.
    quint64 ahead() const { return m_bits; }
    int count() const { return m_count; }
    void drop(int count)
    {
        m_bits >>= count;
        m_count -= count;
    }

    // True when no bit is left.
    bool atEnd() { return !fill(1); }

protected:
    DeflateBits(quint64 bits, int count) : m_bits(bits), m_count(count) {}
    ~DeflateBits() = default;
    virtual bool nextByte(uchar &byte) = 0;

private:
    quint64 m_bits; // m_count bits not yet taken, in the low end
    int m_count;
};

struct BlockStart
{
    bool last = false; // the final flag
    int type = 0;      // 0 stored, 1 fixed codes, 2 dynamic codes
};

// Reads the block header at bits; true when zlib takes it (stored and fixed headers
// are left to the decoder).
bool zlibTakesBlockHeader(DeflateBits &bits, BlockStart &block);
