#include "allocationwatch.h"

#include <cerrno>
#include <cstddef>

// The executable's malloc family comes before glibc's for every library of the
// process, so the readers' allocations pass through here; glibc's own functions do the
// work. AddressSanitizer replaces the same functions, so its builds go without.
#if !defined(__SANITIZE_ADDRESS__)

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
}

namespace {
bool failed = false;

void *noted(void *result, size_t size)
{
    if (!result && size)
        failed = true;
    return result;
}
} // namespace

extern "C" {
void *malloc(size_t size) { return noted(__libc_malloc(size), size); }
void *calloc(size_t count, size_t size) { return noted(__libc_calloc(count, size), count | size); }
void *realloc(void *block, size_t size) { return noted(__libc_realloc(block, size), size); }
void *memalign(size_t alignment, size_t size) { return noted(__libc_memalign(alignment, size), size); }
void *aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }
int posix_memalign(void **result, size_t alignment, size_t size)
{
    void *block = memalign(alignment, size);
    if (!block && size)
        return ENOMEM;
    *result = block;
    return 0;
}
}

bool allocationHasFailed()
{
    return failed;
}

#else

bool allocationHasFailed()
{
    return false;
}

#endif
