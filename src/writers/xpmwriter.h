#pragma once
#include "work/progress.h"

#include <QImage>

class QIODevice;

// Writes the image as XPM in the same bytes as Qt's writer does for a buffer:
// colours sorted by value, symbols in order of first appearance. RGB32 and ARGB32
// (premultiplied or not) are written as they are, anything else as RGB32; fully
// transparent pixels of images with alpha become "None". False when the device
// takes fewer bytes than written, the image has more than 64^4 colours, or stop is set
// (looked at every row and every million colours).
bool writeXpm(const QImage &image, QIODevice &out, const StopFlag &stop = neverStopped);
