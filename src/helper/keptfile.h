#pragma once
#include <QByteArray>
#include <optional>

// The editor's copy of the picture file, mapped for reading: a sealed memory file of at
// most limit bytes. Unmapped once decoded, or on destruction.
class KeptFile
{
public:
    // Takes fd, which is closed once mapped; nothing when the file is larger than limit
    // or cannot be mapped.
    static std::optional<KeptFile> map(int fd, qint64 limit);
    KeptFile(KeptFile &&other) noexcept;
    ~KeptFile() { unmap(); }

    QByteArray bytes() const { return QByteArray::fromRawData(m_data, m_size); }
    void unmap();

private:
    KeptFile(const char *data, qsizetype size) : m_data(data), m_size(size) {}
    const char *m_data;
    qsizetype m_size;
};
