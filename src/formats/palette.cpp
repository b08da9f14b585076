#include "formats/palette.h"

#include <algorithm>

namespace {

// The highest index an 8-bit palette picture's pixels hold.
int highestIndex(const QImage &image)
{
    uchar highest = 0;
    for (int y = 0; y < image.height() && highest < 255; ++y) {
        const uchar *row = image.constScanLine(y);
        highest = std::max(highest, *std::max_element(row, row + image.width()));
    }
    return highest;
}

} // namespace

void coverIndices(QImage &image)
{
    const bool oneBit = image.format() == QImage::Format_Mono || image.format() == QImage::Format_MonoLSB;
    if (image.isNull() || (!oneBit && image.format() != QImage::Format_Indexed8))
        return;
    if (image.colorCount() >= 1 << image.depth()) // a colour for every index there can be
        return;
    const int needed = oneBit ? 2 : highestIndex(image) + 1;
    QList<QRgb> colours = image.colorTable();
    if (colours.size() >= needed)
        return;
    // With no table at all, Qt's conversion reads 8-bit indices as greys.
    const bool grey = colours.isEmpty() && !oneBit;
    for (int i = int(colours.size()); i < needed; ++i)
        colours.append(grey ? qRgb(i, i, i) : oneBit && i == 1 ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
    image.setColorTable(colours);
}
