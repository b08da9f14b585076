#include "files/filereader.h"

#include "work/failure.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Cancel is looked at between read calls, so one call is kept short.
constexpr qint64 chunkSize = qint64(4) << 20;

using ReadHook = std::function<void(const StopFlag &)>;
// Set by a test while no read runs, or while an open it left runs on: each read takes
// its own reference.
std::mutex readHookLock;
std::shared_ptr<const ReadHook> beforeEachRead;

void beforeRead(const StopFlag &stop)
{
    std::shared_ptr<const ReadHook> hook;
    {
        const std::lock_guard lock(readHookLock);
        hook = beforeEachRead;
    }
    if (hook)
        (*hook)(stop);
    if (stop)
        throw Cancelled();
}

Failure tooLarge(qint64 limit)
{
    return Failure(QStringLiteral("Image is too large to load (the file is larger than %1 MiB)").arg(limit >> 20));
}

// Copies in the kernel where it can (no page of ours touched), else through a buffer.
// Returns the bytes copied, at most limit + 1, or -1 on a read error.
qint64 copyInto(int memoryFile, int source, qint64 limit, const StopFlag &stop)
{
    qint64 total = 0;
    bool kernelCopy = true;
    char buffer[1 << 16];
    while (total <= limit) {
        beforeRead(stop);
        const size_t chunk = size_t(std::min(limit + 1 - total, chunkSize));
        ssize_t copied;
        if (kernelCopy) {
            copied = sendfile(memoryFile, source, nullptr, chunk);
            if (copied < 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) {
                kernelCopy = false; // not a regular file: pipes, devices
                continue;
            }
        } else {
            copied = read(source, buffer, std::min(sizeof buffer, chunk));
            if (copied > 0 && !writeAll(memoryFile, buffer, size_t(copied)))
                throw Failure(QStringLiteral("Out of memory"));
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0 && (errno == ENOMEM || errno == ENOSPC))
            throw Failure(QStringLiteral("Out of memory")); // the memory file could not grow
        if (copied < 0)
            return -1;
        if (copied == 0)
            break;
        total += copied;
    }
    return total;
}

} // namespace

// Into a sealed memory file: the decoding helper maps the very bytes kept here, so the
// file is read once and what is decoded is what is kept. Filling it takes about twice
// as long as a read into huge pages (40 against 20 ms for 72 MB), less than a second
// read and a second copy of the file in the helper.
FileBytes readFileBytes(int fd, qint64 limit, const QString &readError, const StopFlag &stop)
{
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > limit) // refused by its size alone
        throw tooLarge(limit);
    const int memoryFile = newMemoryFile();
    try {
        const qint64 copied = copyInto(memoryFile, fd, limit, stop);
        if (copied < 0)
            throw Failure(readError);
        if (copied > limit)
            throw tooLarge(limit);
    } catch (...) {
        close(memoryFile);
        throw;
    }
    return FileBytes::fromMemoryFile(memoryFile);
}

void setBeforeEachReadForTests(std::function<void(const StopFlag &)> hook)
{
    const std::lock_guard lock(readHookLock);
    beforeEachRead = hook ? std::make_shared<const ReadHook>(std::move(hook)) : nullptr;
}
