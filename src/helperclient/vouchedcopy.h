#pragma once
#include <QtGlobal>
#include <algorithm>

// Where and how the helper says its pixels lie.
struct PixelLayout
{
    qint32 width = 0, height = 0, format = 0;
    qint64 bytesPerLine = 0;
    quint64 address = 0;
    bool operator==(const PixelLayout &) const = default;
};

// What the helper's words vouch for of the pixels the editor copies out of it while
// they are decoded: the bytes told ready, the bytes copied, and what of that copy its
// result lets stand. It knows no process and no memory.
class VouchedCopy
{
public:
    // A copy into room for layout begins: nothing told, nothing copied.
    void begin(const PixelLayout &layout);
    const PixelLayout &layout() const { return m_layout; }

    // A Ready count; true when it unsays the rows told (a reader gave up, and another
    // decodes afresh), which the caller lets go.
    bool tell(qint64 bytes);
    // How far the copy may go in room of size bytes.
    qint64 readyWithin(qint64 size) const { return std::min(m_toldReady, size); }

    void copied(qint64 bytes) { m_copied += bytes; }
    void letGo() { m_copied = 0; }
    qint64 copiedBytes() const { return m_copied; }

    // What becomes of the copy made ahead once the result comes.
    enum class Settled {
        Kept,        // the result vouches for all of it: copying goes on after it
        CopiedAgain, // decoded afresh since: the same room, copied from the start
        NewRoom,     // the result's pixels lie elsewhere, or the room was let go
    };
    // The result's pixels lie as layout says, the first streamed bytes as told; roomKept
    // tells whether the room of the copy is still there.
    Settled settle(const PixelLayout &layout, qint64 streamed, bool roomKept);

private:
    PixelLayout m_layout;
    qint64 m_toldReady = 0;
    qint64 m_copied = 0;
};
