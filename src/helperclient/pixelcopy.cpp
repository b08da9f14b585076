#include "helperclient/pixelcopy.h"

#include "formats/palette.h"
#include "formats/pixellimit.h"
#include "helperclient/helperprocess.h"
#include "memory/largememory.h"
#include "protocol/framing.h"
#include "work/loadstages.h"

#include <limits>
#include <sys/uio.h>

using namespace DecoderProtocol;

namespace {

// Ready messages read at one time at most: a helper that floods the socket does not
// hold the editor; later ones carry larger counts anyway.
constexpr int readyMessagesAtOnce = 64;

// Uninitialised room for pixels in the layout the helper names, or a null image when
// that layout is not one of an image within the limit (counted at 32 bits a pixel at
// least, as the first stroke makes it). Not faulted in ahead: the copy faults it in as
// the helper gives its own back, so that the two hold the pixels little more than once.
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

// A palette picture comes with a colour table: without one, painting would read past it.
bool colourTableFits(const Result &result)
{
    if (result.colorCount < 0 || result.colorCount > 256)
        return false;
    const bool palette = result.format == QImage::Format_Mono || result.format == QImage::Format_MonoLSB
                         || result.format == QImage::Format_Indexed8;
    return !palette || result.colorCount > 0;
}

} // namespace

PixelCopy::PixelCopy(pid_t helper, int helperPidfd, int control, qint64 pixelLimit, qint64 slice)
    : m_helper(helper), m_helperPidfd(helperPidfd), m_control(control), m_pixelLimit(pixelLimit), m_slice(std::max<qint64>(slice, 1))
{
}

bool PixelCopy::makeRoom(const PixelLayout &layout)
{
    m_vouched.begin(layout);
    m_image = roomFor(layout.width, layout.height, layout.format, layout.bytesPerLine, m_pixelLimit);
    return !m_image.isNull();
}

void PixelCopy::expect(const Declared &declared)
{
    if (declared.address != 0)
        makeRoom({declared.width, declared.height, declared.format, declared.bytesPerLine, declared.address});
}

// Reads the Ready messages on control, readyMessagesAtOnce at most; true when one
// unsays the rows told.
bool PixelCopy::takeTold()
{
    Ready told;
    for (int i = 0; i < readyMessagesAtOnce; ++i) {
        const Arrival arrival = receive(m_control, told, Wait::No);
        m_controlClosed = arrival == Arrival::Closed; // nothing more comes: no use watching it
        if (arrival != Arrival::Whole)
            return false;
        if (m_vouched.tell(told.bytes))
            return true;
    }
    return false;
}

// Rows told while copying are copied on; between slices the Ready messages are read, so
// that rows unsaid are not.
bool PixelCopy::copyReady(const std::function<void()> &betweenSlices)
{
    while (!m_image.isNull()) {
        if (takeTold()) {
            letCopyGo();
            return true;
        }
        const qint64 ready = m_vouched.readyWithin(m_image.sizeInBytes());
        if (ready <= m_vouched.copiedBytes())
            return true;
        if (!copySlice(ready, betweenSlices))
            return false;
    }
    return true;
}

// The rows told are unsaid: a reader gave up, and another decodes the file afresh,
// telling nothing until its result. Their copy goes now, so that it is not held
// together with the helper's new pixels, and the helper hears so; the result's pixels
// get new room. Control is not watched any more.
void PixelCopy::letCopyGo()
{
    m_image = QImage();
    m_vouched.letGo();
    send(m_control, Copied{0}, Wait::No);
}

// Copies the next slice of the pixels, up to bytes, and tells the helper.
bool PixelCopy::copySlice(qint64 bytes, const std::function<void()> &betweenSlices)
{
    const qint64 done = m_vouched.copiedBytes();
    const size_t length = size_t(std::min(m_slice, bytes - done));
    iovec local{m_image.bits() + done, length};
    iovec remote{reinterpret_cast<void *>(quintptr(m_vouched.layout().address + quint64(done))), length};
    const ssize_t copied = process_vm_readv(m_helper, &local, 1, &remote, 1, 0);
    if (copied <= 0 || pidfdShowsEnd(m_helperPidfd))
        return false;
    m_vouched.copied(copied);
    // Told later with a larger count when the socket is full.
    send(m_control, Copied{m_vouched.copiedBytes(), m_ofResult}, Wait::No);
    if (betweenSlices)
        betweenSlices();
    return true;
}

bool PixelCopy::copyUpTo(qint64 bytes, const std::function<void()> &betweenSlices)
{
    while (m_vouched.copiedBytes() < bytes)
        if (!copySlice(bytes, betweenSlices))
            return false;
    return true;
}

double PixelCopy::toldPart() const
{
    return m_image.isNull() ? 0 : double(m_vouched.readyWithin(m_image.sizeInBytes())) / double(m_image.sizeInBytes());
}

QImage PixelCopy::finish(const Result &result, const std::function<void()> &betweenSlices)
{
    reachLoadStage(LoadStage::Decoded);
    if (!colourTableFits(result))
        return {};
    const PixelLayout layout{result.width, result.height, result.format, result.bytesPerLine, result.address};
    m_ofResult = true;
    const VouchedCopy::Settled ahead = m_vouched.settle(layout, result.streamed, !m_image.isNull());
    if (ahead == VouchedCopy::Settled::NewRoom && !makeRoom(layout))
        return {};
    if (!copyUpTo(m_image.sizeInBytes(), betweenSlices))
        return {};
    if (result.colorCount > 0)
        m_image.setColorTable(QList<QRgb>(result.colors, result.colors + result.colorCount));
    coverIndices(m_image); // a helper's short table, padded as its reader's would be
    reachLoadStage(LoadStage::PixelsCopied);
    return std::exchange(m_image, QImage());
}
