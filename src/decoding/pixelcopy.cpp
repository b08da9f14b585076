#include "decoding/pixelcopy.h"

#include "codecs/codecs.h"
#include "memory/largememory.h"
#include "work/loadstages.h"

#include <limits>
#include <sys/socket.h>
#include <sys/uio.h>

using namespace DecoderProtocol;

namespace {

// Uninitialised room for pixels in the layout the helper names, or a null image when
// that layout is not one of an image within the limit (counted at 32 bits a pixel at
// least, as the first stroke makes it): the helper is not trusted. Not
// faulted in ahead: the copy faults it in as the helper gives its own back, so that
// the two hold the pixels little more than once.
QImage roomFor(qint32 width, qint32 height, qint32 format, qint64 bytesPerLine, qint64 pixelLimit)
{
    if (width <= 0 || height <= 0 || format <= QImage::Format_Invalid || format >= QImage::NImageFormats)
        return {};
    const auto layout = QImage::Format(format);
    const qint64 depth = QImage::toPixelFormat(layout).bitsPerPixel();
    const qint64 minimumLine = (qint64(width) * depth + 7) / 8;
    // QImage's own bound: no row whose bits an int cannot count.
    if (depth <= 0 || width > (std::numeric_limits<int>::max() - 31) / depth)
        return {};
    if (bytesPerLine < minimumLine || bytesPerLine % 4 != 0 || bytesPerLine > pixelLimit
        || bytesPerLine * height > pixelLimit || limitedBytes(QSize(width, height), layout) > pixelLimit)
        return {};
    QImage room = largeImage(width, height, qsizetype(bytesPerLine), layout);
    return room.bytesPerLine() == bytesPerLine ? room : QImage();
}

} // namespace

QImage copyPixels(const Result &result, pid_t helper, int control, qint64 pixelLimit, qint64 slice,
                  const std::function<void()> &betweenSlices)
{
    reachLoadStage(LoadStage::Decoded);
    if (result.colorCount < 0 || result.colorCount > 256)
        return {};
    QImage image = roomFor(result.width, result.height, result.format, result.bytesPerLine, pixelLimit);
    if (image.isNull())
        return {};
    const qint64 size = image.sizeInBytes();
    slice = std::max<qint64>(slice, 1);
    for (qint64 done = 0; done < size;) {
        const size_t length = size_t(std::min(slice, size - done));
        iovec local{image.bits() + done, length};
        iovec remote{reinterpret_cast<void *>(quintptr(result.address + quint64(done))), length};
        const ssize_t copied = process_vm_readv(helper, &local, 1, &remote, 1, 0);
        if (copied <= 0)
            return {};
        done += copied;
        // Told later with a larger count when the socket is full.
        const Copied told{done};
        send(control, &told, sizeof told, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (betweenSlices)
            betweenSlices();
    }
    if (result.colorCount > 0)
        image.setColorTable(QList<QRgb>(result.colors, result.colors + result.colorCount));
    reachLoadStage(LoadStage::PixelsCopied);
    return image;
}

