#pragma once
#include <QStringList>
#include <atomic>
#include <chrono>
#include <sys/types.h>
#include <sys/wait.h>
#include <utility>

// How the editor waits for its helpers' ends: waitid, or a test's stand-in for it that
// plays an older kernel or another waiter in the same process.
using HelperWaiter = int (*)(idtype_t, id_t, siginfo_t *, int);
inline std::atomic<HelperWaiter> helperWaiter{&::waitid};

// An owned file descriptor.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    Descriptor(Descriptor &&other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor &operator=(Descriptor &&other) noexcept { std::swap(m_fd, other.m_fd); return *this; }
    ~Descriptor();
    int get() const { return m_fd; }
    // A copy numbered above the protocol's descriptors, so that placing it cannot clash.
    Descriptor high() const;

private:
    int m_fd;
};


// Whether the process of this pidfd has ended; false without one.
bool pidfdShowsEnd(int pidfd);

// The running helper, signalled and waited for through a pidfd, so that nothing can
// reach another process (the calls that take its PID are made only while its pidfd
// shows it running, or their results are used only when it still does after them:
// until it ends it cannot be reaped, so its PID is no other process's); killed on destruction, and reaped then or later, off the
// caller's thread, unless already reaped.
class HelperProcess
{
public:
    // Starts arguments[0] with control and reply as its descriptors 0 and 1, stderr on
    // /dev/null, no environment but glibc's huge-page setting.
    HelperProcess(const QStringList &arguments, const Descriptor &control, const Descriptor &reply);
    HelperProcess(const HelperProcess &) = delete;
    HelperProcess &operator=(const HelperProcess &) = delete;
    ~HelperProcess();

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    int pidfd() const { return m_pidfd.get(); }
    void kill_();
    // True once the helper has ended; how it ended is then in ending(), empty (no exit
    // status, no signal) when its end could not be seen: another waiter in the editor
    // took it (ECHILD), or it cannot be waited for, and is then killed.
    bool reap(bool block);
    const siginfo_t &ending() const { return m_ending; }
    // Whether it has ended, every thread of it: its pidfd reads so.
    bool ended() const;

    // The CPU time of all its threads so far.
    std::chrono::nanoseconds cpuTime();
    // Its own second stop, should the editor stop watching: the kernel kills it past
    // this much CPU time.
    void limitCpu(std::chrono::milliseconds most);
    // Whether its threads now, from /proc (a count the helper cannot forge), are at
    // most limit. A count that cannot be read is over it.
    bool threadsAtMost(int limit) const;

private:
    HelperProcess(pid_t pid, Descriptor pidfd, bool waitByPidfd);
    // Whether its PID still names it: it has not ended, so no one has reaped it. Without
    // a pidfd (before Linux 5.3) it is taken as still there.
    bool pidNamesIt() const;
    void reapLater();

    pid_t m_pid = -1;
    Descriptor m_pidfd;
    bool m_waitByPidfd = true;
    clockid_t m_cpuClock = -1;
    std::chrono::nanoseconds m_cpuTime{0};
    siginfo_t m_ending{};
};
