/*
 * Gives out uninitialised memory, on Linux aligned to and advised for 2 MiB pages once a request
 * reaches that size, and wraps it as images that free it themselves.
 */
#include "memory/largememory.h"

#include <algorithm>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {
constexpr size_t hugePage = size_t(2) << 20;
}

void *allocateLargeBytes(size_t bytes)
{
    // At least one byte, as malloc(0) may return null, which largeImage takes for exhausted
    // memory.
    if (bytes < hugePage)
        return std::malloc(std::max<size_t>(bytes, 1));
    // Rounding up a size this near the top of size_t would wrap around.
    if (bytes > size_t(-1) - hugePage)
        return nullptr;
    const size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    void *p = std::aligned_alloc(hugePage, rounded);
    if (p)
        adviseHugePages(p, rounded);
    return p;
}

void adviseHugePages([[maybe_unused]] void *data, [[maybe_unused]] size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Only whole huge pages inside the range.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + hugePage - 1) / hugePage * hugePage;
    // Rounded down where start is rounded up: 4 MiB from address 1 MiB leaves 2 to 4 MiB, one huge
    // page.
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) / hugePage * hugePage;
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#endif
}

QImage largeImage(int width, int height, qsizetype bytesPerLine, QImage::Format format)
{
    void *pixels = allocateLargeBytes(size_t(bytesPerLine) * size_t(height));
    if (!pixels)
        return {};
    QImage image(static_cast<uchar *>(pixels), width, height, bytesPerLine, format, std::free, pixels);
    if (image.isNull()) // refused: the memory was not taken
        std::free(pixels);
    return image;
}
