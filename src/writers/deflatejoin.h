#pragma once
#include "work/progress.h"

#include <QtGlobal>

#include <array>
#include <cstddef>
#include <optional>

struct libdeflate_compressor;

// One zlib stream out of raw deflate streams compressed separately. libdeflate makes
// whole streams only, so the PNG writer compresses its data in pieces, to look at stop
// between them, and joins them here.
//
// The zlib stream is zlibHeader, the pieces in order, then zlibTrailer of the Adler-32
// of all the data. Each piece is a whole raw deflate stream, ending in its final block,
// from any compressor at any level, and may hold no data at all. Every piece but the
// last is first made continuable: the final flag of its last block is cleared and an
// empty stored block follows, which ends on a whole byte, as zlib's sync flush leaves
// it, so the next piece starts on that byte. The last piece goes as it is.

// Where the joined stream goes, in order. False when it takes no more.
class ByteSink
{
public:
    virtual bool append(const uchar *data, size_t size) = 0;

protected:
    ~ByteSink() = default;
};

// How much data is compressed or summed between looks at stop.
inline constexpr size_t deflatePieceSize = size_t(4) << 20;

// Deflate, a 32 KiB window, "maximum compression": the level field only informs, and
// most of the writer's ways are at their best.
inline constexpr uchar zlibHeader[2] = {0x78, 0xda};

// The Adler-32 of the data, most significant byte first.
std::array<uchar, 4> zlibTrailer(quint32 adler);

// The data's Adler-32, deflatePieceSize at a time; nullopt when stopped.
std::optional<quint32> adler32Of(const uchar *data, size_t size, const StopFlag &stop = neverStopped);

// Room a piece's buffer needs past its stream for makeContinuable.
inline constexpr size_t continuationRoom = 5;

// Makes the raw deflate stream of size bytes at stream one that goes on, and size its
// new size. False, with stream untouched, when it is not one whole, well-formed raw
// deflate stream.
bool makeContinuable(uchar *stream, size_t &size);

// The raw deflate data of data, compressed by compressor deflatePieceSize at a time and
// joined, handed to sink (no header, no trailer). False when stopped, memory runs out
// or sink takes no more.
bool deflateInPieces(libdeflate_compressor *compressor, const uchar *data, size_t size, ByteSink &sink,
                     const StopFlag &stop = neverStopped);
