#pragma once
#include "formats/boundedbytes.h"

#include <QtGlobal>

#include <array>
#include <cstdlib>

// What the PNG reader, the PNG writer and the header checks all know of the format.

// The eight bytes every PNG file starts with.
constexpr std::array<uchar, 8> pngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// The header chunk, IHDR, comes first: the width and height, from the file's start.
constexpr quint64 ihdrWidthAt = 16, ihdrHeightAt = 20;

// A chunk's type as the number its four letters make.
constexpr quint32 chunkType(const char (&name)[5])
{
    return fourCharCode(name);
}

constexpr quint32 chunkIEND = chunkType("IEND");
constexpr quint32 chunkiTXt = chunkType("iTXt");
constexpr quint32 chunkzTXt = chunkType("zTXt");

// Ancillary chunks, which a reader may skip, have their first letter in lower case.
constexpr bool isAncillary(quint32 type)
{
    return type & 0x20000000u;
}

// The Paeth predictor: of the left, upper and upper-left bytes, the one nearest to
// left + upper - upper-left, the first of equals in that order.
inline uchar paeth(int left, int up, int upLeft)
{
    const int pa = std::abs(up - upLeft), pb = std::abs(left - upLeft), pc = std::abs(left + up - 2 * upLeft);
    if (pa <= pb && pa <= pc)
        return uchar(left);
    return uchar(pb <= pc ? up : upLeft);
}
