#include "headerchecks/formatchecks.h"

#include <cmath>

namespace {

// The element types of 32-bit RLE pixels (is32, il32, ih32, it32) end in "32".
constexpr quint32 rle24Ending = fourCharCode("is32") & 0xffff;
constexpr quint32 tableOfContents = fourCharCode("TOC ");

// The side of the images of an element type's group (is32, s8mk: 16), 0 for others.
quint64 groupSide(quint32 type)
{
    const char group = char(type >> 16);
    return group == 's' ? 16 : group == 'l' ? 32 : group == 'h' ? 48 : group == 't' ? 128 : 0;
}

// Whether Qt reads an element of this many data bytes as raw pixels: its size test.
bool icnsRawSize(quint64 length)
{
    for (quint64 bytesPerPixel : {4, 8}) {
        if (length % bytesPerPixel)
            continue;
        const quint64 area = length / bytesPerPixel;
        quint64 side = 0;
        while ((side + 1) * (side + 1) <= area)
            ++side;
        if (side * side == area && (side % 16 == 0 || (side >= 16 && (side & (side - 1)) == 0)))
            return true;
    }
    return false;
}

// Qt decodes a 32-bit RLE element (is32, il32, ih32, it32) channel by channel and
// leaves every value the data does not reach uninitialised: all three channels of
// width x width values must come out of the element's own bytes.
bool icnsRle24Complete(const BoundedBytes &bytes, quint64 type, quint64 pos, quint64 end)
{
    if ((type & 0xffff) != rle24Ending)
        return true;
    const quint64 side = groupSide(quint32(type));
    if (side == 0 || icnsRawSize(end - pos))
        return true;
    if (bytes.at(pos) == 0) // Qt skips four bytes whenever the first is 0 (it32's zero word)
        pos += 4;
    for (int channel = 0; channel < 3; ++channel) {
        for (quint64 done = 0; done < side * side;) {
            if (pos >= end)
                return false;
            const quint8 head = quint8(bytes.at(pos++));
            const quint64 run = head & 0x80 ? head - 125u : head + 1u;
            const quint64 values = head & 0x80 ? 1 : std::min(run, side * side - done);
            if (end - pos < values)
                return false;
            pos += values;
            done += run;
        }
    }
    return true;
}

// The table of contents, when the first element is one, lists the elements' types and
// lengths; Qt reads the elements by it.
void checkTableOfContents(const PictureFormat &format, const BoundedBytes &bytes)
{
    const quint64 end = bytes.size();
    if (!bytes.has(8, 8) || bytes.big<quint32>(8) != tableOfContents)
        return;
    const quint32 tocLength = *bytes.big<quint32>(12);
    quint64 elementOffset = 8 + quint64(tocLength);
    for (quint64 entry = 16; entry + 8 <= 8 + quint64(tocLength); entry += 8) {
        bytes.passing(entry);
        const quint32 length = *bytes.big<quint32>(entry + 4);
        if (length < 8 || elementOffset + length > end)
            reject(format);
        if (!icnsRle24Complete(bytes, *bytes.big<quint32>(entry), elementOffset + 8, elementOffset + length))
            reject(format);
        elementOffset += length;
    }
}

} // namespace

// The largest image among the elements: PNGs by their own size, raw and RLE elements
// by their side.
QSize icnsSize(const BoundedBytes &bytes)
{
    QSize largest;
    for (quint64 offset = 8; bytes.has(offset, 8);) {
        bytes.passing(offset);
        const quint32 type = *bytes.big<quint32>(offset);
        const quint32 length = *bytes.big<quint32>(offset + 4);
        if (length < 8)
            break;
        QSize size = pngSize(bytes, offset + 8);
        const int side = int(groupSide(type));
        if (!size.isValid() && side > 0)
            size = QSize(side, side);
        if (!size.isValid() && icnsRawSize(length - 8)) {
            const int rawSide = int(std::sqrt(double(length - 8) / 4));
            size = QSize(rawSide, rawSide);
        }
        largest = largest.isValid() && size.isValid() ? largest.expandedTo(size) : size.isValid() ? size : largest;
        offset += length;
    }
    return largest;
}

// ICNS: "icns", the total length, then elements of type and length; a table of
// contents, when present, lists the elements' lengths in order. Qt trusts these
// lengths, so every one must lie within the bytes present.
void checkIcns(const PictureFormat &format, const BoundedBytes &bytes)
{
    // Qt reads elements up to the end of the data whatever the header's total says,
    // so every bound below is the data's end.
    const auto total = bytes.big<quint32>(4);
    if (!bytes.startsWith("icns") || !total || *total < 8 || *total > bytes.size())
        reject(format);
    const quint64 end = bytes.size();
    for (quint64 offset = 8; offset < end;) {
        bytes.passing(offset);
        const auto length = bytes.big<quint32>(offset + 4);
        if (!length || *length < 8 || offset + *length > end)
            reject(format);
        if (!icnsRle24Complete(bytes, *bytes.big<quint32>(offset), offset + 8, offset + *length))
            reject(format);
        if (startsPng(bytes, offset + 8) && !pngChunksAreModest(bytes, offset + 8, offset + *length))
            reject(format);
        offset += *length;
    }
    checkTableOfContents(format, bytes);
}
