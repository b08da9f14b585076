#include "decoderclient.h"

#include "decoderprotocol.h"
#include "largememory.h"
#include "loadstages.h"

#include <QFileInfo>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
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
    Helper(const QStringList &arguments, const Descriptor &control, const Descriptor &reply)
    {
        const Descriptor controlHigh = control.high(), replyHigh = reply.high();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, controlHigh.get(), controlFd);
        posix_spawn_file_actions_adddup2(&actions, replyHigh.get(), replyFd);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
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
        // Nothing of the editor's environment; only glibc's setting that gives the
        // codecs' own big buffers huge pages, read before the helper's main() runs.
        char hugePages[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
        char *environment[] = {hugePages, nullptr};
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environment) != 0)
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

QStringList helperArguments(const DecoderClient::Settings &settings)
{
    return QStringList{settings.program, QString::number(settings.pixelLimit)} + settings.extraArguments;
}

// Hands the helper what to decode and the open file; false when it is gone.
bool sendOrder(const Descriptor &control, const PictureFormat &format, int fileFd, qint64 fileLimit)
{
    Order order;
    const QByteArray ext = QByteArray(format.extensions).split(';').first();
    std::memcpy(order.format, ext.constData(), size_t(std::min<qsizetype>(ext.size(), sizeof order.format - 1)));
    order.fileLimit = fileLimit;
    iovec data{&order, sizeof order};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fileFd, sizeof(int));
    ssize_t sent;
    do
        sent = sendmsg(control.get(), &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == ssize_t(sizeof order);
}

std::chrono::milliseconds budgetFor(const DecoderClient::Settings &settings, QSize declared)
{
    const double megapixels = double(std::max(declared.width(), 0)) * std::max(declared.height(), 0) / 1e6;
    return settings.baseBudget
           + std::chrono::duration_cast<std::chrono::milliseconds>(settings.budgetPerMegapixel * megapixels);
}

// Uninitialised room for pixels in the layout the helper names, or a null image when
// that layout is not one of an image within the limit: the helper is not trusted. Not
// faulted in ahead: the copy faults it in as the helper gives its own back, so that
// the two hold the pixels little more than once.
QImage roomFor(qint32 width, qint32 height, qint32 format, qint64 bytesPerLine, qint64 pixelLimit)
{
    if (width <= 0 || height <= 0 || format <= QImage::Format_Invalid || format >= QImage::NImageFormats)
        return {};
    const auto layout = QImage::Format(format);
    const qint64 minimumLine = (qint64(width) * QImage::toPixelFormat(layout).bitsPerPixel() + 7) / 8;
    if (bytesPerLine < minimumLine || bytesPerLine % 4 != 0 || bytesPerLine > pixelLimit
        || bytesPerLine * height > pixelLimit)
        return {};
    QImage room = largeImage(width, height, qsizetype(bytesPerLine), layout);
    return room.bytesPerLine() == bytesPerLine ? room : QImage();
}

// The pixels are copied out of the helper, never run or mapped, a slice at a time:
// after each the helper is told, so that it gives that memory back, and betweenSlices
// runs, so that a copy held up by a busy machine can be watched and stopped.
QImage copyPixels(const Result &result, pid_t helper, const Descriptor &control, const DecoderClient::Settings &settings,
                  const std::function<void()> &betweenSlices)
{
    reachLoadStage(LoadStage::Decoded);
    const qint64 pixelLimit = settings.pixelLimit;
    if (result.colorCount < 0 || result.colorCount > 256)
        return {};
    QImage image = roomFor(result.width, result.height, result.format, result.bytesPerLine, pixelLimit);
    if (image.isNull())
        return {};
    const qint64 size = image.sizeInBytes();
    const qint64 slice = std::max<qint64>(settings.copySlice, 1);
    for (qint64 done = 0; done < size;) {
        const size_t length = size_t(std::min(slice, size - done));
        iovec local{image.bits() + done, length};
        iovec remote{reinterpret_cast<void *>(quintptr(result.address + quint64(done))), length};
        const ssize_t copied = process_vm_readv(helper, &local, 1, &remote, 1, 0);
        if (copied <= 0)
            return {};
        done += copied;
        // Told later with a larger count when the socket is full.
        const Copied told{done};
        send(control.get(), &told, sizeof told, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (betweenSlices)
            betweenSlices();
    }
    if (result.colorCount > 0)
        image.setColorTable(QList<QRgb>(result.colors, result.colors + result.colorCount));
    reachLoadStage(LoadStage::PixelsCopied);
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

// A started helper and the editor's ends of its socket and pipe.
struct DecoderClient::Running
{
    Descriptor control, replyRead;
    std::unique_ptr<Helper> helper;
};

namespace {

std::unique_ptr<DecoderClient::Running> launch(const DecoderClient::Settings &settings)
{
    auto running = std::make_unique<DecoderClient::Running>();
    int control[2], reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0)
        return running;
    running->control = Descriptor(control[0]);
    const Descriptor helperControl(control[1]);
    if (pipe2(reply, O_CLOEXEC) != 0)
        return running;
    running->replyRead = Descriptor(reply[0]);
    const Descriptor replyWrite(reply[1]);
    running->helper = std::make_unique<Helper>(helperArguments(settings), helperControl, replyWrite);
    if (!running->helper->started())
        running->helper.reset();
    // The ends given to the helper close here: its exit then ends the reply pipe.
    return running;
}

} // namespace

DecoderClient::DecoderClient() = default;
DecoderClient::DecoderClient(Settings settings) : m_settings(std::move(settings)) {}
DecoderClient::DecoderClient(DecoderClient &&) noexcept = default;
DecoderClient &DecoderClient::operator=(DecoderClient &&) noexcept = default;
DecoderClient::~DecoderClient() = default;

void DecoderClient::prepare()
{
    if (!m_prepared)
        m_prepared = launch(m_settings);
}

void DecoderClient::dropPrepared()
{
    m_prepared.reset();
}

DecoderClient::Session DecoderClient::start(const PictureFormat &format, int fileFd, qint64 fileLimit)
{
    std::unique_ptr<Running> running = std::move(m_prepared);
    // One prepared earlier may have been killed while it waited: a new one then.
    if (!running || !running->helper || !sendOrder(running->control, format, fileFd, fileLimit)) {
        running = launch(m_settings);
        // One that cannot take its order has died: finish() reports what became of it.
        if (running->helper)
            sendOrder(running->control, format, fileFd, fileLimit);
    }
    return Session(m_settings, std::move(running));
}

DecoderClient::Session::Session(const Settings &settings, std::unique_ptr<Running> running)
    : m_settings(settings), m_running(std::move(running))
{
}

DecoderClient::Session::~Session() = default;
DecoderClient::Session::Session(Session &&) noexcept = default;

DecoderClient::Outcome DecoderClient::Session::finish(const std::function<void()> &whileWaiting)
{
    Outcome outcome;
    if (!m_running->helper)
        return outcome;
    Helper &helper = *m_running->helper;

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
            pollfd reply{m_running->replyRead.get(), POLLIN, 0};
            if (poll(&reply, 1, int(waitSlice.count())) > 0) {
                char buffer[4096];
                const ssize_t received = read(m_running->replyRead.get(), buffer, sizeof buffer);
                if (received > 0)
                    conversation.add(buffer, size_t(received));
                else if (received == 0 || errno != EINTR)
                    talking = false;
                if (const auto declared = conversation.declared()) {
                    outcome.declaredSize = QSize(declared->width, declared->height);
                    outcome.budget = budgetFor(m_settings, outcome.declaredSize);
                }
                if (const auto result = conversation.result(); result && result->status == Status::Decoded && outcome.image.isNull()) {
                    outcome.image = copyPixels(*result, helper.pid(), m_running->control, m_settings, whileWaiting);
                    m_running->control = Descriptor(); // the helper may go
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
                                             const std::function<void()> &whileWaiting)
{
    return start(format, bytes.fd(), bytes.size()).finish(whileWaiting);
}
