#include "keptfile.h"

#include "memory/filebytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

std::optional<KeptFile> KeptFile::map(int fd, qint64 limit)
{
    struct stat status;
    const bool fits = fstat(fd, &status) == 0 && status.st_size >= 0 && status.st_size <= limit;
    void *data = nullptr; // nothing to map for no bytes
    if (fits && status.st_size > 0) // populated at once: faulting its pages one by one costs more
        data = mapSealedForReading(fd, size_t(status.st_size), MAP_POPULATE);
    close(fd);
    if (!fits || data == MAP_FAILED)
        return std::nullopt;
    return KeptFile(static_cast<const char *>(data), qsizetype(status.st_size));
}

KeptFile::KeptFile(KeptFile &&other) noexcept : m_data(std::exchange(other.m_data, nullptr)), m_size(other.m_size)
{
}

void KeptFile::unmap()
{
    if (m_data)
        munmap(const_cast<char *>(std::exchange(m_data, nullptr)), size_t(m_size));
}
