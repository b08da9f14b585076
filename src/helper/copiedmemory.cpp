#include "copiedmemory.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr uintptr_t hugePage = uintptr_t(2) << 20;

uintptr_t page()
{
    static const uintptr_t size = uintptr_t(sysconf(_SC_PAGESIZE));
    return size;
}

uintptr_t roundedUp(uintptr_t address)
{
    return (address + page() - 1) / page() * page();
}

// Every byte of each row is the reader's to write, none left over from before.
bool rowsUnpadded(const QImage &image)
{
    return qint64(image.width()) * image.depth() == qint64(image.bytesPerLine()) * 8;
}

} // namespace

void CopiedMemory::expect(const QImage &image)
{
    m_start = reinterpret_cast<uintptr_t>(image.constBits());
    m_end = m_start + uintptr_t(image.sizeInBytes());
    m_released = roundedUp(m_start);
    m_moveAhead = m_start % hugePage == 0 && rowsUnpadded(image);
    m_movedTo = 0;
}

bool CopiedMemory::holds(const QImage &image) const
{
    return m_start && reinterpret_cast<uintptr_t>(image.constBits()) == m_start;
}

// Whole huge pages are moved to where the reader writes next, as they are: faulting in
// new memory there would cost the system more than the decoding on some machines, and
// the reader overwrites every byte before telling. The rest goes back to the system.
void CopiedMemory::release(qint64 copied, qint64 written)
{
    const uintptr_t upTo = std::min(m_start + uintptr_t(copied), m_end) / page() * page();
    while (m_moveAhead && m_released + hugePage <= upTo)
        if (!moveAhead(m_released, written))
            m_moveAhead = false;
        else
            m_released += hugePage;
    if (upTo > m_released && !m_moveAhead) {
        madvise(reinterpret_cast<void *>(m_released), upTo - m_released, MADV_DONTNEED);
        m_released = upTo;
    }
}

// Moves the huge page at from past everything the reader has written and past the
// pages moved before; what it leaves behind reads as zeros.
bool CopiedMemory::moveAhead(uintptr_t from, qint64 written)
{
    const uintptr_t writtenEnd = m_start + uintptr_t(written);
    const uintptr_t to = std::max((writtenEnd + hugePage - 1) / hugePage * hugePage, m_movedTo);
    if (to + hugePage > m_end)
        return false;
    if (mremap(reinterpret_cast<void *>(from), hugePage, hugePage, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP,
               reinterpret_cast<void *>(to))
        == MAP_FAILED)
        return false;
    m_movedTo = to + hugePage;
    return true;
}
