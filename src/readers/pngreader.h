#pragma once
#include "readers/rowsdone.h"

#include <QByteArray>
#include <QImage>

// Decodes the PNG files this program and most others write, several times faster than
// Qt's reader through libpng: 8-bit RGB, RGB with alpha, grey, grey with alpha and
// palette pictures (palettes of 1, 2, 4 or 8 bits), not interlaced, with tRNS, pHYs,
// bKGD, tIME, gAMA, sRGB's cHRM, plain tEXt and ancillary chunks libpng does not know.
// The result is what QImageReader gives for the same bytes: layout, colour table,
// pixels, resolution, colour space, text.
//
// Decodes only files that are perfectly clean: every CRC right, chunks in their
// order, one zlib stream that fills the rows exactly, nothing after IEND. Anything
// else, and anything Qt's reader would treat differently (profiles, compressed or
// international text, 16 bits, interlacing, grey below 8 bits, images past pixelLimit), it leaves
// to Qt: false, image then holds nothing of value. Reuses image's buffer when it
// already has the size and layout Qt decodes to.
bool readCleanPng(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone = {});
