#include "picture.h"

#include "codecs.h"
#include "failure.h"
#include "headerchecks.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

struct PictureFile
{
    const PictureFormat *format;
    FileBytes bytes;
};

// No picture within the pixel limit comes in a file much larger than its pixels.
constexpr qint64 fileSizeLimit = 2 * defaultPixelLimit;

// Opens the file first, so that a missing file is reported as such whatever its
// extension, then finds the format, then reads it whole.
PictureFile readPictureFile(const QString &fileName)
{
    QFile file(fileName);
    if (fileName.isEmpty() || QFileInfo(fileName).isDir() || !file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Unable to open file \"%1\"").arg(fileName));
    const PictureFormat *format = findFormat(fileExtension(fileName));
    if (!format)
        throw Failure(QStringLiteral("Unknown picture extension"));
    return {format, FileBytes::readFrom(file.handle(), fileSizeLimit, QStringLiteral("Stream read error"))};
}

struct Output
{
    QByteArray bytes;
    const char *shortWriteMessage;
};

// What a save writes, decided in full before any file is touched.
Output outputFor(const Graphic &graphic, const QString &ext)
{
    const PictureFormat *target = findFormat(ext);
    if (!ext.isEmpty() && !target)
        throw Failure(QStringLiteral("Unknown picture extension"));
    if (!target || target == graphic.format) {
        if (graphic.fileBytes)
            return {graphic.fileBytes->bytes(), "Error while saving bitmap."};
        return {encodeImage(graphic.image, *graphic.format, ext), "Error while saving image."};
    }
    if (graphic.format->iconFamily || target->iconFamily)
        throw Failure(QStringLiteral("TODO: Conversion for vector or icon images of format \"%1\" to \"%2\"!")
                          .arg(QString::fromLatin1(graphic.format->extensions), ext));
    return {encodeImage(graphic.image, *target, ext), "Error while saving image."};
}

// Writes through a temporary file that replaces the target only once complete.
// Unbuffered, so that a write falling short (disk full, size limit) shows at once:
// a buffered QSaveFile would commit the short file.
void writeWholeFile(const QString &fileName, const Output &output)
{
    const Failure cannotCreate(QStringLiteral("Unable to create file \"%1\"").arg(fileName));
    QSaveFile file(fileName);
    if (fileName.isEmpty() || QFileInfo(fileName).isDir() || !file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw cannotCreate;
    if (file.write(output.bytes) != output.bytes.size()) {
        file.cancelWriting();
        throw Failure(QString::fromLatin1(output.shortWriteMessage));
    }
    if (!file.commit())
        throw cannotCreate;
}

QImage blackBitmap(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

} // namespace

Canvas &Picture::canvas()
{
    if (!m_graphic)
        setGraphic(Graphic{&bitmapFormat(), blackBitmap(bitmapSize), std::nullopt});
    else if (!m_graphic->isBitmap())
        becomeBitmap();
    if (!m_graphic->canvas) {
        QImage &image = m_graphic->image;
        const QImage::Format paintable = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        if (!image.isNull() && image.format() != paintable)
            image.convertTo(paintable);
        m_graphic->canvas = std::make_unique<Canvas>(image, [this] {
            m_graphic->fileBytes.reset();
            emit changed();
        });
    }
    return *m_graphic->canvas;
}

void Picture::becomeBitmap()
{
    m_graphic->format = &bitmapFormat();
    m_graphic->fileBytes.reset();
}

void Picture::setGraphic(Graphic graphic)
{
    m_graphic = std::make_unique<Graphic>(std::move(graphic));
    emit changed();
}

void Picture::loadFromFile(const QString &fileName)
{
    const ProgressScope busy(*m_progress, Progress::Work::Open);
    const PictureFile file = readPictureFile(fileName);
    if (file.bytes.size() == 0)
        return setGraphic(Graphic{file.format, QImage(), file.bytes});
    checkHeader(*file.format, file.bytes.bytes());
    setGraphic(Graphic{file.format, decode(*file.format, file.bytes), file.bytes});
}

// The helper's outcome, or the failure that tells the user what became of it.
QImage Picture::decode(const PictureFormat &format, const FileBytes &bytes) const
{
    using Kind = DecoderClient::Outcome::Kind;
    DecoderClient::Outcome outcome = m_decoder.decode(format, bytes, [this] { m_progress->step(); });
    switch (outcome.kind) {
    case Kind::Decoded:
        return std::move(outcome.image);
    case Kind::TooLarge:
        throw tooLargeFailure(outcome.declaredSize);
    case Kind::TimedOut:
        throw Failure(QStringLiteral("Image took too long to load (stopped after %1 s)")
                          .arg(double(outcome.budget.count()) / 1000, 0, 'f', 1));
    case Kind::NotStarted:
        throw Failure(QStringLiteral("Unable to start the picture decoder \"%1\"").arg(m_decoder.settings().program));
    case Kind::Rejected:
    case Kind::Crashed:
        break;
    }
    throw Failure(QString::fromLatin1(format.rejectMessage));
}

void Picture::saveToFile(const QString &fileName) const
{
    if (!m_graphic)
        return;
    writeWholeFile(fileName, outputFor(*m_graphic, fileExtension(fileName).toLower()));
}
