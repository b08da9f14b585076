#pragma once
#include <QImage>

// Pictures made here for the picture benchmarks, the same every run.

// Like a camera's photograph: light and colour over large areas, hard-edged objects,
// texture down to a few pixels and sensor grain in every pixel. At 6000 x 4000 its JPEG
// at quality 90 is about 7 MB, as a 24-megapixel camera's.
QImage cameraLike(QSize size);

// A GIF whose codes are all literals (a clear code every 250 pixels keeps them at 9
// bits): Qt has no GIF writer, and this is what a simple encoder produces.
QByteArray literalGif(const QImage &indexed);
