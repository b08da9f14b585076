/*
 * Turns an image's dimensions and pixel layout into byte counts, and words the failure for sizes
 * past the limit.
 */
#include "formats/pixellimit.h"

#include <algorithm>
#include <limits>

namespace {

qint64 depthOf(QImage::Format layout)
{
    return layout == QImage::Format_Invalid ? 32 : QImage::toPixelFormat(layout).bitsPerPixel();
}

} // namespace

qint64 decodedBytes(QSize size, QImage::Format layout)
{
    return paddedRowBytes(size.width(), depthOf(layout)) * size.height();
}

qint64 limitedBytes(QSize size, QImage::Format layout)
{
    // A 1-bit 16384 x 16384 picture thus counts 65536 bytes a row, 2^30 in all, exactly the
    // default limit.
    const qint64 depth = std::max<qint64>(depthOf(layout), 32);
    const qint64 bytesPerLine = qint64(std::max(size.width(), 0)) * depth / 8; // whole bytes from 32 bits on
    qint64 bytes;
    // On overflow the largest value stands in, so a wrapped product can't slip under a limit.
    if (__builtin_mul_overflow(bytesPerLine, qint64(std::max(size.height(), 0)), &bytes))
        return std::numeric_limits<qint64>::max();
    return bytes;
}

Failure tooLargeFailure(QSize size)
{
    if (!size.isValid())
        return Failure(QStringLiteral("Image is too large to load"));
    return Failure(QStringLiteral("Image is too large to load (%1 x %2 pixels)").arg(size.width()).arg(size.height()));
}
