// The confined decoding helper: decodes one picture file for the editor and exits.
// See picture/decoderprotocol.h for what it is given and what it answers.
#include "allocationwatch.h"
#include "confinement.h"
#include "faults.h"

#include "picture/codecs.h"
#include "picture/decoderprotocol.h"
#include "picture/failure.h"
#include "picture/largememory.h"

#include <QBuffer>
#include <QImageReader>
#include <unistd.h>

using namespace DecoderProtocol;

namespace {

// Room for the libraries and the codecs' own buffers, beyond the pixels and the file.
constexpr qint64 addressSpaceMargin = qint64(1) << 30;

void send(const void *message, size_t size)
{
    const char *data = static_cast<const char *>(message);
    while (size > 0) {
        const ssize_t written = write(replyFd, data, size);
        if (written <= 0)
            _exit(1);
        data += written;
        size -= size_t(written);
    }
}

// The file's bytes, read from the editor's open file into memory of our own, at most
// limit of them (the editor refuses longer files).
QByteArray readFileBytes(qint64 limit)
{
    char *bytes = static_cast<char *>(allocateLargeBytes(size_t(limit)));
    if (limit > 0 && !bytes)
        _exit(1);
    qint64 done = 0;
    while (done < limit) {
        const ssize_t read = pread(fileFd, bytes + done, size_t(limit - done), off_t(done));
        if (read < 0)
            _exit(1);
        if (read == 0)
            break;
        done += read;
    }
    close(fileFd);
    return QByteArray::fromRawData(bytes, qsizetype(done));
}

// Qt loads a format's plugin on first use: done on no data, before the filter is in.
void loadPlugin(const PictureFormat &format)
{
    QBuffer nothing;
    nothing.open(QIODevice::ReadOnly);
    QImageReader reader(&nothing, format.qtFormat);
    reader.setAutoDetectImageFormat(false);
    reader.canRead();
}

// Decoding straight into an image of the declared size and layout spares the codec
// an allocation of its own; in huge pages, it spares most of the page faults.
QImage preallocatedImage(QSize size, QImage::Format layout)
{
    if (!size.isValid() || size.isEmpty() || layout == QImage::Format_Invalid)
        return {};
    const qint64 bytes = decodedBytes(size, layout);
    return largeImage(size.width(), size.height(), qsizetype(bytes / size.height()), layout);
}

Result decode(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit, QImage &image)
{
    PixelReader reader(format, bytes, pixelLimit);
    const QSize declared = reader.size();
    const Declared declaration{declared.isValid() ? declared.width() : 0, declared.isValid() ? declared.height() : 0};
    send(&declaration, sizeof declaration);

    Result result;
    result.width = declaration.width;
    result.height = declaration.height;
    if (declared.isValid() && decodedBytes(declared, reader.layout()) > pixelLimit) {
        result.status = Status::TooLarge;
        return result;
    }
    image = preallocatedImage(declared, reader.layout());
    bool read = false;
    try {
        read = !injectFault() && reader.read(&image);
    } catch (const Failure &) { // what the header did not say was too large
        result.status = Status::TooLarge;
        return result;
    }
    if (!read) {
        result.status = allocationHasFailed() ? Status::OutOfMemory : Status::Rejected;
        return result;
    }
    result.width = image.width();
    result.height = image.height();
    if (image.sizeInBytes() > pixelLimit) {
        result.status = Status::TooLarge;
        return result;
    }
    result.status = Status::Decoded;
    result.address = quint64(reinterpret_cast<quintptr>(image.constBits()));
    result.format = image.format();
    result.bytesPerLine = image.bytesPerLine();
    const QList<QRgb> colors = image.colorTable();
    result.colorCount = qint32(std::min<qsizetype>(colors.size(), 256));
    std::copy_n(colors.begin(), result.colorCount, result.colors);
    return result;
}

// Decodes and answers; with the pixels, waits until the editor has read them.
void decodeAndAnswer(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
{
    QImage image;
    const Result result = decode(format, bytes, pixelLimit, image);
    send(&result, sizeof result);
    char released;
    if (result.status == Status::Decoded)
        while (read(releaseFd, &released, 1) > 0) {
        }
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The leak check at exit starts a tracer process, which the filter forbids; the
// editor's own tests check for leaks.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
#endif

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    const qint64 pixelLimit = std::strtoll(argv[2], nullptr, 10), fileLimit = std::strtoll(argv[3], nullptr, 10);
    Confinement::limitProcess(pixelLimit + fileLimit + addressSpaceMargin);
    chooseFault(argc, argv);

    const PictureFormat *format = findFormat(QString::fromLatin1(argv[1]));
    if (!format || pixelLimit <= 0)
        return 2;
    loadPlugin(*format);
    Confinement::forbidSystemAccess();
    decodeAndAnswer(*format, readFileBytes(fileLimit), pixelLimit);
    return 0;
}
