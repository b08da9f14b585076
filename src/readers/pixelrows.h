#pragma once
#include <QImage>
#include <QSize>
#include <cstddef>

// What our readers share: the image they decode into, and (for the uncompressed files and
// PNG's opaque RGB) their rows of pixels turned into RGB32 (with SSSE3's byte shuffle where
// the processor has it).

// Makes image ready for pixels of size and format as Qt's reader would: its own buffer
// when it has the size and layout already, a new image otherwise. False past pixelLimit
// (counted as limitedBytes counts it) or Qt's own limit, or when memory runs out.
bool prepareImage(QImage *image, QSize size, QImage::Format format, qint64 pixelLimit);

// Rows of width pixels (width at least 1) in the file's byte order: blue, green, red;
// red, green, blue; blue, green, red and an unused byte. Each made opaque.
void bgrRow(const uchar *in, quint32 *out, size_t width);
void rgbRow(const uchar *in, quint32 *out, size_t width);
void bgrxRow(const uchar *in, quint32 *out, size_t width);
