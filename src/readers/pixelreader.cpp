#include "readers/pixelreader.h"

#include "formats/palette.h"
#include "formats/pixellimit.h"
#include "readers/jpegreader.h"
#include "readers/pngreader.h"
#include "readers/rawreaders.h"
#include "readers/tiffreader.h"
#include "readers/xpmreader.h"

#include <QBuffer>
#include <QImageReader>
#include <algorithm>

namespace {

// Qt's limit is in whole MiB; ours is exact and checked first where the size is known.
void applyQtAllocationLimit(qint64 pixelLimit)
{
    // The limit is set here, per load, so no environment variable can widen it.
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    QImageReader::setAllocationLimit(int(std::max<qint64>(pixelLimit >> 20, 1)));
}

// The file's bytes for Qt's reader, counting what it takes.
class CountingBuffer : public QBuffer
{
public:
    void tell(const FileTaken &fileTaken)
    {
        m_fileTaken = fileTaken;
        m_step = std::max<qint64>(size() / 64, 1);
        m_nextTelling = std::min(m_step, size());
    }

protected:
    qint64 readData(char *data, qint64 most) override
    {
        const qint64 got = QBuffer::readData(data, most);
        m_taken = std::min(m_taken + std::max<qint64>(got, 0), size());
        if (m_fileTaken && m_taken >= m_nextTelling) {
            // The next 64th, or the file's end; nothing more once that is told.
            m_nextTelling = m_taken == size() ? size() + 1 : std::min((m_taken / m_step + 1) * m_step, size());
            m_fileTaken(m_taken);
        }
        return got;
    }

private:
    FileTaken m_fileTaken;
    qint64 m_step = 1;
    qint64 m_nextTelling = 1;
    qint64 m_taken = 0;
};

} // namespace

struct PixelReader::Private
{
    CountingBuffer buffer;
    QImageReader reader;
    qint64 pixelLimit;
    bool ownXpm;
    CleanFileReader clean; // for PNG, JPEG, BMP, PNM or TIFF: clean files take our own reader
};

CleanFileReader cleanFileReaderFor(ImageKind kind)
{
    switch (kind) {
    case ImageKind::Png: return readCleanPng;
    case ImageKind::Bitmap: return readCleanBmp;
    case ImageKind::Pnm: return readCleanPpm;
    case ImageKind::Tiff: return readCleanTiff;
    case ImageKind::Jpeg: return readCleanJpeg;
    default: return nullptr;
    }
}

PixelReader::PixelReader(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit)
    : d(new Private)
{
    d->buffer.setData(bytes);
    d->buffer.open(QIODevice::ReadOnly);
    d->pixelLimit = pixelLimit;
    d->ownXpm = format.kind == ImageKind::Pixmap; // Qt's reader takes seconds on big files
    d->clean = cleanFileReaderFor(format.kind);
    d->reader.setDevice(&d->buffer);
    d->reader.setFormat(format.qtFormat);
    d->reader.setAutoDetectImageFormat(false);
    d->reader.setDecideFormatFromContent(false);
    applyQtAllocationLimit(pixelLimit);
}

PixelReader::~PixelReader() = default;

QSize PixelReader::size() const
{
    return d->ownXpm ? xpmDeclaredSize(d->buffer.data()) : d->reader.size();
}

QImage::Format PixelReader::layout() const
{
    // Unknown for XPM (RGB32 or ARGB32): the helper then leaves the allocation to the reader.
    return d->ownXpm ? QImage::Format_Invalid : d->reader.imageFormat();
}

bool PixelReader::read(QImage *image, const RowsDone &rowsDone, const FileTaken &fileTaken)
{
    const bool read = readPixels(image, rowsDone, fileTaken);
    if (read)
        coverIndices(*image);
    return read;
}

bool PixelReader::readPixels(QImage *image, const RowsDone &rowsDone, const FileTaken &fileTaken)
{
    // Qt's reader decides whatever our own readers leave, corrupt files included.
    if (d->clean) {
        if (d->clean(d->buffer.data(), d->pixelLimit, image, rowsDone))
            return true;
        if (rowsDone)
            rowsDone(0);
    }
    if (!d->ownXpm) {
        d->buffer.tell(fileTaken);
        return d->reader.read(image);
    }
    XpmRead read = readXpm(d->buffer.data(), d->pixelLimit);
    if (read.status == XpmRead::TooLarge)
        throw tooLargeFailure(read.size);
    *image = std::move(read.image);
    return read.status == XpmRead::Read;
}

