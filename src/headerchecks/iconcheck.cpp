#include "headerchecks/formatchecks.h"

#include "formats/bmpfacts.h"

// ICO and CUR: reserved word, type 1 (icon) or 2 (cursor), then the directory; the
// first image, the one shown, must lie inside the file.
void checkIcon(const PictureFormat &format, const BoundedBytes &bytes)
{
    const auto type = bytes.little<quint16>(2);
    if (!type || (*type != 1 && *type != 2))
        reject(format);
    const quint16 count = bytes.little<quint16>(4).value_or(0);
    if (count == 0 || !bytes.fits(6, 16, count))
        reject(format);
    const quint32 imageSize = *bytes.little<quint32>(6 + 8);
    const quint32 imageOffset = *bytes.little<quint32>(6 + 12);
    if (!bytes.has(imageOffset, imageSize))
        reject(format);
    // A BMP payload claiming more than 256 palette colours (2^31 and up read as
    // negative) makes Qt return pixels it never wrote.
    const bool png = startsPng(bytes, imageOffset);
    if (!png && bytes.little<quint32>(imageOffset + bmp::coloursUsedAt).value_or(0) > 256)
        reject(format);
    if (png && !pngChunksAreModest(bytes, imageOffset, quint64(imageOffset) + imageSize))
        reject(format);
}

// The first image's size, as its directory entry (0 for 256) or its own header has it,
// whichever is larger.
QSize iconSize(const BoundedBytes &bytes)
{
    const auto side = [&](quint64 at) { const quint8 v = quint8(bytes.at(at)); return v ? v : 256; };
    const QSize listed(side(6), side(7));
    const quint32 offset = bytes.little<quint32>(6 + 12).value_or(0);
    QSize own = pngSize(bytes, offset);
    if (!own.isValid()) {
        own = bmpSize(bytes, offset);
        own.setHeight(own.height() / 2); // the colour rows, then the mask's
    }
    return listed.expandedTo(own);
}
