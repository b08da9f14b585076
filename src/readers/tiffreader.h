#pragma once
#include "readers/rowsdone.h"

#include <QByteArray>
#include <QImage>

// Decodes the TIFF files this program and most others write uncompressed, several
// times faster than Qt's reader through libtiff: one image of 8-bit RGB samples,
// chunky, in strips, with resolution tags in inches or centimetres. The result is what
// QImageReader gives for the same bytes: layout, pixels, resolution.
//
// Anything else it leaves to Qt (compression, other photometric kinds or depths, alpha,
// tiles, colour profiles, tags it does not know, strips of another length than their
// rows, resolutions that are not whole numbers, images past pixelLimit): false, image
// then holds nothing of value. Reuses image's buffer when it already has the size and
// layout Qt decodes to.
bool readCleanTiff(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone = {});
