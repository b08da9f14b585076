#pragma once
#include <QtGlobal>

// What the TIFF header check and the TIFF reader both know of the format: the byte
// order and version marks, the types of a directory entry's values, and the tags.
namespace tiff {

// Byte order, then 42 for a classic file or 43 for a BigTIFF one.
constexpr char littleClassic[] = "II*\0", bigClassic[] = "MM\0*";
constexpr char littleBigTiff[] = "II+\0", bigBigTiff[] = "MM\0+";

enum Type : quint16 {
    Byte = 1, Ascii = 2, Short = 3, Long = 4, Rational = 5, SByte = 6, Undefined = 7, SShort = 8, SLong = 9,
    SRational = 10, Float = 11, Double = 12, Ifd = 13, Long8 = 16, SLong8 = 17, Ifd8 = 18,
};

// Bytes a value of the type takes; 0 for a type of no known size.
constexpr quint64 typeSize(quint16 type)
{
    switch (type) {
    case Byte: case Ascii: case SByte: case Undefined: return 1;
    case Short: case SShort: return 2;
    case Long: case SLong: case Float: case Ifd: return 4;
    case Rational: case SRational: case Double: case Long8: case SLong8: case Ifd8: return 8;
    default: return 0;
    }
}

enum Tag : quint16 {
    NewSubfileType = 254, ImageWidth = 256, ImageLength = 257, BitsPerSample = 258, Compression = 259,
    Photometric = 262, FillOrder = 266, DocumentName = 269, ImageDescription = 270, Make = 271, Model = 272,
    StripOffsets = 273, Orientation = 274, SamplesPerPixel = 277, RowsPerStrip = 278, StripByteCounts = 279,
    XResolution = 282, YResolution = 283, PlanarConfiguration = 284, PageName = 285, ResolutionUnit = 296,
    PageNumber = 297, Software = 305, DateTime = 306, Artist = 315, HostComputer = 316, WhitePoint = 318,
    PrimaryChromaticities = 319, TileWidth = 322, TileLength = 323, TileOffsets = 324, TileByteCounts = 325,
    SampleFormat = 339,
};

// Photometric interpretations of colour; the values of a few other tags.
enum ColourKind : quint16 { Rgb = 2, Cmyk = 5, YCbCr = 6, CieLab = 8 };
constexpr quint16 uncompressed = 1, chunky = 1, planar = 2, inches = 2, centimetres = 3;

} // namespace tiff
