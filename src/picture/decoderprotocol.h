#pragma once
#include <QtGlobal>

// What the editor and its decoding helper say to each other. Both always come from
// the same build, so this layout is the protocol's version.
//
// The editor starts the helper with an empty environment, the arguments
// <format's first extension> <pixel limit in bytes> <most bytes the file may have>,
// and these descriptors:
namespace DecoderProtocol {

constexpr int releaseFd = 0; // pipe from the editor: closed once it has the pixels
constexpr int replyFd = 1;   // pipe to the editor: Declared, then Result
constexpr int fileFd = 3;    // the picture file, opened for reading by the editor
constexpr int firstUnusedFd = 4;

enum class Status : qint32 { Decoded, Rejected, TooLarge, OutOfMemory };

// The helper reads the file while the editor reads its own copy of it (the bytes it
// keeps) and checks its header; when the check refuses the file, the editor stops the
// helper and reports the check's message.
//
// Sent once the header is read, before the pixels are decoded: the editor's time
// budget grows with the declared size. Width and height 0 when the header says nothing.
struct Declared
{
    qint32 width = 0;
    qint32 height = 0;
};

// Sent at the end. With Decoded, the pixels are height rows of bytesPerLine bytes in
// Qt's image format number format, at address in the helper, which waits until the
// editor has read them from there (process_vm_readv) and closed the release pipe.
struct Result
{
    Status status = Status::Rejected;
    qint32 width = 0;
    qint32 height = 0;
    qint32 format = 0;
    qint64 bytesPerLine = 0;
    quint64 address = 0;
    qint32 colorCount = 0;
    quint32 colors[256] = {};
};

} // namespace DecoderProtocol
