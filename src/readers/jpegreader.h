#pragma once
#include "readers/rowsdone.h"

#include <QByteArray>
#include <QImage>

// Decodes the JPEG files cameras and most programs write through libjpeg itself, with
// the settings Qt's reader gives it, so that the rows can be told as they are decoded:
// grey or colour (YCbCr or RGB), baseline or progressive, with a JFIF header and an
// Exif block. The result is what QImageReader gives for the same bytes: layout, pixels,
// resolution.
//
// Anything else it leaves to Qt (CMYK, colour profiles, comments and other blocks Qt
// reads text or colours from, images past pixelLimit, errors libjpeg stops at): false,
// image then holds nothing of value. Reuses image's buffer when it already has the size
// and layout Qt decodes to.
bool readCleanJpeg(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone = {});
