// The save, top to bottom: the plan decided before any file is touched, then on a
// thread of its own the pixels prepared for the writer, the new file written, flushed, held for the tests, looked at for a
// stop, and put in the old one's place.
#include "files/picturefiles.h"

#include "writers/encoding.h"
#include "files/offthread.h"
#include "work/failure.h"

#include <QFileInfo>
#include <QSaveFile>
#include <fcntl.h>
#include <unistd.h>

namespace {

// What a save writes, decided before any file is touched: the kept file bytes, or an
// encoding of the pixels in this format. The encoding is prepared on the save's thread,
// since converting a large picture for its writer takes seconds.
struct SavePlan
{
    std::optional<FileBytes> keptBytes;
    const PictureFormat *encodedAs = nullptr;
    QString ext;
};

SavePlan planSave(const Graphic &graphic, const QString &ext)
{
    const PictureFormat *target = findFormat(ext);
    if (!ext.isEmpty() && !target)
        throw Failure(QStringLiteral("Unknown picture extension"));
    if (!target || target == graphic.format) {
        if (graphic.fileBytes)
            return {graphic.fileBytes, nullptr, ext};
        return {std::nullopt, graphic.format, ext};
    }
    if (graphic.format->iconFamily || target->iconFamily)
        throw Failure(QStringLiteral("TODO: Conversion for vector or icon images of format \"%1\" to \"%2\"!")
                          .arg(QString::fromLatin1(graphic.format->extensions), ext));
    return {std::nullopt, target, ext};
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

// Passes writes (and the seeks TIFF's writer makes) on to the file. Every write is
// taken as done: Qt's writers leak their buffers when a write fails. A write that
// falls short is noted and the rest discarded; once asked to stop, the bytes are
// thrown away, the writer runs to its end, and the save looks at stop after it.
class StoppableDevice : public QIODevice
{
public:
    StoppableDevice(QFileDevice &target, const StopFlag &stop, const PictureFiles::SaveStageHook &atStage)
        : m_target(target), m_stop(stop), m_atStage(atStage), m_writeback(target)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    bool seek(qint64 position) override { return QIODevice::seek(position) && (m_stop || m_target.seek(position)); }
    qint64 size() const override { return m_target.size(); }
    // Whether a write fell short: some writers do not say so themselves.
    bool fellShort() const { return m_fellShort; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 size) override
    {
        m_atStage(PictureFiles::SaveStage::Writing);
        if (m_stop || m_fellShort)
            return size;
        m_fellShort = m_target.write(data, size) != size;
        m_writeback.written(size);
        return size;
    }

private:
    QFileDevice &m_target;
    const StopFlag &m_stop;
    const PictureFiles::SaveStageHook &m_atStage;
    EarlyWriteback m_writeback;
    bool m_fellShort = false;
};

bool writeKeptBytes(QSaveFile &file, const FileBytes &bytes, const StopFlag &stop)
{
    constexpr qsizetype chunk = qsizetype(8) << 20;
    EarlyWriteback writeback(file);
    for (qsizetype done = 0; done < bytes.size() && !stop; done += chunk) {
        const QByteArrayView part = bytes.view().sliced(done, std::min(chunk, bytes.size() - done));
        if (file.write(part.data(), part.size()) != part.size())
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

void throwIfStopped(QSaveFile &file, const StopFlag &stop)
{
    if (!stop)
        return;
    file.cancelWriting();
    throw Cancelled();
}

// Writes the new file in full and flushes it; on failure or stop, discards it and throws.
void writeContent(QSaveFile &file, const SavePlan &plan, const std::optional<Encoding> &encoding,
                  const StopFlag &stop, const PictureFiles::SaveStageHook &atStage)
{
    QString encodingError;
    StoppableDevice device(file, stop, atStage);
    const bool written = plan.keptBytes ? writeKeptBytes(file, *plan.keptBytes, stop)
                                        : writeEncoding(*encoding, device, &encodingError, stop);
    throwIfStopped(file, stop);
    const bool fellShort = device.fellShort() || file.error() != QFileDevice::NoError
                           || (written && !flushedToDisk(file));
    if (written && !fellShort)
        return;
    file.cancelWriting();
    if (fellShort || plan.keptBytes)
        throw Failure(QString::fromLatin1(plan.keptBytes ? "Error while saving bitmap." : "Error while saving image."));
    throw Failure(encodingError);
}

// The pixels in the writer's layout, before any file is touched: what cannot be
// encoded fails here, and a stop ends the save with nothing written.
std::optional<Encoding> prepare(const QImage &image, const SavePlan &plan, const StopFlag &stop,
                                const PictureFiles::SaveStageHook &atStage)
{
    if (plan.keptBytes)
        return std::nullopt;
    atStage(PictureFiles::SaveStage::Preparing);
    Encoding encoding = prepareEncoding(image, *plan.encodedAs, plan.ext);
    if (stop)
        throw Cancelled();
    return encoding;
}

// Writes through a temporary file that replaces the target only once complete and on
// the disk. Unbuffered, so that a write falling short (disk full, size limit) shows at
// once: a buffered QSaveFile would commit the short file. The user may stop the save
// until the replace; once the file is replaced, the save is done.
void writeWholeFile(const QString &fileName, const QImage &image, const SavePlan &plan, const StopFlag &stop,
                    const PictureFiles::SaveStageHook &atStage)
{
    atStage(PictureFiles::SaveStage::Begun);
    const std::optional<Encoding> encoding = prepare(image, plan, stop, atStage);
    const Failure cannotCreate(QStringLiteral("Unable to create file \"%1\"").arg(fileName));
    QSaveFile file(fileName);
    if (fileName.isEmpty() || QFileInfo(fileName).isDir() || !file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        throw cannotCreate;
    writeContent(file, plan, encoding, stop, atStage);
    atStage(PictureFiles::SaveStage::Flushed);
    throwIfStopped(file, stop);
    if (!file.commit())
        throw cannotCreate;
    atStage(PictureFiles::SaveStage::Replaced);
}

} // namespace

void PictureFiles::save(const Graphic &graphic, const QString &fileName)
{
    const SavePlan plan = planSave(graphic, fileExtension(fileName).toLower());
    const ProgressScope busy(*m_progress, Progress::Work::Save);
    runOffThread([&](const StopFlag &stop) { writeWholeFile(fileName, graphic.image, plan, stop, m_atSaveStage); },
                 *m_progress, OnCancel::WaitForWork);
}
