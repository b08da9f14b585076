#pragma once
#include "formats/boundedbytes.h"

#include <QtGlobal>

// Where BMP keeps what the header checks and the BMP reader both read: a 14-byte file
// header, then an info header whose first field is its own size.
namespace bmp {

constexpr quint64 fileHeaderBytes = 14;
constexpr quint64 dataOffsetAt = 10; // in the file header: where the pixels start

// The Windows info headers' sizes, and the OS/2 one's, which has 16-bit fields.
constexpr quint32 basicInfoBytes = 40, infoV2Bytes = 64, infoV4Bytes = 108, infoV5Bytes = 124;
constexpr quint32 os2InfoBytes = 12;

// Fields from the start of a Windows info header; the alpha mask and the colour space
// are there from 108 bytes on.
constexpr quint64 widthAt = 4, heightAt = 8, planesAt = 12, bitsAt = 14, compressionAt = 16;
constexpr quint64 xResolutionAt = 24, yResolutionAt = 28, coloursUsedAt = 32;
constexpr quint64 alphaMaskAt = 52, colourSpaceAt = 56;
// The OS/2 info header's 16-bit fields.
constexpr quint64 os2WidthAt = 4, os2HeightAt = 6, os2BitsAt = 10;

enum Compression : quint32 { Rgb = 0, Rle8 = 1, Rle4 = 2, Bitfields = 3 };

// Colour spaces given by a profile, in the file or named by it.
constexpr quint32 profileEmbedded = fourCharCode("MBED"), profileLinked = fourCharCode("LINK");

constexpr bool isWindowsInfo(quint32 size)
{
    return size == basicInfoBytes || size == infoV2Bytes || size == infoV4Bytes || size == infoV5Bytes;
}

} // namespace bmp
