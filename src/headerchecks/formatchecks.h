#pragma once
#include "formats/boundedbytes.h"
#include "formats/formats.h"
#include "work/failure.h"

#include <QSize>
#include <algorithm>
#include <limits>

// Each format's check, called by checkHeader and headerSize (headerchecks.cpp), which
// alone judge a size against the pixel limit. A check throws Failure for what it
// refuses; a size is the header's, invalid where it has none.

// A size from a header's fields, each held to what QSize takes.
inline QSize clampedSize(quint64 width, quint64 height)
{
    const quint64 most = std::numeric_limits<int>::max();
    return QSize(int(std::min(width, most)), int(std::min(height, most)));
}

[[noreturn]] inline void reject(const PictureFormat &format)
{
    throw Failure(QString::fromLatin1(format.rejectMessage));
}

void checkBmp(const PictureFormat &format, const BoundedBytes &bytes);
// The size in the BMP info header starting at offset.
QSize bmpSize(const BoundedBytes &bytes, quint64 offset);

// PNM's check, which reads its size as it goes; its messages are its own.
QSize checkPnm(const BoundedBytes &bytes);

void checkPng(const PictureFormat &format, const BoundedBytes &bytes);
bool startsPng(const BoundedBytes &bytes, quint64 offset);
bool pngChunksAreModest(const BoundedBytes &bytes, quint64 start, quint64 end);
QSize pngSize(const BoundedBytes &bytes, quint64 offset);

void checkJpeg(const PictureFormat &format, const BoundedBytes &bytes);
QSize jpegSize(const BoundedBytes &bytes);

QSize walkGif(const BoundedBytes &bytes, const PictureFormat *refusing);

void checkIcon(const PictureFormat &format, const BoundedBytes &bytes);
QSize iconSize(const BoundedBytes &bytes);

void checkIcns(const PictureFormat &format, const BoundedBytes &bytes);
QSize icnsSize(const BoundedBytes &bytes);

// TIFF's check, which reads its size as it goes; pixelLimit bounds a strip or tile.
QSize checkTiff(const PictureFormat &format, const BoundedBytes &bytes, qint64 pixelLimit);
