#include "readers/tiffreader.h"

#include "readers/pixelrows.h"

#include <QtEndian>
#include <algorithm>
#include <cstring>
#include <optional>

namespace {

// The file's bytes, numbers read in its byte order, every read inside them.
class TiffBytes
{
public:
    explicit TiffBytes(const QByteArray &bytes)
        : m_data(reinterpret_cast<const uchar *>(bytes.constData())), m_size(size_t(bytes.size())),
          m_bigEndian(bytes.startsWith("MM"))
    {
    }

    bool has(quint64 at, quint64 length) const { return at <= m_size && length <= m_size - at; }
    const uchar *at(size_t offset) const { return m_data + offset; }
    quint16 u16(size_t at) const { return m_bigEndian ? qFromBigEndian<quint16>(m_data + at) : qFromLittleEndian<quint16>(m_data + at); }
    quint32 u32(size_t at) const { return m_bigEndian ? qFromBigEndian<quint32>(m_data + at) : qFromLittleEndian<quint32>(m_data + at); }

private:
    const uchar *m_data;
    size_t m_size;
    bool m_bigEndian;
};

enum Type : quint16 { Ascii = 2, Short = 3, Long = 4, Rational = 5 };

// One directory entry: its values lie at valuesAt, in the entry when they fit in four
// bytes, else where it points.
struct Entry
{
    quint16 tag = 0;
    quint16 type = 0;
    quint32 count = 0;
    size_t valuesAt = 0;
};

size_t typeSize(quint16 type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;
    }
}

std::optional<Entry> entryAt(const TiffBytes &file, size_t at)
{
    Entry entry{file.u16(at), file.u16(at + 2), file.u32(at + 4), at + 8};
    const quint64 bytes = quint64(typeSize(entry.type)) * entry.count;
    if (typeSize(entry.type) == 0)
        return std::nullopt;
    if (bytes > 4)
        entry.valuesAt = file.u32(at + 8);
    if (!file.has(entry.valuesAt, bytes))
        return std::nullopt;
    return entry;
}

// The i-th value of a SHORT or LONG entry.
quint32 number(const TiffBytes &file, const Entry &entry, size_t i)
{
    return entry.type == Short ? file.u16(entry.valuesAt + 2 * i) : file.u32(entry.valuesAt + 4 * i);
}

std::optional<quint32> single(const TiffBytes &file, const Entry &entry)
{
    if (entry.count != 1 || (entry.type != Short && entry.type != Long))
        return std::nullopt;
    return number(file, entry, 0);
}

bool singleIs(const TiffBytes &file, const Entry &entry, quint32 value)
{
    return single(file, entry) == value;
}

// Three SHORT or LONG values, each of them value.
bool threeOf(const TiffBytes &file, const Entry &entry, quint32 value)
{
    if (entry.count != 3 || (entry.type != Short && entry.type != Long))
        return false;
    for (size_t i = 0; i < entry.count; ++i)
        if (number(file, entry, i) != value)
            return false;
    return true;
}

// The strips' offsets or byte counts, read from the file as they are needed: a count
// the file claims is held against the height before any is read.
bool takeStripValues(const Entry &entry, std::optional<Entry> &values)
{
    if (entry.count == 0 || (entry.type != Short && entry.type != Long))
        return false;
    values = entry;
    return true;
}

// Resolutions in whole dots, and few of them: libtiff hands them over as floats, and
// only whole numbers this small come out of that as they went in.
std::optional<quint32> wholeRational(const TiffBytes &file, const Entry &entry)
{
    if (entry.type != Rational || entry.count != 1)
        return std::nullopt;
    const quint32 numerator = file.u32(entry.valuesAt), denominator = file.u32(entry.valuesAt + 4);
    if (denominator == 0 || numerator % denominator != 0 || numerator / denominator == 0
        || numerator / denominator > 100000)
        return std::nullopt;
    return numerator / denominator;
}

struct Layout
{
    quint32 width = 0, height = 0, rowsPerStrip = 0xffffffffu;
    std::optional<Entry> offsets, counts;
    bool depth8 = false, rgb = false, threeSamples = false, uncompressed = true;
    std::optional<quint32> xResolution, yResolution;
    quint32 resolutionUnit = 2; // inches
};

bool takeEntry(const TiffBytes &file, const Entry &entry, Layout &layout)
{
    switch (entry.tag) {
    case 254: return singleIs(file, entry, 0);           // a full-resolution image
    case 256: return (layout.width = single(file, entry).value_or(0)) != 0;
    case 257: return (layout.height = single(file, entry).value_or(0)) != 0;
    case 258: return (layout.depth8 = threeOf(file, entry, 8));
    case 259: return (layout.uncompressed = singleIs(file, entry, 1));
    case 262: return (layout.rgb = singleIs(file, entry, 2));
    case 266: case 274: case 284: return singleIs(file, entry, 1); // fill order, orientation, chunky
    case 273: return takeStripValues(entry, layout.offsets);
    case 277: return (layout.threeSamples = singleIs(file, entry, 3));
    case 278: return (layout.rowsPerStrip = single(file, entry).value_or(0)) != 0;
    case 279: return takeStripValues(entry, layout.counts);
    case 282: return bool(layout.xResolution = wholeRational(file, entry));
    case 283: return bool(layout.yResolution = wholeRational(file, entry));
    case 296: return (layout.resolutionUnit = single(file, entry).value_or(0)) == 2 || layout.resolutionUnit == 3;
    case 339: return singleIs(file, entry, 1);            // unsigned samples
    case 269: case 270: case 271: case 272: case 285: case 305: case 306: case 315: case 316:
        return entry.type == Ascii;                       // names, dates and descriptions
    case 297: return entry.type == Short && entry.count == 2; // page number
    case 318: case 319: return entry.type == Rational;    // white point and primaries, unused
    default: return false;
    }
}

// The first directory, whose tags must come in order, each one known.
bool readDirectory(const TiffBytes &file, Layout &layout)
{
    if (!file.has(0, 8) || !(std::memcmp(file.at(0), "II*\0", 4) == 0 || std::memcmp(file.at(0), "MM\0*", 4) == 0))
        return false;
    const size_t directory = file.u32(4);
    if (!file.has(directory, 2) || !file.has(directory + 2, quint64(file.u16(directory)) * 12 + 4))
        return false;
    int previousTag = -1;
    for (size_t i = 0, n = file.u16(directory); i < n; ++i) {
        const std::optional<Entry> entry = entryAt(file, directory + 2 + 12 * i);
        if (!entry || entry->tag <= previousTag || !takeEntry(file, *entry, layout))
            return false;
        previousTag = entry->tag;
    }
    return layout.width && layout.height && layout.depth8 && layout.rgb && layout.threeSamples && layout.uncompressed
           && layout.xResolution.has_value() == layout.yResolution.has_value();
}

// Every strip holds exactly its rows, inside the file.
bool stripsFit(const TiffBytes &file, const Layout &layout)
{
    const quint64 rowBytes = quint64(layout.width) * 3;
    const quint64 rowsPerStrip = std::min(layout.rowsPerStrip, layout.height);
    const quint64 strips = (layout.height + rowsPerStrip - 1) / rowsPerStrip;
    if (!layout.offsets || !layout.counts || layout.offsets->count != strips || layout.counts->count != strips)
        return false;
    for (size_t i = 0; i < strips; ++i) {
        const quint64 rows = std::min<quint64>(rowsPerStrip, layout.height - i * rowsPerStrip);
        const quint32 count = number(file, *layout.counts, i);
        if (count != rows * rowBytes || !file.has(number(file, *layout.offsets, i), count))
            return false;
    }
    return true;
}

void convertStrips(const TiffBytes &file, const Layout &layout, QImage &image, const RowsDone &rowsDone)
{
    RowsTeller teller(rowsDone, image.bytesPerLine(), image.height());
    const quint32 rowsPerStrip = std::min(layout.rowsPerStrip, layout.height);
    for (quint32 y = 0; y < layout.height; ++y) {
        const size_t strip = y / rowsPerStrip;
        const uchar *row = file.at(number(file, *layout.offsets, strip) + size_t(y % rowsPerStrip) * layout.width * 3);
        rgbRow(row, reinterpret_cast<quint32 *>(image.scanLine(int(y))), layout.width);
        teller.done(int(y) + 1);
    }
}

int dotsPerMeter(quint32 resolution, quint32 unit)
{
    const float dots = float(resolution);
    return unit == 3 ? qRound(dots * 100) : qRound(dots * (100 / 2.54));
}

} // namespace

bool readCleanTiff(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    const TiffBytes file(bytes);
    Layout layout;
    if (!readDirectory(file, layout) || !stripsFit(file, layout) || layout.width > 0x7fffffffu / 4
        || layout.height > 0x7fffffffu)
        return false;
    if (!prepareImage(image, QSize(int(layout.width), int(layout.height)), QImage::Format_RGB32, pixelLimit))
        return false;
    convertStrips(file, layout, *image, rowsDone);
    if (layout.xResolution) {
        image->setDotsPerMeterX(dotsPerMeter(*layout.xResolution, layout.resolutionUnit));
        image->setDotsPerMeterY(dotsPerMeter(*layout.yResolution, layout.resolutionUnit));
    }
    return true;
}
