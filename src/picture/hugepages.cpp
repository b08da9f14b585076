/*
 * Maps anonymous memory, advises huge pages from 2 MiB up, and hands it out inside a QImage or as
 * a bare pointer.
 */
#include "hugepages.h"

#include <sys/mman.h>

namespace {

constexpr size_t hugePage = size_t(2) << 20;

struct Mapping
{
    void *start;
    size_t size;
};

void *mapAdvised(size_t size)
{
    void *start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED)
        return nullptr;
    // Only a hint: if it is refused, ordinary pages still serve.
    if (size >= hugePage)
        madvise(start, size, MADV_HUGEPAGE);
    return start;
}

void unmap(void *info)
{
    auto *mapping = static_cast<Mapping *>(info);
    munmap(mapping->start, mapping->size);
    delete mapping;
}

} // namespace

QImage hugePageImage(int width, int height, qsizetype bytesPerLine, QImage::Format format)
{
    const size_t size = size_t(bytesPerLine) * size_t(height);
    // On this path Qt picks the stride and bytesPerLine goes unused, so ask the image for it.
    if (size < hugePage)
        return QImage(width, height, format);
    void *start = mapAdvised(size);
    if (!start)
        return {};
    // The last copy of the image runs unmap, and munmap needs the size kept here.
    return QImage(static_cast<uchar *>(start), width, height, bytesPerLine, format, unmap, new Mapping{start, size});
}

void *hugePageMemory(size_t size)
{
    return size ? mapAdvised(size) : nullptr;
}
