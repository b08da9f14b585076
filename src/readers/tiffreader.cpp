/*
 * Turns an uncompressed 8-bit RGB TIFF held in memory into a 32-bit QImage. readCleanTiff drives
 * it: readDirectory gathers the first directory's entries into a Layout, stripsFit holds the
 * strips against that Layout, and convertStrips then copies the rows. The order matters, because
 * stripsFit divides by values readDirectory has found to be nonzero, and convertStrips reads
 * pixels without bounds checks of its own. A tag or value that takeEntry does not accept ends the
 * attempt with false before the image is touched.
 */
#include "readers/tiffreader.h"

#include "formats/boundedbytes.h"
#include "formats/tifffacts.h"
#include "readers/pixelrows.h"

#include <algorithm>
#include <optional>

namespace {

// The file's bytes, numbers read in its byte order. Every read is inside them once the
// directory has been checked; one that is not reads as 0.
class TiffFile
{
public:
    // Anything but "MM" reads as little-endian here; readDirectory checks the full signature
    // before it relies on other numbers.
    explicit TiffFile(const QByteArray &bytes) : m_bytes(bytes), m_bigEndian(bytes.startsWith("MM")) {}

    bool has(quint64 at, quint64 length) const { return m_bytes.has(at, length); }
    bool startsWith(const char (&magic)[5]) const { return m_bytes.startsWith(magic); }
    // Unlike u16 and u32 this checks nothing: the caller must know the bytes are there, as
    // convertStrips does once stripsFit has passed.
    const uchar *at(size_t offset) const { return m_bytes.data() + offset; }
    quint16 u16(size_t at) const { return m_bytes.inOrder<quint16>(at, m_bigEndian).value_or(0); }
    quint32 u32(size_t at) const { return m_bytes.inOrder<quint32>(at, m_bigEndian).value_or(0); }

private:
    BoundedBytes m_bytes;
    bool m_bigEndian;
};

// One directory entry: its values lie at valuesAt, in the entry when they fit in four
// bytes, else where it points.
struct Entry
{
    quint16 tag = 0;
    quint16 type = 0;
    quint32 count = 0;
    size_t valuesAt = 0;
};

// Reads the 12-byte entry at this offset: tag, type, count, then four bytes of values or an
// offset. Empty when the type has no known size or the values run past the file.
std::optional<Entry> entryAt(const TiffFile &file, size_t at)
{
    Entry entry{file.u16(at), file.u16(at + 2), file.u32(at + 4), at + 8};
    const quint64 bytes = tiff::typeSize(entry.type) * entry.count;
    if (tiff::typeSize(entry.type) == 0)
        return std::nullopt;
    // One LONG takes 4 bytes and stays in the entry; three SHORTs take 6, so the last four bytes
    // are then an offset to them.
    if (bytes > 4)
        entry.valuesAt = file.u32(at + 8);
    // Covers all count values at once, so later reads of this entry stay in the file as long as
    // the index is below count.
    if (!file.has(entry.valuesAt, bytes))
        return std::nullopt;
    return entry;
}

// The i-th value of a SHORT or LONG entry.
quint32 number(const TiffFile &file, const Entry &entry, size_t i)
{
    // Every type but SHORT is read as LONG, so callers check the type first.
    return entry.type == tiff::Short ? file.u16(entry.valuesAt + 2 * i) : file.u32(entry.valuesAt + 4 * i);
}

std::optional<quint32> single(const TiffFile &file, const Entry &entry)
{
    if (entry.count != 1 || (entry.type != tiff::Short && entry.type != tiff::Long))
        return std::nullopt;
    return number(file, entry, 0);
}

bool singleIs(const TiffFile &file, const Entry &entry, quint32 value)
{
    // An empty optional equals no value, so a malformed entry gives false even when value is 0.
    return single(file, entry) == value;
}

// Three SHORT or LONG values, each of them value.
bool threeOf(const TiffFile &file, const Entry &entry, quint32 value)
{
    if (entry.count != 3 || (entry.type != tiff::Short && entry.type != tiff::Long))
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
    if (entry.count == 0 || (entry.type != tiff::Short && entry.type != tiff::Long))
        return false;
    values = entry;
    return true;
}

// Resolutions in whole dots, and few of them: libtiff hands them over as floats, and
// only whole numbers this small come out of that as they went in.
std::optional<quint32> wholeRational(const TiffFile &file, const Entry &entry)
{
    if (entry.type != tiff::Rational || entry.count != 1)
        return std::nullopt;
    const quint32 numerator = file.u32(entry.valuesAt), denominator = file.u32(entry.valuesAt + 4);
    // The zero test comes first because the remainder and quotients divide by it. 720000/10000
    // passes as 72; 725/10 leaves a remainder and is refused, as is a numerator of 0.
    if (denominator == 0 || numerator % denominator != 0 || numerator / denominator == 0
        || numerator / denominator > 100000)
        return std::nullopt;
    return numerator / denominator;
}

// What the directory has told so far; the starting values stand for tags that are absent.
struct Layout
{
    // The largest rowsPerStrip means a single strip; stripsFit and convertStrips cut it down to
    // the height.
    quint32 width = 0, height = 0, rowsPerStrip = 0xffffffffu;
    std::optional<Entry> offsets, counts;
    // Compression may be left out, so uncompressed starts true; the other three start false and so
    // require their tags.
    bool depth8 = false, rgb = false, threeSamples = false, uncompressed = true;
    std::optional<quint32> xResolution, yResolution;
    quint32 resolutionUnit = tiff::inches;
};

// Stores or checks one entry and returns false when the file must be left to Qt. The assignments
// inside the returns keep the value and test it in one step, with 0 standing for a malformed
// number.
bool takeEntry(const TiffFile &file, const Entry &entry, Layout &layout)
{
    using namespace tiff;
    switch (entry.tag) {
    case NewSubfileType: return singleIs(file, entry, 0); // a full-resolution image
    case ImageWidth: return (layout.width = single(file, entry).value_or(0)) != 0;
    case ImageLength: return (layout.height = single(file, entry).value_or(0)) != 0;
    case BitsPerSample: return (layout.depth8 = threeOf(file, entry, 8));
    case Compression: return (layout.uncompressed = singleIs(file, entry, uncompressed));
    case Photometric: return (layout.rgb = singleIs(file, entry, Rgb));
    case FillOrder: case Orientation: return singleIs(file, entry, 1); // as stored, from the top left
    case PlanarConfiguration: return singleIs(file, entry, chunky);
    case StripOffsets: return takeStripValues(entry, layout.offsets);
    case SamplesPerPixel: return (layout.threeSamples = singleIs(file, entry, 3));
    case RowsPerStrip: return (layout.rowsPerStrip = single(file, entry).value_or(0)) != 0;
    case StripByteCounts: return takeStripValues(entry, layout.counts);
    case XResolution: return bool(layout.xResolution = wholeRational(file, entry));
    case YResolution: return bool(layout.yResolution = wholeRational(file, entry));
    case ResolutionUnit:
        layout.resolutionUnit = single(file, entry).value_or(0);
        return layout.resolutionUnit == inches || layout.resolutionUnit == centimetres;
    case SampleFormat: return singleIs(file, entry, 1); // unsigned samples
    case DocumentName: case ImageDescription: case Make: case Model: case PageName: case Software: case DateTime:
    // Only the type is checked; the text itself is not read here.
    case Artist: case HostComputer: return entry.type == Ascii;
    case PageNumber: return entry.type == tiff::Short && entry.count == 2;
    case WhitePoint: case PrimaryChromaticities: return entry.type == Rational; // unused
    default: return false;
    }
}

// The first directory, whose tags must come in order, each one known.
bool readDirectory(const TiffFile &file, Layout &layout)
{
    if (!file.has(0, 8) || !(file.startsWith(tiff::littleClassic) || file.startsWith(tiff::bigClassic)))
        return false;
    const size_t directory = file.u32(4);
    // Two bytes of entry count, 12 for each entry and 4 for the next directory's offset: 10
    // entries need 2 + 120 + 4 bytes.
    if (!file.has(directory, 2) || !file.has(directory + 2, quint64(file.u16(directory)) * 12 + 4))
        return false;
    int previousTag = -1;
    for (size_t i = 0, n = file.u16(directory); i < n; ++i) {
        const std::optional<Entry> entry = entryAt(file, directory + 2 + 12 * i);
        // Tags must strictly rise, so a repeated tag is refused and cannot overwrite what an
        // earlier one stored.
        if (!entry || entry->tag <= previousTag || !takeEntry(file, *entry, layout))
            return false;
        previousTag = entry->tag;
    }
    // The resolutions come as a pair or not at all, which lets readCleanTiff test just one of
    // them.
    return layout.width && layout.height && layout.depth8 && layout.rgb && layout.threeSamples && layout.uncompressed
           && layout.xResolution.has_value() == layout.yResolution.has_value();
}

// Every strip holds exactly its rows, inside the file.
bool stripsFit(const TiffFile &file, const Layout &layout)
{
    const quint64 rowBytes = quint64(layout.width) * 3;
    const quint64 rowsPerStrip = std::min(layout.rowsPerStrip, layout.height);
    // Rounds up: 100 rows at 32 a strip give 131 / 32 = 4 strips.
    const quint64 strips = (layout.height + rowsPerStrip - 1) / rowsPerStrip;
    if (!layout.offsets || !layout.counts || layout.offsets->count != strips || layout.counts->count != strips)
        return false;
    for (size_t i = 0; i < strips; ++i) {
        // The last strip may be shorter: with 100 rows at 32, strip 3 holds 100 - 96 = 4. At a
        // width of 10 its byte count must be 120, the others' 960.
        const quint64 rows = std::min<quint64>(rowsPerStrip, layout.height - i * rowsPerStrip);
        const quint32 count = number(file, *layout.counts, i);
        if (count != rows * rowBytes || !file.has(number(file, *layout.offsets, i), count))
            return false;
    }
    return true;
}

void convertStrips(const TiffFile &file, const Layout &layout, QImage &image, const RowsDone &rowsDone)
{
    RowsTeller teller(rowsDone, image.bytesPerLine(), image.height());
    const quint32 rowsPerStrip = std::min(layout.rowsPerStrip, layout.height);
    for (quint32 y = 0; y < layout.height; ++y) {
        const size_t strip = y / rowsPerStrip;
        // With 32 rows a strip, row 70 is row 6 of strip 2. The size_t cast comes before the
        // products so that they are not computed in 32 bits where size_t is wider.
        const uchar *row = file.at(number(file, *layout.offsets, strip) + size_t(y % rowsPerStrip) * layout.width * 3);
        rgbRow(row, reinterpret_cast<quint32 *>(image.scanLine(int(y))), layout.width);
        teller.done(int(y) + 1);
    }
}

// 300 dots an inch become 11811 a metre, 118 a centimetre 11800. wholeRational's ceiling of 100000
// keeps the results well inside int.
int dotsPerMeter(quint32 resolution, quint32 unit)
{
    const float dots = float(resolution);
    return unit == tiff::centimetres ? qRound(dots * 100) : qRound(dots * (100 / 2.54));
}

} // namespace

bool readCleanTiff(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone)
{
    const TiffFile file(bytes);
    Layout layout;
    // The width limit keeps a row of 4-byte pixels within int, the height limit keeps the cast for
    // QSize from going negative.
    if (!readDirectory(file, layout) || !stripsFit(file, layout) || layout.width > 0x7fffffffu / 4
        || layout.height > 0x7fffffffu)
        return false;
    if (!prepareImage(image, QSize(int(layout.width), int(layout.height)), QImage::Format_RGB32, pixelLimit))
        return false;
    convertStrips(file, layout, *image, rowsDone);
    // Without resolution tags the image keeps the resolution it has after prepareImage.
    if (layout.xResolution) {
        image->setDotsPerMeterX(dotsPerMeter(*layout.xResolution, layout.resolutionUnit));
        image->setDotsPerMeterY(dotsPerMeter(*layout.yResolution, layout.resolutionUnit));
    }
    return true;
}
