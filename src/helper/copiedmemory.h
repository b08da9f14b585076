#pragma once
#include <QImage>
#include <cstdint>

// The memory of the declared pixels that the editor has copied: it takes the rows to
// come or goes back to the system, so that the two processes together hold the pixels
// little more than once.
class CopiedMemory
{
public:
    void expect(const QImage &image);
    // Whether image is the declared one, in the memory expected.
    bool holds(const QImage &image) const;
    // The first copied bytes are not needed any more; the reader has written the first
    // written ones.
    void release(qint64 copied, qint64 written);

private:
    bool moveAhead(uintptr_t from, qint64 written);

    uintptr_t m_start = 0, m_end = 0, m_released = 0, m_movedTo = 0;
    bool m_moveAhead = false;
};
