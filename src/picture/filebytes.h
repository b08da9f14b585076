#pragma once
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>

// The bytes of a file as it was read: held in a sealed memory file that nobody can
// change, shared by every copy, and handed to the decoding helper without a copy.
class FileBytes
{
public:
    explicit FileBytes(QByteArrayView bytes = {});

    // A memory file that fill() fills once; until then it holds nothing. Its
    // descriptor can be handed on before the bytes are there.
    static FileBytes unfilled();
    // Reads the open file descriptor to its end, then seals the memory file. Throws
    // Failure when the data is longer than limit bytes, or readError when reading fails.
    void fill(int fd, qint64 limit, const QString &readError);

    QByteArrayView view() const;
    // A QByteArray over the same bytes, valid while this object (or a copy) lives.
    QByteArray bytes() const { return QByteArray::fromRawData(view().data(), view().size()); }
    qsizetype size() const { return view().size(); }
    // The memory file, for the helper; stays owned here.
    int fd() const;

    friend bool operator==(const FileBytes &a, const FileBytes &b) { return a.view() == b.view(); }

    struct Mapping;

private:
    explicit FileBytes(std::shared_ptr<Mapping> mapping) : m_mapping(std::move(mapping)) {}
    std::shared_ptr<Mapping> m_mapping;
};
