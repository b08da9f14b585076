#include "faults.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#if defined(DECODER_FAULTS)

namespace {
const char *fault = "";
}

void chooseFault(int argc, char **argv)
{
    for (int i = 3; i < argc; ++i)
        if (std::strncmp(argv[i], "--fault=", 8) == 0)
            fault = argv[i] + 8;
}

void injectFault()
{
    if (std::strcmp(fault, "crash") == 0)
        raise(SIGSEGV);
    if (std::strcmp(fault, "hang") == 0)
        for (;;)
            asm volatile("");
    if (std::strcmp(fault, "allocate") == 0)
        while (void *block = std::malloc(64 << 20))
            std::memset(block, 1, 4096);
    if (std::strcmp(fault, "syscall") == 0)
        socket(AF_INET, SOCK_STREAM, 0);
}

#else

void chooseFault(int, char **) {}
void injectFault() {}

#endif
