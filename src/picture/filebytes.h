#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

// The bytes of a file as it was read, which nobody changes, shared by every copy: a
// regular file's read into memory in huge pages, others' held in a sealed memory file
// filled in the kernel. Another process gets them as a sealed memory file.
class FileBytes
{
public:
    explicit FileBytes(QByteArrayView bytes = {});

    // Reads the open file descriptor to its end, a few MiB at a time, and runs
    // betweenChunks after each: whatever it throws stops the read and passes on.
    // Throws Failure when the data is longer than limit bytes, or readError when
    // reading fails.
    static FileBytes readFrom(int fd, qint64 limit, const QString &readError,
                              const std::function<void()> &betweenChunks = {});
    // Tests stand in a slow device: each chunk then takes at least this long.
    static void setChunkDelayForTests(std::chrono::milliseconds delay);

    QByteArrayView view() const;
    // A QByteArray over the same bytes, valid while this object (or a copy) lives.
    QByteArray bytes() const { return QByteArray::fromRawData(view().data(), view().size()); }
    qsizetype size() const { return view().size(); }
    // A sealed memory file of the bytes, readable by another process; stays owned here.
    int fd() const;

    friend bool operator==(const FileBytes &a, const FileBytes &b) { return a.view() == b.view(); }

    struct Mapping;

private:
    explicit FileBytes(std::shared_ptr<const Mapping> mapping) : m_mapping(std::move(mapping)) {}
    std::shared_ptr<const Mapping> m_mapping;
};
