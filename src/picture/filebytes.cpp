#include "filebytes.h"

#include "failure.h"

#include <cerrno>
#include <thread>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

struct FileBytes::Mapping
{
    int fd = -1;
    const char *data = nullptr;
    qsizetype size = 0;

    Mapping() = default;
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    ~Mapping()
    {
        if (data)
            munmap(const_cast<char *>(data), size_t(size));
        if (fd >= 0)
            close(fd);
    }
};

namespace {

// A slow disk or network share must not hold the window longer than this between steps.
constexpr qint64 chunkSize = qint64(8) << 20;

std::chrono::milliseconds chunkDelay{0};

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
        if (total > 0 && betweenChunks)
            betweenChunks();
        std::this_thread::sleep_for(chunkDelay);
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

// No more writes, by anyone; then a read-only view of it.
void sealAndMap(FileBytes::Mapping &mapping)
{
    struct stat status;
    if (fcntl(mapping.fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0
        || fstat(mapping.fd, &status) != 0)
        throw outOfMemory();
    mapping.size = qsizetype(status.st_size);
    if (mapping.size == 0)
        return;
    void *data = mmap(nullptr, size_t(mapping.size), PROT_READ, MAP_SHARED, mapping.fd, 0);
    if (data == MAP_FAILED)
        throw outOfMemory();
    mapping.data = static_cast<const char *>(data);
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
    return m_mapping->fd;
}
