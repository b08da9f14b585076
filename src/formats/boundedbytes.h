#pragma once
#include "work/failure.h"
#include "work/progress.h"

#include <QByteArray>
#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <optional>

// The big-endian number four letters make, as PNG's chunk types and ICNS's element
// types are written.
constexpr quint32 fourCharCode(const char (&name)[5])
{
    return quint32(uchar(name[0])) << 24 | quint32(uchar(name[1])) << 16 | quint32(uchar(name[2])) << 8
           | quint32(uchar(name[3]));
}

// Bounds-checked reads of a file's bytes and of its little- and big-endian fields;
// nullopt past the end. Walks tell it where they pass, so that it looks at the open's
// stop flag every few MiB.
class BoundedBytes
{
public:
    explicit BoundedBytes(const QByteArray &bytes, const StopFlag &stop = neverStopped)
        : m_data(bytes.constData()), m_size(quint64(bytes.size())), m_stop(stop)
    {
    }
    quint64 size() const { return m_size; }
    bool has(quint64 offset, quint64 length) const { return offset <= m_size && length <= m_size - offset; }
    // Whether count blocks of blockSize bytes fit in the bytes after offset.
    bool fits(quint64 offset, quint64 blockSize, quint64 count) const
    {
        return has(offset, 0) && (blockSize == 0 || count <= (m_size - offset) / blockSize);
    }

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
    // A field in the byte order the file declares for itself (TIFF's).
    template<typename T>
    std::optional<T> inOrder(quint64 offset, bool bigEndian) const
    {
        return bigEndian ? big<T>(offset) : little<T>(offset);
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
