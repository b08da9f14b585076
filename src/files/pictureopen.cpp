// The open, top to bottom: the file and its format, the editor's own copy read and its
// header checked, the helper ordered to decode that copy, and its outcome turned into
// the picture or the message.
#include "files/picturefiles.h"

#include "headerchecks/headerchecks.h"
#include "files/filereader.h"
#include "files/offthread.h"
#include "work/failure.h"
#include "work/loadstages.h"

#include <QFile>
#include <QScopeGuard>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// No picture within the pixel limit comes in a file much larger than its pixels.
constexpr qint64 fileSizeLimit = 2 * defaultPixelLimit;

// The helper's outcome, or the failure that tells the user what became of it.
QImage decodedImage(DecoderClient::Outcome outcome, const PictureFormat &format, const DecoderClient::Settings &settings)
{
    using Kind = DecoderClient::Outcome::Kind;
    switch (outcome.kind) {
    case Kind::Decoded:
        return std::move(outcome.image);
    case Kind::TooLarge:
        throw tooLargeFailure(outcome.declaredSize);
    case Kind::TimedOut:
        throw Failure(QStringLiteral("Image took too long to load (stopped after %1 s)")
                          .arg(double(outcome.budget.count()) / 1000, 0, 'f', 1));
    case Kind::NotStarted:
        throw Failure(QStringLiteral("Unable to start the picture decoder \"%1\"").arg(settings.programToRun()));
    case Kind::Unconfined:
        throw Failure(QStringLiteral("Unable to open the picture safely: this system refused to confine the picture decoder"));
    case Kind::Rejected:
    case Kind::Misbehaved:
        break;
    }
    throw Failure(QString::fromLatin1(format.rejectMessage));
}

// A descriptor of the file when it is a regular one. Opened without waiting, as a
// FIFO's open would wait for a writer, and never read when it is anything else: a
// device has no end, a folder no picture.
int openRegularFile(const QString &fileName)
{
    const int fd = fileName.isEmpty() ? -1
                   : ::open(QFile::encodeName(fileName).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat status;
    if (fd >= 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && fcntl(fd, F_SETFL, 0) == 0)
        return fd; // reads block as usual from here
    if (fd >= 0)
        close(fd);
    throw Failure(QStringLiteral("Unable to open file \"%1\"").arg(fileName));
}

FileBytes readWholeFile(int fd, const StopFlag &stop)
{
    const auto closed = qScopeGuard([fd] { close(fd); });
    return readFileBytes(fd, fileSizeLimit, QStringLiteral("Stream read error"), stop);
}

// Opens the file first, so that a missing file is reported as such whatever its
// extension, then finds the format, reads the file whole and checks its header, then
// has the helper decode the very bytes read: one picture from one read. A stopped open
// goes no further than its next look at the stop, letting its copy and helper go.
Graphic openFile(const QString &fileName, DecoderClient &decoder, const StopFlag &stop)
{
    const int fd = openRegularFile(fileName);
    const PictureFormat *format = findFormat(fileExtension(fileName));
    if (!format) {
        close(fd);
        throw Failure(QStringLiteral("Unknown picture extension"));
    }
    reachLoadStage(LoadStage::FileOpened);
    const FileBytes bytes = readWholeFile(fd, stop);
    reachLoadStage(LoadStage::BytesKept);
    if (bytes.size() == 0)
        return Graphic{format, QImage(), bytes};
    const QSize size = checkHeader(*format, bytes.bytes(), decoder.settings().pixelLimit, stop);
    reachLoadStage(LoadStage::HeaderChecked);
    const auto stopped = [&stop] {
        if (stop)
            throw Cancelled();
    };
    stopped(); // no helper is ordered for an open already left
    DecoderClient::Session decoding = decoder.start(*format, bytes);
    reachLoadStage(LoadStage::Ordered);
    DecoderClient::Outcome outcome = decoding.finish({size, bytes.size()}, stopped);
    reachLoadStage(LoadStage::OutcomeTaken);
    return Graphic{format, decodedImage(std::move(outcome), *format, decoder.settings()), bytes};
}

} // namespace

void PictureFiles::prepareOpen()
{
    m_decoder.prepare();
}

void PictureFiles::dropPreparedOpen()
{
    m_decoder.dropPrepared();
}

// The open runs on a thread of its own with its own decoder (and the helper prepared
// for it), so that an open the user cancelled may end whenever its read returns.
Graphic PictureFiles::open(const QString &fileName)
{
    const ProgressScope busy(*m_progress, Progress::Work::Open);
    reachLoadStage(LoadStage::Begun);
    auto decoder = std::make_shared<DecoderClient>(std::exchange(m_decoder, DecoderClient(m_decoder.settings())));
    auto opened = std::make_shared<std::optional<Graphic>>();
    runOffThread(
        [=](const StopFlag &stop) mutable {
            // Its helper goes before the open is seen to end.
            const auto done = qScopeGuard([&decoder] { decoder.reset(); });
            opened->emplace(openFile(fileName, *decoder, stop));
        },
        *m_progress, OnCancel::LeaveWork);
    reachLoadStage(LoadStage::HandedOver);
    return std::move(**opened);
}
