#include "headerchecks/formatchecks.h"

namespace {

// GIF: Qt's decoder goes on reading codes after an image is complete. An image takes
// at most two codes a pixel (a clear code before each) of at most 12 bits: more data
// than that is not a picture but work.
//
// Skips the sub-blocks from at to just past their terminator (or past the end of the
// data) and returns the sum of their sizes, stopping once that passes most. Each block
// is found through the one before, so a block costs its length byte's read and the
// bound and nothing else.
quint64 gifSubBlocks(const BoundedBytes &bytes, quint64 &at, quint64 most = std::numeric_limits<quint64>::max())
{
    const uchar *data = bytes.data();
    const quint64 end = bytes.size();
    quint64 position = at, total = 0;
    while (position < end) {
        bytes.passing(position);
        const quint64 size = data[position];
        position += size + 1;
        if (size == 0)
            break;
        total += size;
        if (total > most)
            break;
    }
    at = position;
    return total;
}

} // namespace

// The logical screen, or the largest image past it. With refusing set, the one walk
// also refuses an image carrying more codes than it can use.
QSize walkGif(const BoundedBytes &bytes, const PictureFormat *refusing)
{
    if (!bytes.startsWith("GIF"))
        return {};
    QSize largest(bytes.little<quint16>(6).value_or(0), bytes.little<quint16>(8).value_or(0));
    const quint8 screenFlags = quint8(bytes.at(10));
    quint64 at = 13 + (screenFlags & 0x80 ? 3u << ((screenFlags & 7) + 1) : 0);
    while (bytes.has(at, 1)) {
        const char block = bytes.at(at);
        if (block == 0x21) { // extension: label, then sub-blocks
            at += 2;
            gifSubBlocks(bytes, at);
        } else if (block == 0x2C) { // image: descriptor, colour table, code size, codes
            const quint16 width = bytes.little<quint16>(at + 5).value_or(0), height = bytes.little<quint16>(at + 7).value_or(0);
            largest = largest.expandedTo(QSize(bytes.little<quint16>(at + 1).value_or(0) + width,
                                               bytes.little<quint16>(at + 3).value_or(0) + height));
            // Past the bound the walk may stop: the file is refused whatever follows.
            const quint64 most = refusing ? quint64(width) * height * 3 + 1024 : std::numeric_limits<quint64>::max();
            const quint8 flags = quint8(bytes.at(at + 9));
            at += 10 + (flags & 0x80 ? 3u << ((flags & 7) + 1) : 0) + 1;
            if (gifSubBlocks(bytes, at, most) > most)
                reject(*refusing);
        } else {
            break; // the trailer, or damage for Qt to judge
        }
    }
    return largest;
}
