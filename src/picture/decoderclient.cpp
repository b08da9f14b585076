#include "decoderclient.h"

#include "decoderprotocol.h"
#include "largememory.h"

#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;
using Kind = DecoderClient::Outcome::Kind;

namespace {

constexpr std::chrono::milliseconds waitSlice{20};

class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept { std::swap(m_fd, other.m_fd); return *this; }
    ~Descriptor() { if (m_fd >= 0) close(m_fd); }
    int get() const { return m_fd; }
    // A copy numbered above the protocol's descriptors, so that placing it cannot clash.
    Descriptor high() const { return Descriptor(fcntl(m_fd, F_DUPFD_CLOEXEC, 10)); }

private:
    int m_fd;
};

// The running helper; killed and reaped on destruction unless already reaped.
class Helper
{
public:
    Helper(const QStringList &arguments, const Descriptor &release, const Descriptor &reply, const Descriptor &file)
    {
        const Descriptor releaseHigh = release.high(), replyHigh = reply.high(), fileHigh = file.high();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, releaseHigh.get(), releaseFd);
        posix_spawn_file_actions_adddup2(&actions, replyHigh.get(), replyFd);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, fileHigh.get(), fileFd);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        QList<QByteArray> encoded;
        for (const QString &argument : arguments)
            encoded << QFile::encodeName(argument);
        std::vector<char *> argv;
        for (QByteArray &argument : encoded)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        char *noEnvironment[] = {nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), noEnvironment) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;
    ~Helper()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            reap(true);
        }
    }

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void kill_() { kill(m_pid, SIGKILL); }
    // True once the helper has ended; its status is then in status().
    bool reap(bool block)
    {
        if (m_pid <= 0)
            return true;
        pid_t done;
        do
            done = waitpid(m_pid, &m_status, block ? 0 : WNOHANG);
        while (done < 0 && errno == EINTR);
        if (done == 0)
            return false;
        m_pid = -1;
        return true;
    }
    int status() const { return m_status; }

private:
    pid_t m_pid = -1;
    int m_status = 0;
};

QStringList helperArguments(const DecoderClient::Settings &settings, const PictureFormat &format, qint64 expectedSize)
{
    const QString ext = QString::fromLatin1(format.extensions).section(QLatin1Char(';'), 0, 0);
    return QStringList{settings.program, ext, QString::number(settings.pixelLimit), QString::number(expectedSize)}
           + settings.extraArguments;
}

std::chrono::milliseconds budgetFor(const DecoderClient::Settings &settings, QSize declared)
{
    const double megapixels = double(std::max(declared.width(), 0)) * std::max(declared.height(), 0) / 1e6;
    return settings.baseBudget
           + std::chrono::duration_cast<std::chrono::milliseconds>(settings.budgetPerMegapixel * megapixels);
}

// The helper's answer is not trusted: its numbers must describe an image within the
// limit, and its pixels are copied out of the helper, never run or mapped.
QImage copyPixels(const Result &result, pid_t helper, qint64 pixelLimit)
{
    if (result.width <= 0 || result.height <= 0 || result.format <= QImage::Format_Invalid
        || result.format >= QImage::NImageFormats || result.colorCount < 0 || result.colorCount > 256)
        return {};
    const auto format = QImage::Format(result.format);
    const qint64 minimumLine = (qint64(result.width) * QImage::toPixelFormat(format).bitsPerPixel() + 7) / 8;
    const qint64 size = result.bytesPerLine * result.height;
    if (result.bytesPerLine < minimumLine || result.bytesPerLine % 4 != 0 || result.bytesPerLine > pixelLimit
        || size > pixelLimit)
        return {};
    QImage image = largeImage(result.width, result.height, qsizetype(result.bytesPerLine), format);
    if (image.isNull() || image.bytesPerLine() != result.bytesPerLine)
        return {};
    for (qint64 done = 0; done < size;) {
        iovec local{image.bits() + done, size_t(size - done)};
        iovec remote{reinterpret_cast<void *>(quintptr(result.address + quint64(done))), size_t(size - done)};
        const ssize_t copied = process_vm_readv(helper, &local, 1, &remote, 1, 0);
        if (copied <= 0)
            return {};
        done += copied;
    }
    if (result.colorCount > 0)
        image.setColorTable(QList<QRgb>(result.colors, result.colors + result.colorCount));
    return image;
}

// What the helper's exit and last message mean.
DecoderClient::Outcome outcomeOf(int status, const std::optional<Result> &result, DecoderClient::Outcome outcome)
{
    if (WIFSIGNALED(status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !result) {
        outcome.kind = Kind::Crashed;
        outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return outcome;
    }
    switch (result->status) {
    case Status::Decoded:
        outcome.kind = outcome.image.isNull() ? Kind::Crashed : Kind::Decoded;
        break;
    case Status::Rejected:
        outcome.kind = Kind::Rejected;
        break;
    case Status::TooLarge:
    case Status::OutOfMemory:
        outcome.declaredSize = QSize(result->width, result->height);
        outcome.kind = Kind::TooLarge;
        break;
    default:
        outcome.kind = Kind::Crashed;
    }
    return outcome;
}

// What the helper has said so far.
class Conversation
{
public:
    void add(const char *data, size_t size) { m_received.append(data, qsizetype(size)); }

    std::optional<Declared> declared() const { return message<Declared>(0); }
    std::optional<Result> result() const { return message<Result>(sizeof(Declared)); }

private:
    template<typename Message>
    std::optional<Message> message(qsizetype offset) const
    {
        if (m_received.size() < offset + qsizetype(sizeof(Message)))
            return std::nullopt;
        Message message;
        std::memcpy(&message, m_received.constData() + offset, sizeof message);
        return message;
    }
    QByteArray m_received;
};

} // namespace

QString DecoderClient::defaultProgram()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(self).absolutePath() + QStringLiteral("/../libexec/project1/project1-decoder");
}

struct DecoderClient::Session::State
{
    Descriptor replyRead, releaseWrite;
    std::unique_ptr<Helper> helper;
};

DecoderClient::Session::Session(const Settings &settings, const PictureFormat &format, int fileFd, qint64 fileLimit)
    : m_settings(settings), m_state(new State)
{
    int replyPipe[2], releasePipe[2];
    if (pipe2(replyPipe, O_CLOEXEC) != 0)
        return;
    m_state->replyRead = Descriptor(replyPipe[0]);
    const Descriptor replyWrite(replyPipe[1]);
    if (pipe2(releasePipe, O_CLOEXEC) != 0)
        return;
    const Descriptor releaseRead(releasePipe[0]);
    m_state->releaseWrite = Descriptor(releasePipe[1]);
    const Descriptor file(fcntl(fileFd, F_DUPFD_CLOEXEC, 10));
    if (file.get() < 0)
        return;
    m_state->helper = std::make_unique<Helper>(helperArguments(settings, format, fileLimit), releaseRead,
                                               replyWrite, file);
    if (!m_state->helper->started())
        m_state->helper.reset();
    // The ends given to the helper close here: its exit then ends the reply pipe.
}

DecoderClient::Session::~Session() = default;
DecoderClient::Session::Session(Session &&) noexcept = default;

DecoderClient::Outcome DecoderClient::Session::finish(const std::function<void()> &whileWaiting)
{
    Outcome outcome;
    if (!m_state->helper)
        return outcome;
    Helper &helper = *m_state->helper;

    const auto start = Clock::now();
    outcome.budget = m_settings.baseBudget;
    Conversation conversation;
    bool talking = true, ended = false;
    while (!ended) {
        if (Clock::now() - start > outcome.budget) {
            helper.kill_();
            helper.reap(true);
            outcome.kind = Kind::TimedOut;
            return outcome;
        }
        if (whileWaiting)
            whileWaiting();
        if (talking) {
            pollfd reply{m_state->replyRead.get(), POLLIN, 0};
            if (poll(&reply, 1, int(waitSlice.count())) > 0) {
                char buffer[4096];
                const ssize_t received = read(m_state->replyRead.get(), buffer, sizeof buffer);
                if (received > 0)
                    conversation.add(buffer, size_t(received));
                else if (received == 0 || errno != EINTR)
                    talking = false;
                if (const auto declared = conversation.declared()) {
                    outcome.declaredSize = QSize(declared->width, declared->height);
                    outcome.budget = budgetFor(m_settings, outcome.declaredSize);
                }
                if (const auto result = conversation.result(); result && result->status == Status::Decoded && outcome.image.isNull()) {
                    outcome.image = copyPixels(*result, helper.pid(), m_settings.pixelLimit);
                    m_state->releaseWrite = Descriptor(); // the helper may go
                }
            }
        } else {
            ended = helper.reap(false);
            if (!ended)
                usleep(1000);
        }
    }
    return outcomeOf(helper.status(), conversation.result(), std::move(outcome));
}

DecoderClient::Outcome DecoderClient::decode(const PictureFormat &format, const FileBytes &bytes,
                                             const std::function<void()> &whileWaiting) const
{
    return start(format, bytes.fd(), bytes.size()).finish(whileWaiting);
}
