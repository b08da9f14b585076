#include "confinement.h"

#include "faults.h"
#include "protocol/decoderprotocol.h"
#include "protocol/procstat.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace Confinement {

namespace {

// Every descriptor from the protocol's last on: close_range where the kernel has it
// (5.9), else each one /proc lists, else each one below the descriptor limit.
bool closeOtherDescriptors()
{
    const int first = DecoderProtocol::firstUnusedFd;
    if (!faultAt("closerangefails") && syscall(SYS_close_range, unsigned(first), ~0U, 0) == 0)
        return true;
    if (DIR *listing = opendir("/proc/self/fd")) {
        std::vector<int> found; // closed once listed: the listing may not change under readdir
        while (const dirent *entry = readdir(listing))
            if (const int fd = std::atoi(entry->d_name); fd >= first && fd != dirfd(listing))
                found.push_back(fd);
        closedir(listing);
        for (const int fd : found)
            close(fd);
        return true;
    }
    rlimit open{};
    if (getrlimit(RLIMIT_NOFILE, &open) != 0 || open.rlim_cur > rlim_t(1) << 20)
        return false;
    for (int fd = first; fd < int(open.rlim_cur); ++fd)
        close(fd);
    return true;
}

// Whether the helper runs on one thread, as /proc says.
bool singleThreaded()
{
    char stat[1024];
    const int file = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    const ssize_t size = file >= 0 ? read(file, stat, sizeof stat) : -1;
    if (file >= 0)
        close(file);
    return threadsWithin(std::string_view(stat, size_t(std::max<ssize_t>(size, 0))), 1);
}

} // namespace

void limitProcess()
{
    // The editor may die first; its helper must not outlive it.
    const pid_t editor = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != editor)
        _exit(1);
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    clearenv();
    if (!closeOtherDescriptors())
        _exit(DecoderProtocol::unconfinedExit);
}

void limitAddressSpace([[maybe_unused]] qint64 bytes)
{
#if !defined(__SANITIZE_ADDRESS__) // its shadow memory alone passes any sensible limit
    const rlimit space{rlim_t(bytes), rlim_t(bytes)};
    setrlimit(RLIMIT_AS, &space);
#endif
}

DecoderProtocol::Root enterEmptyRoot()
{
    using DecoderProtocol::Root;
    if (faultAt("rootrefused") || unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        // How kernels and containers refuse namespaces: not allowed (EPERM), none left
        // to have (ENOSPC, user.max_user_namespaces=0), none built in (EINVAL, ENOSYS).
        // EINVAL also answers a process with threads, which would be the helper's fault.
        const int error = faultAt("rootrefused") ? EPERM : errno;
        const bool refused = error == EPERM || error == ENOSPC || error == ENOSYS || (error == EINVAL && singleThreaded());
        return refused ? Root::Refused : Root::Failed;
    }
    // The mounts change in this namespace only. chroot rather than pivot_root: the
    // old root then needs no unmounting, which can take milliseconds.
    constexpr const char *emptyDir = "/tmp";
    const bool entered = !faultAt("rootfails") && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                         && mount("none", emptyDir, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") == 0
                         && chdir(emptyDir) == 0 && chroot(".") == 0 && chdir("/") == 0;
    return entered ? Root::Entered : Root::Failed;
}

namespace {

void allow(scmp_filter_ctx filter, int call)
{
    seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
}

// Every capability goes: those of an editor started as root, and those the helper
// holds in a namespace of its own.
bool dropCapabilities()
{
    for (int capability = 0; prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability)
        prctl(PR_CAPBSET_DROP, capability, 0, 0, 0); // refused without any to drop
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &header, sets) != 0 || syscall(SYS_capget, &header, sets) != 0)
        return false;
    for (const __user_cap_data_struct &set : sets)
        if (set.effective || set.permitted || set.inheritable)
            return false;
    return true;
}

// The options the helper's libraries use once the filter is in (Qt names its pool's
// threads), and reads of its own confinement that change nothing; any other, such as
// clearing the death signal or the dumpable flag, fails.
void allowPrctl(scmp_filter_ctx filter)
{
    const std::initializer_list<scmp_datum_t> allowed = {PR_GET_PDEATHSIG, PR_GET_DUMPABLE, PR_SET_NAME, PR_GET_NAME,
                                                         PR_GET_SECCOMP, PR_GET_NO_NEW_PRIVS};
    // A rule for every option: one without conditions would override the others.
    const scmp_datum_t highest = std::max(allowed);
    for (scmp_datum_t option = 0; option <= highest; ++option) {
        const bool allow = std::find(allowed.begin(), allowed.end(), option) != allowed.end();
        seccomp_rule_add(filter, allow ? SCMP_ACT_ALLOW : SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                         SCMP_A0(SCMP_CMP_EQ, option));
    }
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_GT, highest));
}

// The filter, built ahead of loading it.
scmp_filter_ctx builtFilter = nullptr;

// Memory, time, signals and the end of the process: what decoding needs.
void allowDecoding(scmp_filter_ctx filter)
{
    for (int call : {SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise),
                     SCMP_SYS(futex), SCMP_SYS(exit), SCMP_SYS(exit_group), SCMP_SYS(rt_sigreturn),
                     SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack),
                     SCMP_SYS(clock_gettime), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),
                     SCMP_SYS(gettimeofday), SCMP_SYS(getpid), SCMP_SYS(gettid),
                     SCMP_SYS(sched_yield), SCMP_SYS(sched_getaffinity), SCMP_SYS(set_robust_list),
                     SCMP_SYS(rseq), SCMP_SYS(getrandom), SCMP_SYS(capget), SCMP_SYS(lseek),
                     SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(close), SCMP_SYS(read),
                     SCMP_SYS(pread64), SCMP_SYS(getrusage), SCMP_SYS(sysinfo),
                     SCMP_SYS(restart_syscall)})
        allow(filter, call);
    allowPrctl(filter);
}

// Memory may be mapped, but never executable: no code arrives with a file. Refused
// rather than fatal, since Qt's regular expressions try to compile themselves to code
// and fall back to interpreting when they cannot. Writes only to the editor's pipe and
// to standard error (/dev/null or the editor's); on the control socket, the rows ready
// out and the rows copied in, neither waiting.
void allowOnlyPlainMemoryAndReplies(scmp_filter_ctx filter)
{
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
    }
    for (scmp_datum_t fd : {DecoderProtocol::replyFd, STDERR_FILENO}) {
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(write), 1, SCMP_A0(SCMP_CMP_EQ, fd));
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(writev), 1, SCMP_A0(SCMP_CMP_EQ, fd));
    }
    for (int call : {SCMP_SYS(sendto), SCMP_SYS(recvfrom)})
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(DecoderProtocol::controlFd)));
}

// Limits may be read (new threads size their stacks by them), not changed. Threads for
// Qt's own conversions, but no new processes: clone3 hides its flags from the filter;
// told it is missing, glibc falls back to clone. A plugin looking for a file later
// fails gently instead of killing the decode.
void allowThreadsButNoFiles(scmp_filter_ctx filter)
{
    seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A2(SCMP_CMP_EQ, 0));
    seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1, SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD, CLONE_THREAD));
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    for (int call : {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(stat), SCMP_SYS(access),
                     SCMP_SYS(readlink), SCMP_SYS(statx)})
        seccomp_rule_add(filter, SCMP_ACT_ERRNO(EACCES), call, 0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer probes memory by writing it into a pipe of its own.
    for (int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(write)})
        allow(filter, call);
#endif
}

} // namespace

bool prepareFilter()
{
    if (!dropCapabilities())
        return false;
    // Anything not listed kills the helper, which the editor reports as a refused file.
    scmp_filter_ctx filter = builtFilter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!filter)
        return false;
    // Every thread gets it, should a reader or library have started one before it loads.
    if (faultAt("tsyncfails") || seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) != 0)
        return false;
    allowDecoding(filter);
    allowOnlyPlainMemoryAndReplies(filter);
    allowThreadsButNoFiles(filter);
    return true;
}

bool forbidSystemAccess()
{
    if (!builtFilter)
        return false;
    const bool loaded = seccomp_load(builtFilter) == 0;
    seccomp_release(builtFilter);
    builtFilter = nullptr;
    return loaded;
}

Prepared prepareAllButTheFilter()
{
    Prepared prepared;
    prepared.root = enterEmptyRoot();
    prepared.filterBuilt = prepareFilter();
    return prepared;
}

} // namespace Confinement
