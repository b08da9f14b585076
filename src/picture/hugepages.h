#pragma once
#include <QImage>
#include <cstddef>

// Large buffers in transparent huge pages: on many machines the first touch of each
// 4 KiB page is what dominates reading a big picture, and a 2 MiB page costs about
// as much as one of them. Small buffers come from the ordinary heap.

// An uninitialised image whose pixels are in huge pages; a null image when the
// memory cannot be had.
QImage hugePageImage(int width, int height, qsizetype bytesPerLine, QImage::Format format);

// Raw memory for the decoding helper, never given back (the helper exits); nullptr
// when it cannot be had.
void *hugePageMemory(size_t size);
