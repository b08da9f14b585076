#include "filebytes.h"

#include "failure.h"
#include "largememory.h"

#include <cerrno>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

struct FileBytes::Mapping
{
    // The memory file, made when first asked for where the bytes were read into memory.
    mutable int fd = -1;
    const char *data = nullptr;
    qsizetype size = 0;
    // The bytes read into memory of our own; none when data maps the memory file.
    LargeArray<char> memory;

    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping()
    {
        if (data && !memory)
            munmap(const_cast<char *>(data), size_t(size));
        if (fd >= 0)
            close(fd);
    }
};

namespace {

// A slow disk or network share must not hold the window longer than this between steps.
constexpr qint64 chunkSize = qint64(8) << 20;

std::chrono::milliseconds chunkDelay{0};

// Between chunks the caller looks at its window; a test's slow device takes its time.
void beforeChunk(qint64 readSoFar, const std::function<void()> &betweenChunks)
{
    if (readSoFar > 0 && betweenChunks)
        betweenChunks();
    std::this_thread::sleep_for(chunkDelay);
}

Failure outOfMemory()
{
    return Failure(QStringLiteral("Out of memory"));
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

// Copies in the kernel where it can (no page of ours touched), else through a buffer.
// Returns the bytes copied, at most limit + 1, or -1 on a read error. A regular file is
// read at offsets of its own: the decoding helper reads the same open file meanwhile.
qint64 copyInto(int memoryFile, int source, qint64 limit, const std::function<void()> &betweenChunks)
{
    qint64 total = 0;
    off_t offset = 0;
    bool kernelCopy = true;
    static char buffer[1 << 16];
    while (total <= limit) {
        beforeChunk(total, betweenChunks);
        const size_t chunk = size_t(std::min(limit + 1 - total, chunkSize));
        ssize_t copied;
        if (kernelCopy) {
            copied = sendfile(memoryFile, source, &offset, chunk);
            if (copied < 0 && (errno == EINVAL || errno == ENOSYS || errno == ESPIPE)) {
                kernelCopy = false; // not a regular file: pipes, devices
                continue;
            }
        } else {
            copied = read(source, buffer, std::min(sizeof buffer, chunk));
            if (copied > 0 && !writeAll(memoryFile, buffer, size_t(copied)))
                throw outOfMemory();
        }
        if (copied < 0 && errno == EINTR)
            continue;
        if (copied < 0)
            return -1;
        if (copied == 0)
            break;
        total += copied;
    }
    return total;
}

// A new, empty memory file; sealed once filled.
std::shared_ptr<FileBytes::Mapping> newMemoryFile()
{
    auto mapping = std::make_shared<FileBytes::Mapping>();
    mapping->fd = memfd_create("picture-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (mapping->fd < 0)
        throw outOfMemory();
    return mapping;
}

void seal(int memoryFile)
{
    if (fcntl(memoryFile, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        throw outOfMemory();
}

// No more writes, by anyone; then a read-only view of it.
void sealAndMap(FileBytes::Mapping &mapping)
{
    struct stat status;
    seal(mapping.fd);
    if (fstat(mapping.fd, &status) != 0)
        throw outOfMemory();
    mapping.size = qsizetype(status.st_size);
    if (mapping.size == 0)
        return;
    void *data = mmap(nullptr, size_t(mapping.size), PROT_READ, MAP_SHARED, mapping.fd, 0);
    if (data == MAP_FAILED)
        throw outOfMemory();
    mapping.data = static_cast<const char *>(data);
}

// A regular file of known size, read at offsets of its own into huge pages: filling a
// memory file a page at a time took two to four times as long, and every later read of
// its pages faults them in one by one. Null when the file turns out longer than
// expected (it grew meanwhile).
std::shared_ptr<FileBytes::Mapping> readIntoMemory(int source, qint64 expected, const QString &readError,
                                                   const std::function<void()> &betweenChunks)
{
    auto mapping = std::make_shared<FileBytes::Mapping>();
    mapping->memory = allocateLarge<char>(size_t(expected) + 1);
    if (!mapping->memory)
        throw outOfMemory();
    qint64 total = 0;
    while (total <= expected) {
        beforeChunk(total, betweenChunks);
        const ssize_t read = pread(source, mapping->memory.get() + total, size_t(std::min(expected + 1 - total, chunkSize)), total);
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            throw Failure(readError);
        if (read == 0)
            break;
        total += read;
    }
    if (total > expected)
        return nullptr;
    mapping->data = mapping->memory.get();
    mapping->size = qsizetype(total);
    return mapping;
}

} // namespace

FileBytes::FileBytes(QByteArrayView bytes)
{
    auto mapping = newMemoryFile();
    if (!writeAll(mapping->fd, bytes.data(), size_t(bytes.size())))
        throw outOfMemory();
    sealAndMap(*mapping);
    m_mapping = std::move(mapping);
}

FileBytes FileBytes::readFrom(int fd, qint64 limit, const QString &readError, const std::function<void()> &betweenChunks)
{
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= limit)
        if (auto read = readIntoMemory(fd, qint64(status.st_size), readError, betweenChunks))
            return FileBytes(std::move(read));
    auto mapping = newMemoryFile();
    const qint64 copied = copyInto(mapping->fd, fd, limit, betweenChunks);
    if (copied < 0)
        throw Failure(readError);
    if (copied > limit)
        throw Failure(QStringLiteral("Image is too large to load (the file is larger than %1 MiB)").arg(limit >> 20));
    sealAndMap(*mapping);
    return FileBytes(std::move(mapping));
}

void FileBytes::setChunkDelayForTests(std::chrono::milliseconds delay)
{
    chunkDelay = delay;
}

QByteArrayView FileBytes::view() const
{
    return {m_mapping->data, m_mapping->size};
}

int FileBytes::fd() const
{
    if (m_mapping->fd < 0) {
        auto memoryFile = newMemoryFile();
        if (!writeAll(memoryFile->fd, m_mapping->data, size_t(m_mapping->size)))
            throw outOfMemory();
        seal(memoryFile->fd);
        m_mapping->fd = std::exchange(memoryFile->fd, -1);
    }
    return m_mapping->fd;
}
