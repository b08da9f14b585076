#pragma once
#include "work/progress.h"

#include <QImage>

class QIODevice;

// Writes the image as an 8-bit RGB, non-interlaced PNG: IHDR, pHYs of dotsPerMeter
// both ways unless it is 0, the IDAT chunks of one zlib stream, IEND. Alpha is dropped (the image
// is taken as RGB32). Each row gets the filter whose bytes have the smallest sum of
// absolute values, libpng's choice; the stream is made in whichever way is smallest
// (on a sample of the rows for large pictures): libdeflate's lazy matching (drawings),
// zlib's run-length matching with small Huffman blocks (photos, whose noise longer
// matches only make larger) or, on small pictures only, zlib's full search.
// Besides the image it holds the filtered rows and a few MiB. False when the image is
// empty, memory runs out, the device takes fewer bytes than written or stop is set
// (looked at every row while filtering and every 4 MiB while compressing).
bool writePng(const QImage &image, QIODevice &out, int dotsPerMeter, const StopFlag &stop = neverStopped);
