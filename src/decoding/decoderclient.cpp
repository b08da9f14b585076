#include "decoding/decoderclient.h"

#include "decoding/decoderprotocol.h"
#include "codecs/headerchecks.h"
#include "memory/largememory.h"
#include "work/loadstages.h"

#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;
using Kind = DecoderClient::Outcome::Kind;

namespace {

constexpr std::chrono::milliseconds waitSlice{20};
// A helper that has handed over its pixels has this long to end.
constexpr std::chrono::milliseconds exitGrace{2000};
constexpr idtype_t byPidfd = idtype_t(3); // P_PIDFD, which glibc's headers lack

// Qt's conversions use a thread a core at most; the codecs none of their own. Past this,
// the helper is starting threads for no decoding's sake.
int threadLimit()
{
    return QThread::idealThreadCount() + 8;
}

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

// With SIGCHLD ignored, the kernel reaps children itself: their exit would read as
// ECHILD and their PID could be another process's by the time it is signalled.
void keepChildrenToReap()
{
    struct sigaction current{};
    sigaction(SIGCHLD, nullptr, &current);
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT)) {
        struct sigaction defaults{};
        defaults.sa_handler = SIG_DFL;
        sigaction(SIGCHLD, &defaults, nullptr);
    }
}

// The running helper, signalled and waited for through a pidfd, so that nothing can
// reach another process; killed and reaped on destruction unless already reaped.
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
        keepChildrenToReap();
        if (posix_spawn(&m_pid, argv[0], &actions, &attributes, argv.data(), environment) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (m_pid > 0) {
            m_pidfd = Descriptor(int(syscall(SYS_pidfd_open, m_pid, 0)));
            if (clock_getcpuclockid(m_pid, &m_cpuClock) != 0)
                m_cpuClock = -1;
        }
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;
    ~Helper()
    {
        if (m_pid > 0) {
            kill_();
            reap(true);
        }
    }

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }
    void kill_()
    {
        if (m_pid > 0)
            m_pidfd.get() >= 0 ? syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0) : kill(m_pid, SIGKILL);
    }
    // True once the helper has ended; how it ended is then in ending().
    bool reap(bool block)
    {
        if (m_pid <= 0)
            return true;
        siginfo_t info{};
        const int options = WEXITED | (block ? 0 : WNOHANG);
        int done;
        do
            done = m_pidfd.get() >= 0 ? waitid(byPidfd, id_t(m_pidfd.get()), &info, options)
                                      : waitid(P_PID, id_t(m_pid), &info, options);
        while (done < 0 && errno == EINTR);
        if (done == 0 && info.si_pid == 0)
            return false;
        m_ending = done == 0 ? info : siginfo_t{}; // gone unseen: not a clean exit
        m_pid = -1;
        return true;
    }
    const siginfo_t &ending() const { return m_ending; }

    // The CPU time of all its threads so far.
    std::chrono::nanoseconds cpuTime()
    {
        timespec used{};
        if (m_cpuClock != -1 && clock_gettime(m_cpuClock, &used) == 0)
            m_cpuTime = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
        return m_cpuTime;
    }

    // Its own second stop, should the editor stop watching: the kernel kills it past
    // this much CPU time.
    void limitCpu(std::chrono::milliseconds most)
    {
        const auto seconds = rlim_t(std::max<qint64>(std::chrono::ceil<std::chrono::seconds>(most).count(), 1));
        const rlimit limit{seconds, seconds};
        prlimit(m_pid, RLIMIT_CPU, &limit, nullptr);
    }

    // Its threads now, from /proc: a count the helper cannot forge.
    int threads() const
    {
        char path[64], status[4096];
        std::snprintf(path, sizeof path, "/proc/%d/status", int(m_pid));
        const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
        const ssize_t size = file.get() >= 0 ? read(file.get(), status, sizeof status - 1) : -1;
        if (size <= 0)
            return 0;
        status[size] = 0;
        const char *line = std::strstr(status, "\nThreads:");
        return line ? std::atoi(line + 9) : 0;
    }

private:
    pid_t m_pid = -1;
    Descriptor m_pidfd;
    clockid_t m_cpuClock = -1;
    std::chrono::nanoseconds m_cpuTime{0};
    siginfo_t m_ending{};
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

// The pixels whose decoding the budget pays for: the header's size as the editor read
// it; where the header gives none, the file's bytes (no such format takes less than a
// byte a pixel), which the helper's declared size may shorten. Clamped before any
// arithmetic: at most the pixel limit's worth at 32 bits.
qint64 budgetPixels(const DecoderClient::Settings &settings, const DecoderClient::Work &work, QSize declared)
{
    const qint64 most = std::max<qint64>(settings.pixelLimit / 4, 1);
    const auto area = [&](QSize size) {
        return std::min(qint64(std::max(size.width(), 0)) * qint64(std::max(size.height(), 0)), most);
    };
    if (!work.headerSize.isEmpty())
        return area(work.headerSize);
    const qint64 bound = std::clamp<qint64>(work.fileBytes, 0, most);
    return declared.isEmpty() ? bound : std::min(bound, area(declared));
}

// The helper's CPU time counts from its order; its real time from when the editor
// starts waiting, past its own reading of the file.
class Budget
{
public:
    Budget(const DecoderClient::Settings &settings, const DecoderClient::Work &work, std::chrono::nanoseconds cpuAtOrder)
        : m_settings(settings), m_work(work), m_cpuAtOrder(cpuAtOrder), m_start(Clock::now())
    {
        setFor({});
    }

    void setFor(QSize declared)
    {
        const double megapixels = double(budgetPixels(m_settings, m_work, declared)) / 1e6;
        m_cpu = m_settings.baseBudget
                + std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.budgetPerMegapixel * megapixels);
        m_wall = m_cpu * std::max(m_settings.wallCeilingFactor, 1);
    }
    std::chrono::milliseconds ceiling() const { return m_wall; }

    // The limit the helper has passed, if any.
    std::optional<std::chrono::milliseconds> passed(Helper &helper) const
    {
        if (helper.cpuTime() - m_cpuAtOrder > m_cpu)
            return m_cpu;
        if (Clock::now() - m_start > m_wall)
            return m_wall;
        return std::nullopt;
    }

private:
    const DecoderClient::Settings &m_settings;
    DecoderClient::Work m_work;
    std::chrono::nanoseconds m_cpuAtOrder;
    Clock::time_point m_start;
    std::chrono::milliseconds m_cpu{0}, m_wall{0};
};

// Uninitialised room for pixels in the layout the helper names, or a null image when
// that layout is not one of an image within the limit (counted at 32 bits a pixel at
// least, as the first stroke makes it): the helper is not trusted. Not
// faulted in ahead: the copy faults it in as the helper gives its own back, so that
// the two hold the pixels little more than once.
QImage roomFor(qint32 width, qint32 height, qint32 format, qint64 bytesPerLine, qint64 pixelLimit)
{
    if (width <= 0 || height <= 0 || format <= QImage::Format_Invalid || format >= QImage::NImageFormats)
        return {};
    const auto layout = QImage::Format(format);
    const qint64 depth = QImage::toPixelFormat(layout).bitsPerPixel();
    const qint64 minimumLine = (qint64(width) * depth + 7) / 8;
    // QImage's own bound: no row whose bits an int cannot count.
    if (depth <= 0 || width > (std::numeric_limits<int>::max() - 31) / depth)
        return {};
    if (bytesPerLine < minimumLine || bytesPerLine % 4 != 0 || bytesPerLine > pixelLimit
        || bytesPerLine * height > pixelLimit || limitedBytes(QSize(width, height), layout) > pixelLimit)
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
DecoderClient::Outcome outcomeOf(const siginfo_t &ending, const std::optional<Result> &result, DecoderClient::Outcome outcome)
{
    const bool exited = ending.si_code == CLD_EXITED;
    if (exited && ending.si_status == unconfinedExit && !result) {
        outcome.kind = Kind::Unconfined;
        return outcome;
    }
    if (!exited || ending.si_status != 0 || !result) {
        outcome.kind = Kind::Crashed;
        outcome.signal = ending.si_code == CLD_KILLED || ending.si_code == CLD_DUMPED ? ending.si_status : 0;
        return outcome;
    }
    switch (result->status) {
    case Status::Decoded:
        // Pixels from a helper that did not say what it read are not shown.
        outcome.kind = outcome.image.isNull() || outcome.readSize < 0 ? Kind::Crashed : Kind::Decoded;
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

// What the helper has said so far: at most the protocol's two messages, in a buffer of
// their size. A byte beyond them, or a result of another size than the one declared,
// breaks the conversation.
class Conversation
{
public:
    enum class State { Talking, Complete, Closed, Broken };

    // Reads what has arrived on the reply pipe.
    State receive(int reply)
    {
        char beyond;
        const size_t wanted = sizeof m_bytes - m_size;
        iovec parts[2] = {{m_bytes + m_size, wanted}, {&beyond, 1}};
        const ssize_t received = readv(reply, parts, 2);
        if (received < 0 && errno == EINTR)
            return state();
        if (received <= 0)
            return m_state = m_state == State::Complete ? State::Complete : State::Closed;
        if (size_t(received) > wanted)
            return m_state = State::Broken;
        m_size += size_t(received);
        m_state = m_size == sizeof m_bytes ? State::Complete : State::Talking;
        if (contradicts())
            m_state = State::Broken;
        return m_state;
    }
    State state() const { return m_state; }

    std::optional<Declared> declared() const { return message<Declared>(0); }
    std::optional<Result> result() const { return message<Result>(sizeof(Declared)); }

private:
    bool contradicts() const
    {
        const std::optional<Declared> told = declared();
        const std::optional<Result> answer = result();
        return told && answer && (told->width != 0 || told->height != 0)
               && (answer->width != told->width || answer->height != told->height);
    }

    template<typename Message>
    std::optional<Message> message(size_t offset) const
    {
        if (m_size < offset + sizeof(Message))
            return std::nullopt;
        Message message;
        std::memcpy(&message, m_bytes + offset, sizeof message);
        return message;
    }

    char m_bytes[sizeof(Declared) + sizeof(Result)];
    size_t m_size = 0;
    State m_state = State::Talking;
};

// Waits up to one slice for the reply pipe (while it is open) or the helper's end;
// true when the pipe can be read.
bool awaitEither(int reply, const Helper &helper)
{
    pollfd watched[2] = {{reply, POLLIN, 0}, {helper.pidfd(), POLLIN, 0}};
    const int ready = poll(watched, 2, int(waitSlice.count()));
    if (ready < 0 && errno != EINTR)
        usleep(1000);
    return ready > 0 && watched[0].revents != 0;
}

// A helper that cannot be trusted to end: killed and reaped, its outcome as given.
DecoderClient::Outcome stopped(Helper &helper, DecoderClient::Outcome outcome, Kind kind)
{
    helper.kill_();
    helper.reap(true);
    outcome.kind = kind;
    return outcome;
}

} // namespace

bool DecoderClient::Outcome::read(QByteArrayView bytes) const
{
    return readSize == bytes.size() && readDigest == bytesDigest(bytes);
}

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
    std::chrono::nanoseconds cpuAtOrder{0};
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
    else // until the editor knows the picture: the ceiling of the largest
        running->helper->limitCpu(Budget(settings, {QSize(), settings.pixelLimit}, {}).ceiling());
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
    if (running->helper)
        running->cpuAtOrder = running->helper->cpuTime();
    return Session(m_settings, std::move(running));
}

DecoderClient::Session::Session(const Settings &settings, std::unique_ptr<Running> running)
    : m_settings(settings), m_running(std::move(running))
{
}

DecoderClient::Session::~Session() = default;
DecoderClient::Session::Session(Session &&) noexcept = default;

DecoderClient::Outcome DecoderClient::Session::finish(const Work &work, const std::function<void()> &whileWaiting)
{
    Outcome outcome;
    if (!m_running->helper)
        return outcome;
    Helper &helper = *m_running->helper;
    const int reply = m_running->replyRead.get();

    Budget budget(m_settings, work, m_running->cpuAtOrder);
    helper.limitCpu(budget.ceiling());
    Conversation conversation;
    // Until the result is in, or the helper has closed the pipe and ended without one.
    while (conversation.state() == Conversation::State::Talking
           || (conversation.state() == Conversation::State::Closed && !helper.reap(false))) {
        if (const auto passed = budget.passed(helper)) {
            outcome.budget = *passed;
            return stopped(helper, std::move(outcome), Kind::TimedOut);
        }
        if (helper.threads() > threadLimit())
            return stopped(helper, std::move(outcome), Kind::Crashed);
        if (whileWaiting)
            whileWaiting();
        const bool talking = conversation.state() == Conversation::State::Talking;
        if (awaitEither(talking ? reply : -1, helper) && conversation.receive(reply) == Conversation::State::Broken)
            return stopped(helper, std::move(outcome), Kind::Crashed);
        if (const auto declared = conversation.declared()) {
            outcome.declaredSize = QSize(declared->width, declared->height);
            outcome.readSize = declared->fileSize;
            outcome.readDigest = declared->digest;
            budget.setFor(outcome.declaredSize);
        }
    }
    const std::optional<Result> result = conversation.result();
    if (result && result->status == Status::Decoded) {
        outcome.image = copyPixels(*result, helper.pid(), m_running->control, m_settings, whileWaiting);
        if (outcome.image.isNull()) // refused: nothing more to hear from this helper
            return stopped(helper, std::move(outcome), Kind::Crashed);
        m_running->control = Descriptor(); // the helper may go
    }
    // It has said all it may: it now ends, with nothing more on the pipe.
    const auto deadline = Clock::now() + exitGrace;
    while (!helper.reap(false)) {
        if (Clock::now() > deadline)
            return stopped(helper, std::move(outcome), Kind::Crashed);
        awaitEither(-1, helper);
    }
    if (result && awaitEither(reply, helper) && conversation.receive(reply) != Conversation::State::Complete) {
        outcome.image = QImage();
        outcome.kind = Kind::Crashed;
        return outcome;
    }
    return outcomeOf(helper.ending(), result, std::move(outcome));
}

DecoderClient::Outcome DecoderClient::decode(const PictureFormat &format, const FileBytes &bytes,
                                             const std::function<void()> &whileWaiting)
{
    const Work work{headerSize(format, bytes.bytes()), bytes.size()};
    return start(format, bytes.fd(), bytes.size()).finish(work, whileWaiting);
}
