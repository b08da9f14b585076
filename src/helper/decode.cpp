#include "decode.h"

#include "allocationwatch.h"
#include "editorwire.h"
#include "faults.h"
#include "handover.h"

#include "formats/pixellimit.h"
#include "memory/largememory.h"
#include "readers/pixelreader.h"
#include "work/failure.h"

#include <new>

using namespace DecoderProtocol;

namespace {

// Decoding straight into an image of the declared size and layout spares the reader
// an allocation of its own; in huge pages, it spares most of the page faults.
QImage preallocatedImage(QSize size, QImage::Format layout)
{
    if (!size.isValid() || size.isEmpty() || layout == QImage::Format_Invalid)
        return {};
    const qint64 bytes = decodedBytes(size, layout);
    return largeImage(size.width(), size.height(), qsizetype(bytes / size.height()), layout);
}

// Pixels are counted as the editor counts them, at 32 bits a pixel at least, though
// decoded and handed over in the reader's own layout.
Result decode(const PictureFormat &format, const KeptFile &file, qint64 pixelLimit, QImage &image,
              Handover &handover)
{
    PixelReader reader(format, file.bytes(), pixelLimit);
    const QSize declared = reader.size().isValid() ? reader.size() : QSize(0, 0);
    if (limitedBytes(declared, reader.layout()) > pixelLimit) {
        declare(format, declared, image);
        return refused(Status::TooLarge, declared);
    }
    image = preallocatedImage(declared, reader.layout());
    declare(format, declared, image);
    misbehaveOnceDeclared();
    handover.expect(image);
    bool read = false;
    try {
        const qint64 fileSize = file.bytes().size();
        const auto fileTaken = [&](qint64 bytes) {
            handover.fileTaken(bytes);
            takeFileSlowly(bytes, fileSize);
        };
        read = !injectFault() && reader.read(&image, [&](int rows) { handover.rowsDone(image, rows); }, fileTaken);
        if (read && redecodeAfterTelling()) {
            handover.rowsDone(image, 0);
            image.fill(Qt::magenta);
        }
    } catch (const Failure &) { // what the header did not say was too large
        return refused(Status::TooLarge, declared);
    } catch (const std::bad_alloc &) { // a structure sized by what the file claims
        return refused(Status::Rejected, declared);
    }
    if (!read)
        return refused(allocationHasFailed() ? Status::OutOfMemory : Status::Rejected, declared);
    if (std::max<qint64>(image.sizeInBytes(), limitedBytes(image.size(), image.format())) > pixelLimit)
        return refused(Status::TooLarge, image.size());
    return decoded(image, handover.finish(image));
}

} // namespace

void decodeAndAnswer(const PictureFormat &format, KeptFile file, qint64 pixelLimit)
{
    QImage image;
    Handover handover;
    const Result result = decode(format, file, pixelLimit, image, handover);
    file.unmap();
    reply(result);
    if (result.status == Status::Decoded)
        handover.releaseAsCopied();
}
