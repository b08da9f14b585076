// The confined decoding helper: decodes one picture file for the editor and exits.
// See picture/decoderprotocol.h for what it is given and what it answers.
#include "allocationwatch.h"
#include "confinement.h"
#include "faults.h"

#include "picture/codecs.h"
#include "picture/decoderprotocol.h"

#include <QBuffer>
#include <QImageReader>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace DecoderProtocol;

namespace {

// Room for the libraries, the codecs' own buffers and a copy of the compressed data
// beyond the pixels themselves.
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

QByteArray mapFileBytes()
{
    struct stat status;
    if (fstat(fileBytesFd, &status) != 0)
        _exit(1);
    if (status.st_size == 0)
        return {};
    void *data = mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_SHARED, fileBytesFd, 0);
    if (data == MAP_FAILED)
        _exit(1);
    return QByteArray::fromRawData(static_cast<const char *>(data), qsizetype(status.st_size));
}

// Maps the pixel file at the given size for writing; nullptr when that fails.
uchar *mapPixelFile(qint64 size)
{
    if (size <= 0 || ftruncate(pixelsFd, size) != 0)
        return nullptr;
    void *data = mmap(nullptr, size_t(size), PROT_READ | PROT_WRITE, MAP_SHARED, pixelsFd, 0);
    return data == MAP_FAILED ? nullptr : static_cast<uchar *>(data);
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

// An image whose pixels are the pixel file, so that the codec decodes straight into
// the memory the editor will map.
QImage imageInPixelFile(QSize size, QImage::Format layout)
{
    if (!size.isValid() || size.isEmpty() || layout == QImage::Format_Invalid)
        return {};
    uchar *pixels = mapPixelFile(decodedBytes(size, layout));
    if (!pixels)
        return {};
    return QImage(pixels, size.width(), size.height(), layout);
}

// The decoded image went elsewhere (the codec chose its own buffer): copy it over.
bool moveIntoPixelFile(const QImage &image)
{
    uchar *pixels = mapPixelFile(image.sizeInBytes());
    if (!pixels)
        return false;
    std::memcpy(pixels, image.constBits(), size_t(image.sizeInBytes()));
    return true;
}

Result decode(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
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
    QImage image = imageInPixelFile(declared, reader.layout());
    const uchar *preallocated = image.constBits();
    if (injectFault() || !reader.read(&image)) {
        result.status = allocationHasFailed() ? Status::OutOfMemory : Status::Rejected;
        return result;
    }
    result.width = image.width();
    result.height = image.height();
    if (image.sizeInBytes() > pixelLimit) {
        result.status = Status::TooLarge;
        return result;
    }
    if (image.constBits() != preallocated && !moveIntoPixelFile(image)) {
        result.status = Status::OutOfMemory;
        return result;
    }
    result.status = Status::Decoded;
    result.format = image.format();
    result.bytesPerLine = image.bytesPerLine();
    const QList<QRgb> colors = image.colorTable();
    result.colorCount = qint32(std::min<qsizetype>(colors.size(), 256));
    std::copy_n(colors.begin(), result.colorCount, result.colors);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    const qint64 pixelLimit = std::strtoll(argv[2], nullptr, 10);
    Confinement::limitProcess(pixelLimit + addressSpaceMargin);
    chooseFault(argc, argv);

    const PictureFormat *format = findFormat(QString::fromLatin1(argv[1]));
    if (!format || pixelLimit <= 0)
        return 2;
    const QByteArray bytes = mapFileBytes();
    loadPlugin(*format);
    Confinement::forbidSystemAccess();

    const Result result = decode(*format, bytes, pixelLimit);
    send(&result, sizeof result);
    return 0;
}
