#include "picture.h"

#include "codecs.h"
#include "failure.h"
#include "headerchecks.h"
#include "loadstages.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <future>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No picture within the pixel limit comes in a file much larger than its pixels.
constexpr qint64 fileSizeLimit = 2 * defaultPixelLimit;

// What a save writes, decided in full before any file is touched: the kept file bytes
// or an encoding of the pixels.
struct SavePlan
{
    std::optional<FileBytes> keptBytes;
    std::optional<Encoding> encoding;
};

SavePlan planSave(const Graphic &graphic, const QString &ext)
{
    const PictureFormat *target = findFormat(ext);
    if (!ext.isEmpty() && !target)
        throw Failure(QStringLiteral("Unknown picture extension"));
    if (!target || target == graphic.format) {
        if (graphic.fileBytes)
            return {graphic.fileBytes, std::nullopt};
        return {std::nullopt, prepareEncoding(graphic.image, *graphic.format, ext)};
    }
    if (graphic.format->iconFamily || target->iconFamily)
        throw Failure(QStringLiteral("TODO: Conversion for vector or icon images of format \"%1\" to \"%2\"!")
                          .arg(QString::fromLatin1(graphic.format->extensions), ext));
    return {std::nullopt, prepareEncoding(graphic.image, *target, ext)};
}

// Hands what is written so far to the disk as the save goes on, so that the flush
// that makes the file durable before it replaces the old one has little left to do.
class EarlyWriteback
{
public:
    explicit EarlyWriteback(const QFileDevice &file) : m_fd(file.handle()) {}
    void written(qint64 bytes)
    {
        m_pending += bytes;
        if (m_pending < (qint64(8) << 20))
            return;
        m_pending = 0;
        sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE); // starts it, waits for nothing
    }

private:
    int m_fd;
    qint64 m_pending = 0;
};

// Passes writes (and the seeks TIFF's writer makes) on to the file until asked to
// stop; then every write fails, which ends the encoder.
class StoppableDevice : public QIODevice
{
public:
    StoppableDevice(QFileDevice &target, const StopFlag &stop)
        : m_target(target), m_stop(stop), m_writeback(target)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    bool seek(qint64 position) override { return QIODevice::seek(position) && m_target.seek(position); }
    qint64 size() const override { return m_target.size(); }
    // Whether a write fell short: some writers do not say so themselves.
    bool fellShort() const { return m_fellShort; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // A write that falls short is noted and the rest discarded, but the writer is told
    // all went well: Qt's writers leak their buffers when a write fails.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (m_stop)
            return -1;
        if (!m_fellShort)
            m_fellShort = m_target.write(data, size) != size;
        m_writeback.written(size);
        return size;
    }

private:
    QFileDevice &m_target;
    const StopFlag &m_stop;
    EarlyWriteback m_writeback;
    bool m_fellShort = false;
};

bool writeKeptBytes(QSaveFile &file, const FileBytes &bytes, const StopFlag &stop)
{
    constexpr qsizetype chunk = qsizetype(8) << 20;
    EarlyWriteback writeback(file);
    for (qsizetype done = 0; done < bytes.size(); done += chunk) {
        const QByteArrayView part = bytes.view().sliced(done, std::min(chunk, bytes.size() - done));
        if (stop || file.write(part.data(), part.size()) != part.size())
            return false;
        writeback.written(part.size());
    }
    return true;
}

// The new file's data is on the disk before it replaces the old one, so that after a
// power cut one of the two is whole. A file system that cannot sync says EINVAL.
bool flushedToDisk(const QFileDevice &file)
{
    return fdatasync(file.handle()) == 0 || errno == EINVAL;
}

// Writes the new file in full and flushes it; on failure or stop, discards it and throws.
void writeContent(QSaveFile &file, const SavePlan &plan, const StopFlag &stop)
{
    QString encodingError;
    StoppableDevice device(file, stop);
    const bool written = plan.keptBytes ? writeKeptBytes(file, *plan.keptBytes, stop)
                                        : writeEncoding(*plan.encoding, device, &encodingError, stop);
    const bool fellShort = device.fellShort() || file.error() != QFileDevice::NoError
                           || (written && !flushedToDisk(file));
    if (written && !fellShort)
        return;
    file.cancelWriting();
    if (stop)
        throw Cancelled();
    if (fellShort || plan.keptBytes)
        throw Failure(QString::fromLatin1(plan.keptBytes ? "Error while saving bitmap." : "Error while saving image."));
    throw Failure(encodingError);
}

// Writes through a temporary file that replaces the target only once complete and on
// the disk. Unbuffered, so that a write falling short (disk full, size limit) shows at
// once: a buffered QSaveFile would commit the short file. The user may stop the save
// until the replace; once the file is replaced, the save is done.
void writeWholeFile(const QString &fileName, const SavePlan &plan, const StopFlag &stop,
                    const Picture::SaveStageHook &atStage)
{
    const Failure cannotCreate(QStringLiteral("Unable to create file \"%1\"").arg(fileName));
    QSaveFile file(fileName);
    if (fileName.isEmpty() || QFileInfo(fileName).isDir() || !file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw cannotCreate;
    writeContent(file, plan, stop);
    atStage(Picture::SaveStage::Flushed);
    if (stop) {
        file.cancelWriting();
        throw Cancelled();
    }
    if (!file.commit())
        throw cannotCreate;
    atStage(Picture::SaveStage::Replaced);
}

// Runs work on a thread of its own while the progress steps here. When a step throws
// (the user cancelled), the work is told to stop, and the window stays painted until
// it has wound down.
void runWhileProgressSteps(const std::function<void(const StopFlag &stop)> &work, Progress &progress)
{
    StopFlag stop = false;
    std::future<void> done = std::async(std::launch::async, [&] { work(stop); });
    const auto running = [&] { return done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; };
    const auto windDown = [&] {
        stop = true;
        while (running())
            progress.stepWhileStopping();
    };
    try {
        while (running())
            progress.step();
    } catch (const Cancelled &) {
        windDown();
    } catch (...) {
        windDown();
        throw;
    }
    // The work's own failure, or Cancelled when it stopped in time; work that ended
    // anyway (a save whose file was already in place) is done.
    done.get();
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
            if (!m_graphic->image.isNull()) // an empty image had nothing drawn on it
                m_unsavedChanges = true;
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
    m_unsavedChanges = false; // a new image, as opened: nothing drawn on it yet
    emit changed();
}

// The helper decodes its own read of the file, the editor keeps its own: a file
// rewritten between the two is read once more, and refused if it changes again.
void Picture::loadFromFile(const QString &fileName)
{
    const ProgressScope busy(*m_progress, Progress::Work::Open);
    reachLoadStage(LoadStage::Begun);
    for (int attempt = 1;; ++attempt) {
        if (std::optional<Graphic> graphic = readUnchanged(fileName)) {
            setGraphic(std::move(*graphic));
            return reachLoadStage(LoadStage::HandedOver);
        }
        if (attempt == 2)
            throw Failure(QStringLiteral("File \"%1\" changed while it was being opened").arg(fileName));
    }
}

namespace {

// What tells a file rewritten or replaced from the one that was opened.
struct FileIdentity
{
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{}, changed{};

    explicit FileIdentity(int fd)
    {
        struct stat status;
        if (fstat(fd, &status) != 0)
            return;
        device = status.st_dev;
        inode = status.st_ino;
        size = status.st_size;
        modified = status.st_mtim;
        changed = status.st_ctim;
    }
    friend bool operator==(const FileIdentity &a, const FileIdentity &b)
    {
        return a.device == b.device && a.inode == b.inode && a.size == b.size
               && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec
               && a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
    }
};

} // namespace

// Opens the file first, so that a missing file is reported as such whatever its
// extension, then finds the format, then reads it whole and checks its header while
// the decoding helper decodes it. Nothing when the file changed meanwhile.
std::optional<Graphic> Picture::readUnchanged(const QString &fileName)
{
    QFile file(fileName);
    if (fileName.isEmpty() || QFileInfo(fileName).isDir() || !file.open(QIODevice::ReadOnly))
        throw Failure(QStringLiteral("Unable to open file \"%1\"").arg(fileName));
    const PictureFormat *format = findFormat(fileExtension(fileName));
    if (!format)
        throw Failure(QStringLiteral("Unknown picture extension"));
    reachLoadStage(LoadStage::FileOpened);
    const FileIdentity opened(file.handle());
    const qint64 expectedSize = file.size() > 0 ? std::min(file.size(), fileSizeLimit) : fileSizeLimit;
    DecoderClient::Session decoding = m_decoder.start(*format, file.handle(), expectedSize);
    reachLoadStage(LoadStage::Ordered);
    const FileBytes bytes = FileBytes::readFrom(file.handle(), fileSizeLimit, QStringLiteral("Stream read error"),
                                                [this] { m_progress->step(); });
    reachLoadStage(LoadStage::BytesKept);
    Graphic graphic{format, QImage(), bytes};
    if (bytes.size() > 0) {
        const QSize size = checkHeader(*format, bytes.bytes(), m_decoder.settings().pixelLimit);
        reachLoadStage(LoadStage::HeaderChecked);
        const DecoderClient::Work work{size, bytes.size()};
        graphic.image = decode(*format, decoding, work);
        reachLoadStage(LoadStage::HelperEnded);
    }
    if (!(FileIdentity(file.handle()) == opened))
        return std::nullopt;
    return graphic;
}

// The helper's outcome, or the failure that tells the user what became of it.
QImage Picture::decode(const PictureFormat &format, DecoderClient::Session &decoding, const DecoderClient::Work &work) const
{
    using Kind = DecoderClient::Outcome::Kind;
    DecoderClient::Outcome outcome = decoding.finish(work, [this] { m_progress->step(); });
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
    case Kind::Unconfined:
        throw Failure(QStringLiteral("Unable to open the picture safely: this system refused to confine the picture decoder"));
    case Kind::Rejected:
    case Kind::Crashed:
        break;
    }
    throw Failure(QString::fromLatin1(format.rejectMessage));
}

void Picture::saveToFile(const QString &fileName)
{
    if (!m_graphic)
        return;
    const SavePlan plan = planSave(*m_graphic, fileExtension(fileName).toLower());
    const ProgressScope busy(*m_progress, Progress::Work::Save);
    runWhileProgressSteps([&](const StopFlag &stop) { writeWholeFile(fileName, plan, stop, m_atSaveStage); }, *m_progress);
    m_unsavedChanges = false;
}
