#pragma once
#include <QByteArrayView>
#include <QImage>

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
