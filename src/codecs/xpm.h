#pragma once
#include "work/progress.h"

#include <QByteArrayView>
#include <QImage>

class QIODevice;

struct XpmRead
{
    enum Status { Read, Malformed, TooLarge };
    Status status = Malformed;
    QImage image; // RGB32, or ARGB32 when the file defines a "None" colour
    QSize size;   // from the values line once it is read
};

// The size the values line declares; invalid when there is none to read.
QSize xpmDeclaredSize(QByteArrayView text);

// Reads an XPM file held in memory. Sizes, colour count and characters per pixel
// are checked against the bytes there are before anything is allocated, and the
// pixels against pixelLimit (bytes at 32 bits a pixel). Never throws.
XpmRead readXpm(QByteArrayView text, qint64 pixelLimit);

// Writes the image as XPM in the same bytes as Qt's writer does for a buffer:
// colours sorted by value, symbols in order of first appearance. RGB32 and ARGB32
// (premultiplied or not) are written as they are, anything else as RGB32; fully
// transparent pixels of images with alpha become "None". False when the device
// takes fewer bytes than written, the image has more than 64^4 colours, or stop is set
// (looked at every row and every million colours).
bool writeXpm(const QImage &image, QIODevice &out, const StopFlag &stop = neverStopped);
