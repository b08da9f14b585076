#pragma once
#include <QtGlobal>

#include <algorithm>
#include <functional>

// Told by a reader as it decodes: the image's first rows are final, and the reader
// will neither write nor read them again. Nor has it touched the memory past them yet:
// the helper may move memory there for the rows to come. The count only grows, but for
// a last 0 when the reader gave up and another decodes the file afresh.
using RowsDone = std::function<void(int rows)>;

// How many rows a reader decodes between two tellings, for rows of bytesPerLine bytes:
// about a quarter of a megabyte, so that telling costs nothing beside the decoding.
inline int rowsPerTelling(qint64 bytesPerLine)
{
    constexpr qint64 bytesPerTelling = qint64(1) << 18;
    return int(std::max<qint64>(1, bytesPerTelling / std::max<qint64>(bytesPerLine, 1)));
}

// Tells rowsDone of rows, every rowsPerTelling of them and at the last.
class RowsTeller
{
public:
    RowsTeller(const RowsDone &rowsDone, qint64 bytesPerLine, int height)
        : m_rowsDone(rowsDone), m_every(rowsPerTelling(bytesPerLine)), m_height(height)
    {
    }
    void done(int rows)
    {
        if (m_rowsDone && (rows >= m_told + m_every || (rows == m_height && rows > m_told)))
            m_rowsDone(m_told = rows);
    }

private:
    const RowsDone &m_rowsDone;
    int m_every;
    int m_height;
    int m_told = 0;
};
