#pragma once
#include "work/progress.h"

#include <QImage>

class QIODevice;

// Writes the image as an 8-bit RGB, non-interlaced PNG: IHDR, pHYs of dotsPerMeter
// both ways unless it is 0, the IDAT chunks of one zlib stream, IEND. Alpha is dropped (the image
// is taken as RGB32). Each row gets the filter whose bytes have the smallest sum of
// absolute values, libpng's choice. A sample of the filtered rows tells a photo's
// noise from a drawing's flat colours. Drawings: on small pictures zlib's full search
// (no larger than zlib's best), on large ones whichever is smallest on a sample of the
// rows of libdeflate's lazy matching and zlib's run-length matching. Photos:
// libdeflate's near-optimal parsing on small pictures (no larger than Qt's writer at
// its best, and quicker), on large ones whichever is smaller on a sample of a quick
// libdeflate level and zlib's run-length matching.
// Besides the image it holds the filtered rows and a few MiB. False when the image is
// empty, memory runs out, the device takes fewer bytes than written or stop is set
// (looked at every row while filtering and every 4 MiB while compressing).
bool writePng(const QImage &image, QIODevice &out, int dotsPerMeter, const StopFlag &stop = neverStopped);
