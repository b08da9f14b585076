#pragma once
#include <QtGlobal>

// What the editor and its decoding helper say to each other. Both always come from
// the same build, so this layout is the protocol's version.
//
// The editor starts the helper ahead of the open (while the user chooses the file),
// with an empty environment, the argument <pixel limit in bytes> and these
// descriptors:
namespace DecoderProtocol {

// socket with the editor: one Order in, then Ready out and Copied in as the pixels are
// decoded and copied; closed once the editor has them
constexpr int controlFd = 0;
constexpr int replyFd = 1;   // pipe to the editor: Confined, Declared, then Result
constexpr int firstUnusedFd = 3;

// The helper's exit status when it could not confine itself (it says how in Confined
// where it can): it has decoded nothing.
constexpr int unconfinedExit = 3;

// What to decode. It comes with one descriptor (SCM_RIGHTS): the editor's copy of the
// picture file, a sealed memory file that nobody can change, which the helper maps and
// decodes. The helper waits for it with its image plugins loaded; the control socket
// closing instead means it is not needed.
struct Order
{
    char format[8] = {}; // the format's first extension, zero-terminated
    qint64 fileLimit = 0; // the most bytes the file may have
};

enum class Status : qint32 { Decoded, Rejected, TooLarge, OutOfMemory };

// Sent first, once the helper has confined itself and before it reads the file: how far
// its confinement went. Refused: the system refuses namespaces (unshare answered so),
// and the filter alone holds, as on many containers. Failed: a step after the system
// allowed them went wrong, which no system setting explains. The editor decodes nothing
// with a helper whose filter is not loaded or whose root failed.
enum class Root : qint32 { Entered = 1, Refused = 2, Failed = 3 };

struct Confined
{
    Root root = Root::Failed;
    qint32 filtered = 0; // 1 once the seccomp filter is loaded
};

// Sent once the header is read, before the pixels are decoded: a declared size may
// shorten the editor's time budget, never lengthen it, and the result must match it.
// Width and height 0 when the header says nothing. With an address, the helper decodes
// into memory there, of height rows of bytesPerLine bytes in Qt's image format number
// format, and tells with Ready how far it has got, so that the editor may copy the rows
// while the rest are decoded.
struct Declared
{
    qint32 width = 0;
    qint32 height = 0;
    qint32 format = 0;
    qint64 bytesPerLine = 0;
    quint64 address = 0;
};

// Sent on the control socket as the decode goes, never waiting: the first bytes of the
// pixels at the declared address are decoded. Only the result's streamed count vouches
// for them: a reader that gives up hands the file to another, which decodes afresh. It
// then says 0, after which no more pixels are told: the editor lets go what it has
// copied. That 0 waits for room on the socket once the editor has said it copies.
// Qt's readers tell no rows: while one decodes, Ready tells instead how many of the
// file's bytes it has taken, and bytes is noPixelNews. Either earns the helper time.
constexpr qint64 noPixelNews = -1;

struct Ready
{
    qint64 bytes = 0;
    qint64 fileTaken = 0;
};

// Sent at the end; nothing may follow it. With Decoded, the pixels are height rows of
// bytesPerLine bytes in Qt's image format number format, at address in the helper,
// which waits until the editor has read them from there (process_vm_readv, a slice at a
// time, each followed by Copied); the editor then kills it, as it has nothing more to
// say. The first streamed bytes there are the ones told Ready, unchanged since.
struct Result
{
    Status status = Status::Rejected;
    qint32 width = 0;
    qint32 height = 0;
    qint32 format = 0;
    qint64 bytesPerLine = 0;
    quint64 address = 0;
    qint64 streamed = 0;
    qint32 colorCount = 0;
    quint32 colors[256] = {};
};

// Sent by the editor as it copies the pixels: it has the first bytes of them, and the
// helper may give that memory back once they are decoded. ofResult: sent once the
// editor has the result; after a give-up that unsaid rows, only these count, as the
// others, still on their way, count a copy of the rows unsaid. 0 bytes: the editor has
// let that copy go.
struct Copied
{
    qint64 bytes = 0;
    qint32 ofResult = 0;
};

} // namespace DecoderProtocol
