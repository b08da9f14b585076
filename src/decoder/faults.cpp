/*
 * Makes the process fail on purpose, as a command-line argument asks. chooseFault() stores the
 * fault's name and injectFault() acts on it later, so the choice must come first; an empty or
 * unknown name changes nothing. Without DECODER_FAULTS both are stubs.
 */
#include "faults.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(DECODER_FAULTS)

namespace {
const char *fault = "";

void crash()
{
    *static_cast<volatile int *>(nullptr) = 0;
}

// Whether the confinement is all there: anything missing crashes the helper.
void audit()
{
    int deathSignal = 0;
    rlimit core{}, space{};
    prctl(PR_GET_PDEATHSIG, &deathSignal);
    getrlimit(RLIMIT_CORE, &core);
    getrlimit(RLIMIT_AS, &space);
    // Seccomp mode 2 is filter mode.
    bool confined = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1
                    && prctl(PR_GET_SECCOMP, 0, 0, 0, 0) == 2 && deathSignal == SIGKILL
                    && core.rlim_max == 0 && (!environ || !environ[0]);
#if !defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer reserves terabytes of address space for its shadow, so its builds go
    // without this check.
    confined = confined && space.rlim_max != RLIM_INFINITY;
#endif
    struct stat status;
    for (int fd = 5; fd < 1024; ++fd)
        confined = confined && fstat(fd, &status) == -1;
    if (!confined)
        crash();
}
} // namespace

void chooseFault(int argc, char **argv)
{
    // The last match wins, and points into argv rather than at a copy.
    for (int i = 2; i < argc; ++i)
        if (std::strncmp(argv[i], "--fault=", 8) == 0)
            fault = argv[i] + 8;
}

bool injectFault()
{
    if (std::strcmp(fault, "crash") == 0)
        crash();
    // The empty asm keeps the compiler from assuming that the loop ends.
    if (std::strcmp(fault, "hang") == 0)
        for (;;)
            asm volatile("");
    if (std::strcmp(fault, "allocate") == 0) {
        // Takes 64 MiB a round but touches only 4096 bytes, so address space runs out long before
        // physical memory.
        while (void *block = std::malloc(64 << 20))
            std::memset(block, 1, 4096);
        return true; // as a codec does when it cannot get its memory
    }
    if (std::strcmp(fault, "syscall") == 0)
        socket(AF_INET, SOCK_STREAM, 0);
    if (std::strcmp(fault, "audit") == 0)
        audit();
    return false;
}

#else

void chooseFault(int, char **) {}
bool injectFault() { return false; }

#endif
