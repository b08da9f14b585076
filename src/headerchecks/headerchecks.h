#pragma once
#include "formats/pixellimit.h"
#include "formats/formats.h"
#include "work/progress.h"

#include <QByteArray>
#include <QSize>

// Checks Qt's readers leave to chance: distinct messages for PNM, ICO/CUR and ICNS
// headers, and rejection of files whose data is shorter than their headers claim
// (which some readers would fill with leftover memory or try to allocate).
// Throws Failure; when the reader may see the bytes, returns the size headerSize gives.
// Throws the too-large Failure where that size is the picture's and passes pixelLimit
// (counted by limitedBytes). pixelLimit also bounds what a reader may allocate for a
// part of a picture that fits it. Throws Cancelled once stop is set, looked at every few
// MiB of the walk.
QSize checkHeader(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit = defaultPixelLimit,
                  const StopFlag &stop = neverStopped);

// The picture's size as the header gives it, for the time its decoding may take: for
// ICO, CUR and ICNS the largest image the file holds (a PNG's own size where it holds
// one). Invalid where the header gives none (XPM) or cannot be read. Never throws.
QSize headerSize(const PictureFormat &format, const QByteArray &bytes);
