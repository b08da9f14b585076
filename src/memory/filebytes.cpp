/*
 * Keeps a file's bytes in a memory file that is sealed against writing and resizing, then mapped
 * read-only. A FileBytes built from bytes writes them to a new memory file and passes that to
 * fromMemoryFile, which seals, measures and maps it. Copies share one Mapping, whose destructor
 * unmaps and closes once the last is gone. Writing has to be finished before the seal.
 */
#include "memory/filebytes.h"

#include "work/failure.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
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

Failure outOfMemory()
{
    return Failure(QStringLiteral("Out of memory"));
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
    // Sealed before it is measured, so that the size read next cannot change under the mapping.
    seal(mapping.fd);
    if (fstat(mapping.fd, &status) != 0)
        throw outOfMemory();
    mapping.size = qsizetype(status.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null data pointer and gives an empty
    // view.
    if (mapping.size == 0)
        return;
    void *data = mapSealedForReading(mapping.fd, size_t(mapping.size));
    if (data == MAP_FAILED)
        throw outOfMemory();
    mapping.data = static_cast<const char *>(data);
}

} // namespace

namespace {

std::atomic_bool sharedMappingsRefused = false;

} // namespace

void *mapSealedForReading(int fd, size_t size, int extraFlags)
{
    void *data = MAP_FAILED;
    if (!sharedMappingsRefused)
        data = mmap(nullptr, size, PROT_READ, MAP_SHARED | extraFlags, fd, 0);
    else
        errno = EPERM;
    // Only EPERM leads to a private mapping; the test switch sets it to come this way without a
    // shared attempt. Other errors go back as MAP_FAILED.
    if (data == MAP_FAILED && errno == EPERM)
        data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | extraFlags, fd, 0);
    return data;
}

void refuseSharedSealedMappingsForTests(bool refuse)
{
    sharedMappingsRefused = refuse;
}

int newMemoryFile()
{
    const int fd = memfd_create("picture-file", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        throw outOfMemory();
    return fd;
}

bool writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, or the loop could spin without progress.
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

FileBytes::FileBytes(QByteArrayView bytes)
{
    const int memoryFile = newMemoryFile();
    if (!writeAll(memoryFile, bytes.data(), size_t(bytes.size()))) {
        close(memoryFile);
        throw outOfMemory();
    }
    *this = fromMemoryFile(memoryFile);
}

FileBytes FileBytes::fromMemoryFile(int memoryFile)
{
    auto mapping = std::make_shared<Mapping>();
    // Owned from here on, so that a throw while sealing or mapping still closes the descriptor.
    mapping->fd = memoryFile;
    sealAndMap(*mapping);
    return FileBytes(std::move(mapping));
}

QByteArrayView FileBytes::view() const
{
    return {m_mapping->data, m_mapping->size};
}

int FileBytes::fd() const
{
    return m_mapping->fd;
}
