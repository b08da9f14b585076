#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <cstddef>
#include <memory>

// The bytes of a file as it was read, which nobody changes, shared by every copy: held
// in a sealed memory file, which another process may map too.
class FileBytes
{
public:
    // A copy of bytes in a sealed memory file. Throws Failure when memory runs out.
    explicit FileBytes(QByteArrayView bytes = {});
    // Seals a memory file that holds the bytes and takes it over.
    static FileBytes fromMemoryFile(int memoryFile);

    QByteArrayView view() const;
    // A QByteArray over the same bytes, valid while this object (or a copy) lives.
    QByteArray bytes() const { return QByteArray::fromRawData(view().data(), view().size()); }
    qsizetype size() const { return view().size(); }
    // The sealed memory file of the bytes, for another process to read; stays owned here.
    int fd() const;

    friend bool operator==(const FileBytes &a, const FileBytes &b) { return a.view() == b.view(); }

    struct Mapping;

private:
    explicit FileBytes(std::shared_ptr<const Mapping> mapping) : m_mapping(std::move(mapping)) {}
    std::shared_ptr<const Mapping> m_mapping;
};

// Maps size bytes of a sealed memory file for reading, with extraFlags (MAP_POPULATE):
// shared where the kernel allows it, privately where it refuses a shared mapping of a
// write-sealed file (EPERM, as kernels before 6.7 may); the seals keep the bytes as
// they are either way. The editor and the helper both map the kept copy through here.
// MAP_FAILED when neither can be had.
void *mapSealedForReading(int fd, size_t size, int extraFlags = 0);
// Tests play a kernel that refuses shared mappings of sealed memory files.
void refuseSharedSealedMappingsForTests(bool refuse);

// A new, empty memory file that fromMemoryFile can seal; throws Failure when none can be had.
int newMemoryFile();
// Writes all of data to fd; false when it cannot.
bool writeAll(int fd, const char *data, size_t size);
