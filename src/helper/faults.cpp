#include "faults.h"

#include "protocol/framing.h"
#include "memory/filebytes.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <linux/capability.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(DECODER_FAULTS)

namespace {
const char *faults[4] = {};
bool emptyRootExpected = false;

bool is(const char *name)
{
    for (const char *fault : faults)
        if (fault && std::strcmp(fault, name) == 0)
            return true;
    return false;
}

void crash()
{
    *static_cast<volatile int *>(nullptr) = 0;
}

[[noreturn]] void sleepForever()
{
    for (;;)
        sleep(1000);
}

[[noreturn]] void spinForever()
{
    for (;;)
        asm volatile("");
}

bool hasType(int fd, mode_t type)
{
    struct stat status;
    return fstat(fd, &status) == 0 && (status.st_mode & S_IFMT) == type;
}

// The protocol's descriptors, standard error on /dev/null, the picture file, and
// nothing else.
bool onlyItsDescriptors()
{
    bool only = hasType(DecoderProtocol::controlFd, S_IFSOCK) && hasType(DecoderProtocol::replyFd, S_IFIFO)
                && hasType(STDERR_FILENO, S_IFCHR);
    struct stat status; // the picture file is mapped, and its descriptor closed, before decoding
    for (int fd = DecoderProtocol::firstUnusedFd; fd < 1024; ++fd)
        only = only && fstat(fd, &status) == -1;
    return only;
}

bool noCapabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, sets) != 0)
        return false;
    for (const __user_cap_data_struct &set : sets)
        if (set.effective || set.permitted || set.inheritable)
            return false;
    return true;
}

bool outsideVisible()
{
    struct stat status;
    return stat("/usr", &status) == 0 || stat("/etc/passwd", &status) == 0 || errno != ENOENT;
}

// Whether the confinement is all there: anything missing crashes the helper.
void audit()
{
    int deathSignal = 0;
    rlimit core{}, space{};
    prctl(PR_GET_PDEATHSIG, &deathSignal);
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_AS, &space);
    bool confined = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1
                    && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2 && deathSignal == SIGKILL
                    && core.rlim_max == 0 && (!environ || !environ[0]);
#if !defined(__SANITIZE_ADDRESS__)
    confined = confined && space.rlim_max != RLIM_INFINITY;
#endif
    confined = confined && onlyItsDescriptors() && noCapabilities();
    confined = confined && prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0) == -1 && errno == EPERM;
    confined = confined && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == -1 && errno == EPERM;
    if (emptyRootExpected)
        confined = confined && !outsideVisible();
    if (!confined)
        crash();
}

// A filter of its own that refuses every later one, as a kernel without seccomp would.
void refuseLaterFilters()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(seccomp), 0);
    seccomp_rule_add(filter, SCMP_ACT_ERRNO(EINVAL), SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP));
    seccomp_load(filter);
    seccomp_release(filter);
}

void writeWithoutEnd()
{
    static const char garbage[65536] = {};
    for (;;)
        if (write(DecoderProtocol::replyFd, garbage, sizeof garbage) < 0)
            std::_Exit(1);
}

void answer(const void *message, size_t size)
{
    if (!DecoderProtocol::writeWhole(DecoderProtocol::replyFd, message, size))
        std::_Exit(1);
}

quint32 pixels[16 * 16] = {};

quint64 pixelsAddress()
{
    return quint64(reinterpret_cast<quintptr>(pixels));
}

DecoderProtocol::Result decodedResult(qint32 width, qint32 height, qint32 format, qint64 bytesPerLine, const void *at)
{
    DecoderProtocol::Result result;
    result.status = DecoderProtocol::Status::Decoded;
    result.width = width;
    result.height = height;
    result.format = format;
    result.bytesPerLine = bytesPerLine;
    result.address = quint64(reinterpret_cast<quintptr>(at));
    return result;
}

// Offers 32-bit pixels of the size given, the first streamed bytes as told, and waits
// to be read.
[[noreturn]] void answerPixels(qint32 width, qint32 height, qint64 streamed = 0)
{
    DecoderProtocol::Result result = decodedResult(width, height, 4, qint64(width) * 4, pixels); // RGB32
    result.streamed = streamed;
    answer(&result, sizeof result);
    sleepForever();
}

// Offers 16 x 16 palette pixels of every index, 0 to 255, with a table of the given
// number of colours, and waits to be read.
[[noreturn]] void answerPalette(int colours)
{
    static uchar indices[16 * 16];
    for (int i = 0; i < 256; ++i)
        indices[i] = uchar(i);
    const DecoderProtocol::Declared declared{16, 16};
    answer(&declared, sizeof declared);
    DecoderProtocol::Result result = decodedResult(16, 16, 3, 16, indices); // Indexed8
    result.colorCount = colours;
    std::fill_n(result.colors, colours, 0xff336699u);
    answer(&result, sizeof result);
    sleepForever();
}

// Declares one size, then offers 32-bit pixels of another, and waits to be read.
[[noreturn]] void answerDecoded(DecoderProtocol::Declared declared, qint32 width, qint32 height)
{
    answer(&declared, sizeof declared);
    answerPixels(width, height);
}

void spendCpu(std::chrono::milliseconds spent)
{
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
    };
    const auto until = now() + spent;
    while (now() < until)
        ;
}

// Declares 16 x 16 pixels of 32 bits where the editor can copy them and tells rows of
// them ready, each after perRow of its CPU time, up to rows.
void tellRows(int rows, std::chrono::milliseconds perRow)
{
    const DecoderProtocol::Declared declared{16, 16, 4, 16 * 4, pixelsAddress()};
    answer(&declared, sizeof declared);
    for (int row = 1; row <= rows; ++row) {
        spendCpu(perRow);
        const DecoderProtocol::Ready ready{qint64(row) * 16 * 4};
        DecoderProtocol::send(DecoderProtocol::controlFd, ready, DecoderProtocol::Wait::Yes);
    }
}

// The thread started before the filter: 1 once the filter is loaded, 2 once the thread
// has found itself under it.
std::atomic<int> earlyThread{0};

void startEarlyThread()
{
    std::thread([] {
        earlyThread.wait(0);
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 2)
            crash();
        earlyThread = 2;
        earlyThread.notify_all();
    }).detach();
}

int sleepingThread(void *)
{
    sleepForever();
}

// Threads on small stacks of their own, made as directly as a hostile decoder would.
void startThreadsUntilRefused()
{
    constexpr size_t stackSize = 16384;
    constexpr int flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;
    for (int started = 0; started < 100000; ++started) {
        char *stack = static_cast<char *>(std::malloc(stackSize));
        if (!stack || clone(sleepingThread, stack + stackSize, flags, nullptr) == -1)
            break;
    }
    sleepForever();
}
} // namespace

void chooseFault(int argc, char **argv)
{
    size_t chosen = 0;
    for (int i = 2; i < argc; ++i) {
        if (std::strncmp(argv[i], "--fault=", 8) == 0 && chosen < std::size(faults))
            faults[chosen++] = argv[i] + 8;
        emptyRootExpected = emptyRootExpected || std::strcmp(argv[i], "--empty-root") == 0;
    }
    if (is("unconfined"))
        refuseLaterFilters();
    if (is("sharedmapfails"))
        refuseSharedSealedMappingsForTests(true);
}

bool faultAt(const char *step)
{
    return is(step);
}

bool injectFault()
{
    if (is("crash"))
        crash();
    if (is("hang"))
        spinForever();
    if (is("allocate")) {
        while (void *block = std::malloc(64 << 20))
            std::memset(block, 1, 4096);
        return true; // as a reader does when it cannot get its memory
    }
    if (is("allocate-new")) { // as a reader's containers do, until new throws
        std::vector<std::unique_ptr<char[]>> blocks;
        for (;;)
            std::memset(blocks.emplace_back(new char[64 << 20]).get(), 1, 4096);
    }
    if (is("syscall"))
        socket(AF_INET, SOCK_STREAM, 0);
    if (is("audit"))
        audit();
    return false;
}

void misbehaveBeforeFilter()
{
    if (is("shut-control"))
        shutdown(DecoderProtocol::controlFd, SHUT_WR);
    if (is("thread-before-filter"))
        startEarlyThread();
}

void misbehaveOnceConfined()
{
    if (is("thread-before-filter")) {
        earlyThread = 1;
        earlyThread.notify_all();
        earlyThread.wait(1);
    }
    if (is("flood"))
        writeWithoutEnd();
    if (is("declare-huge")) {
        const DecoderProtocol::Declared huge{INT_MAX, INT_MAX};
        answer(&huge, sizeof huge);
        sleepForever();
    }
    if (is("tell-slowly")) {
        tellRows(16, std::chrono::milliseconds(100));
        answerPixels(16, 16, 16 * 16 * 4);
    }
    if (is("tell-half-then-spin")) {
        tellRows(8, std::chrono::milliseconds(0));
        spinForever();
    }
    if (is("contradict"))
        answerDecoded({8, 8}, 16, 16);
    if (is("too-wide")) // rows of 280 MB, within the pixel limit, but wider than QImage takes
        answerDecoded({}, 70000000, 3);
    if (is("no-colours"))
        answerPalette(0);
    if (is("one-colour"))
        answerPalette(1);
    if (is("orphan")) {
        prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
        prctl(PR_SET_NAME, "innocent", 0, 0, 0);
        sleepForever();
    }
    if (is("threads"))
        startThreadsUntilRefused();
    if (is("spin")) {
        for (int i = 0; i < 3; ++i)
            std::thread(spinForever).detach();
        spinForever();
    }
    if (is("stat") && outsideVisible())
        crash();
}

bool awaitCopyOfRows()
{
    return is("await-copy");
}

bool redecodeAfterTelling()
{
    return is("redecode");
}

void misbehaveOnceDeclared()
{
    if (is("shut-control"))
        usleep(500000);
}

void misbehaveAfterAnswer()
{
    if (is("linger"))
        sleepForever();
    if (is("crash-after-answer"))
        crash();
}

#else

void chooseFault(int, char **) {}
bool faultAt(const char *) { return false; }
bool injectFault() { return false; }
void misbehaveBeforeFilter() {}
void misbehaveOnceConfined() {}
void misbehaveAfterAnswer() {}
bool awaitCopyOfRows() { return false; }
bool redecodeAfterTelling() { return false; }
void misbehaveOnceDeclared() {}

#endif
