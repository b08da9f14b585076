#pragma once
#include "readers/rowsdone.h"

#include <QByteArray>
#include <QImage>

// Decoders for the uncompressed files whose pixels only need their bytes rearranged,
// several times faster than Qt's readers, which go through the device a row and a
// pixel at a time. The result is what QImageReader gives for the same bytes: layout,
// size, pixels, resolution.
//
// Both take only the clean common cases, with every row of pixels in the file; for
// anything else, and for images past pixelLimit (counted as limitedBytes counts them),
// they return false and leave the file to Qt: image then holds nothing of value. Both
// reuse image's buffer when it already has the size and layout Qt decodes to.

// BMP with a 40, 108 or 124-byte info header, no compression, 24 or 32 bits a pixel,
// rows bottom up or top down.
bool readCleanBmp(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone = {});

// Binary PPM (P6) with samples of one byte (maximum value 255), the header as Qt's
// reader parses it: any whitespace, comments, one byte between it and the pixels.
// Binary PGM is left to Qt, which copies its rows as fast.
bool readCleanPpm(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone = {});
