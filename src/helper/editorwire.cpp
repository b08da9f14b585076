#include "editorwire.h"

#include "formats/formats.h"

using namespace DecoderProtocol;

std::optional<ReceivedOrder> receiveOrder()
{
    ReceivedOrder received;
    received.file = receivePacketWithDescriptor(controlFd, &received.order, sizeof received.order);
    if (received.file < 0)
        return std::nullopt;
    received.order.format[sizeof received.order.format - 1] = 0;
    return received;
}

// None for the icon formats, whose readers give the size their directory lists, which
// the image need not have: the editor would take that for a contradiction. Where the
// pixels will be only when their memory is there.
void declare(const PictureFormat &format, QSize size, const QImage &image)
{
    const bool listedOnly = format.kind == ImageKind::Icon || format.kind == ImageKind::Cursor || format.kind == ImageKind::Icns;
    Declared declaration;
    if (!listedOnly) {
        declaration.width = size.width();
        declaration.height = size.height();
    }
    if (!image.isNull()) {
        declaration.format = image.format();
        declaration.bytesPerLine = image.bytesPerLine();
        declaration.address = quint64(reinterpret_cast<quintptr>(image.constBits()));
    }
    reply(declaration);
}

Result decoded(const QImage &image, qint64 streamed)
{
    Result result;
    result.status = Status::Decoded;
    result.width = image.width();
    result.height = image.height();
    result.address = quint64(reinterpret_cast<quintptr>(image.constBits()));
    result.format = image.format();
    result.bytesPerLine = image.bytesPerLine();
    result.streamed = streamed;
    const QList<QRgb> colors = image.colorTable();
    result.colorCount = qint32(std::min<qsizetype>(colors.size(), 256));
    std::copy_n(colors.begin(), result.colorCount, result.colors);
    return result;
}

Result refused(Status status, QSize size)
{
    Result result;
    result.status = status;
    result.width = size.width();
    result.height = size.height();
    return result;
}
