#pragma once
#include "graphic.h"

// Decoded images may take at most this many bytes of pixels (16384 x 16384 at 32 bits).
constexpr qint64 defaultPixelLimit = qint64(1) << 30;

// Decodes bytes as the given format only (the content never chooses the decoder).
// No bytes give an empty 0 x 0 image. Throws Failure with the format's message.
Graphic decodeGraphic(const PictureFormat &format, const QByteArray &bytes,
                      qint64 pixelLimit = defaultPixelLimit);

class QIODevice;

// Encodes the pixels with the writer for the lower-case extension ext of format, using
// the program's fixed write settings and no metadata, onto out as it goes. Throws
// Failure, also when out takes fewer bytes than written (what it holds then is partial).
void encodeImageTo(const QImage &image, const PictureFormat &format, const QString &ext, QIODevice &out);

// Encodes the pixels in memory with the writer for the lower-case extension ext of
// format, using the program's fixed write settings and no metadata. Throws Failure.
QByteArray encodeImage(const QImage &image, const PictureFormat &format, const QString &ext);
