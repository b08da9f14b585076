#pragma once
#include <QImage>
#include <cstddef>
#include <cstdlib>
#include <memory>

// Buffers of many megabytes that the codecs fill once. Faulting them in page by page
// can take longer than the work done in them (335 ms for 72 MB in 4 KiB pages on the
// machine measured, 10 ms in 2 MiB pages), so on Linux they ask for huge pages.

struct FreeMemory
{
    void operator()(void *p) const { std::free(p); }
};

template<typename T>
using LargeArray = std::unique_ptr<T[], FreeMemory>;

// Uninitialised room for count Ts, or null when memory runs out. T must be trivial.
void *allocateLargeBytes(size_t bytes);

template<typename T>
LargeArray<T> allocateLarge(size_t count)
{
    if (count > size_t(-1) / sizeof(T))
        return nullptr;
    return LargeArray<T>(static_cast<T *>(allocateLargeBytes(count * sizeof(T))));
}

// Asks for huge pages for memory allocated but not yet touched, such as a new QImage's.
void adviseHugePages(void *data, size_t bytes);

// An uninitialised image whose pixels are large memory as above; a null image when
// the memory cannot be had.
QImage largeImage(int width, int height, qsizetype bytesPerLine, QImage::Format format);
