#include "helperclient/helperprocess.h"

#include "protocol/decoderprotocol.h"
#include "protocol/procstat.h"

#include <QFile>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr idtype_t byPidfd = idtype_t(3); // P_PIDFD, which glibc's headers lack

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

// The helper's descriptors in their places, stderr on /dev/null, every signal at its
// default and none blocked.
struct SpawnSetup
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    SpawnSetup(const Descriptor &control, const Descriptor &reply)
    {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, control.get(), DecoderProtocol::controlFd);
        posix_spawn_file_actions_adddup2(&actions, reply.get(), DecoderProtocol::replyFd);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_init(&attributes);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigfillset(&defaults);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup()
    {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
};

} // namespace

Descriptor::~Descriptor()
{
    if (m_fd >= 0)
        close(m_fd);
}

Descriptor Descriptor::high() const
{
    return Descriptor(fcntl(m_fd, F_DUPFD_CLOEXEC, 10));
}

HelperProcess::HelperProcess(const QStringList &arguments, const Descriptor &control, const Descriptor &reply)
{
    const Descriptor controlHigh = control.high(), replyHigh = reply.high();
    const SpawnSetup setup(controlHigh, replyHigh);
    QList<QByteArray> encoded;
    for (const QString &argument : arguments)
        encoded << QFile::encodeName(argument);
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Nothing of the editor's environment; only glibc's setting that gives the readers'
    // own big buffers huge pages, read before the helper's main() runs.
    char hugePages[] = "GLIBC_TUNABLES=glibc.malloc.hugetlb=1";
    char *environment[] = {hugePages, nullptr};
    keepChildrenToReap();
    if (posix_spawn(&m_pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environment) != 0)
        m_pid = -1;
    if (m_pid > 0) {
        m_pidfd = Descriptor(int(syscall(SYS_pidfd_open, m_pid, 0)));
        if (clock_getcpuclockid(m_pid, &m_cpuClock) != 0)
            m_cpuClock = -1;
    }
}

HelperProcess::HelperProcess(pid_t pid, Descriptor pidfd, bool waitByPidfd)
    : m_pid(pid), m_pidfd(std::move(pidfd)), m_waitByPidfd(waitByPidfd)
{
}

HelperProcess::~HelperProcess()
{
    if (m_pid > 0) {
        kill_();
        if (!reap(false))
            reapLater();
    }
}

void HelperProcess::kill_()
{
    if (m_pid > 0)
        m_pidfd.get() >= 0 ? syscall(SYS_pidfd_send_signal, m_pidfd.get(), SIGKILL, nullptr, 0) : kill(m_pid, SIGKILL);
}

bool HelperProcess::reap(bool block)
{
    if (m_pid <= 0)
        return true;
    siginfo_t info{};
    const int options = WEXITED | (block ? 0 : WNOHANG);
    int done, error;
    for (;;) {
        const bool byFd = m_pidfd.get() >= 0 && m_waitByPidfd;
        done = helperWaiter.load()(byFd ? byPidfd : P_PID, byFd ? id_t(m_pidfd.get()) : id_t(m_pid), &info, options);
        error = done == 0 ? 0 : errno;
        if (error == EINVAL && byFd)
            m_waitByPidfd = false; // Linux 5.3: pidfds, but waitid takes none; it is still this process's child
        else if (error != EINTR)
            break;
    }
    if (done == 0 && info.si_pid == 0)
        return false;
    // After ECHILD its PID may be another process's: only its pidfd may be signalled.
    if (error != 0 && (error != ECHILD || m_pidfd.get() >= 0))
        kill_();
    m_ending = done == 0 ? info : siginfo_t{};
    m_pid = -1;
    return true;
}

bool pidfdShowsEnd(int pidfd)
{
    pollfd end{pidfd, POLLIN, 0};
    return pidfd >= 0 && poll(&end, 1, 0) == 1;
}

bool HelperProcess::ended() const
{
    return pidfdShowsEnd(m_pidfd.get());
}

bool HelperProcess::pidNamesIt() const
{
    return m_pid > 0 && !ended();
}

std::chrono::nanoseconds HelperProcess::cpuTime()
{
    timespec used{};
    if (m_cpuClock != -1 && clock_gettime(m_cpuClock, &used) == 0 && pidNamesIt())
        m_cpuTime = std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    return m_cpuTime;
}

void HelperProcess::limitCpu(std::chrono::milliseconds most)
{
    const auto seconds = rlim_t(std::max<qint64>(std::chrono::ceil<std::chrono::seconds>(most).count(), 1));
    const rlimit limit{seconds, seconds};
    if (pidNamesIt())
        prlimit(m_pid, RLIMIT_CPU, &limit, nullptr);
}

bool HelperProcess::threadsAtMost(int limit) const
{
    char path[64], stat[1024];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(m_pid));
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    const ssize_t size = file.get() >= 0 ? read(file.get(), stat, sizeof stat) : -1;
    // Read, then asked whether it was the helper's: one that has ended has no threads.
    if (!pidNamesIt())
        return true;
    return threadsWithin(std::string_view(stat, size_t(std::max<ssize_t>(size, 0))), limit);
}

// Its end waited for on a thread of its own, so that a helper killed in uninterruptible
// I/O holds up no window. Without a thread, it is left a zombie until the editor exits:
// killed already, it holds nothing but its entry.
void HelperProcess::reapLater()
{
    auto *left = new HelperProcess(std::exchange(m_pid, -1), std::move(m_pidfd), m_waitByPidfd);
    try {
        std::thread([left] {
            left->reap(true);
            delete left;
        }).detach();
    } catch (const std::system_error &) {
        left->m_pid = -1;
        delete left;
    }
}
