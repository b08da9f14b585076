#pragma once
#include "work/failure.h"

#include <QImage>
#include <QSize>

// Decoded images may take at most this many bytes of pixels (16384 x 16384 at 32 bits),
// counted as limitedBytes counts them.
constexpr qint64 defaultPixelLimit = qint64(1) << 30;

// Bytes in a row of width pixels of depth bits, padded to 32 bits as Qt's images and
// BMP's rows are.
inline qint64 paddedRowBytes(qint64 width, qint64 depth)
{
    return (width * depth + 31) / 32 * 4;
}

// Bytes the pixels of an image of this size take in this layout (32 bits when unknown).
qint64 decodedBytes(QSize size, QImage::Format layout);

// What the pixel limit counts for an image of this size in this layout: at 32 bits a
// pixel, since the first stroke makes every picture 32 bits deep, or at the layout's
// own depth where that is deeper. A picture small in its own layout (1 bit) may still
// be far too large to draw on. Saturates instead of overflowing.
qint64 limitedBytes(QSize size, QImage::Format layout = QImage::Format_Invalid);

// The message for an image past the pixel limit; the size is left out when unknown.
Failure tooLargeFailure(QSize size = {});
