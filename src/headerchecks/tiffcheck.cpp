#include "headerchecks/formatchecks.h"

#include "formats/pixellimit.h"
#include "formats/tifffacts.h"

namespace {

// a * b, or the largest quint64 when that overflows.
quint64 saturatingProduct(quint64 a, quint64 b)
{
    quint64 product;
    return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<quint64>::max() : product;
}

// TIFF: every strip or tile the first directory names must lie inside the file;
// libtiff would otherwise allocate whatever the byte counts claim.
class TiffDirectory
{
public:
    TiffDirectory(const PictureFormat &format, const BoundedBytes &bytes, qint64 pixelLimit = defaultPixelLimit)
        : m_format(format), m_bytes(bytes), m_pixelLimit(quint64(std::max<qint64>(pixelLimit, 0)))
    {
    }

    QSize size() const { return clampedSize(m_width, m_height); }

    void check()
    {
        if (m_bytes.startsWith(tiff::littleClassic) || m_bytes.startsWith(tiff::littleBigTiff))
            m_littleEndian = true;
        else if (!m_bytes.startsWith(tiff::bigClassic) && !m_bytes.startsWith(tiff::bigBigTiff))
            reject(m_format);
        m_bigTiff = m_bytes.at(2) == '+' || m_bytes.at(3) == '+';
        const quint64 directory = m_bigTiff ? value(8, 8) : value(4, 4);
        const quint64 entries = m_bigTiff ? value(directory, 8) : value(directory, 2);
        const quint64 entrySize = m_bigTiff ? 20 : 12;
        const quint64 first = directory + (m_bigTiff ? 8 : 2);
        if (!m_bytes.fits(first, entrySize, entries))
            reject(m_format);
        for (quint64 i = 0; i < entries; ++i) {
            m_bytes.passing(first + i * entrySize);
            readEntry(first + i * entrySize);
        }
        checkTagData();
        checkDecodedBlocks();
        checkBlocks(m_stripOffsets, m_stripCounts);
        checkBlocks(m_tileOffsets, m_tileCounts);
    }

private:
    struct Entry { quint64 count = 0, where = 0; quint16 type = 0; };

    quint64 value(quint64 offset, quint64 size) const
    {
        std::optional<quint64> v;
        if (size == 2)
            v = m_bytes.inOrder<quint16>(offset, !m_littleEndian);
        else if (size == 4)
            v = m_bytes.inOrder<quint32>(offset, !m_littleEndian);
        else
            v = m_bytes.inOrder<quint64>(offset, !m_littleEndian);
        if (!v)
            reject(m_format);
        return *v;
    }

    // libtiff takes offsets and byte counts of any integer type, signed too: the size
    // of a value of such a type, 0 for any other.
    static quint64 integerSize(quint16 type)
    {
        switch (type) {
        case tiff::Short: case tiff::SShort: case tiff::Long: case tiff::SLong: case tiff::Ifd:
        case tiff::Long8: case tiff::SLong8: case tiff::Ifd8:
            return tiff::typeSize(type);
        default:
            return 0;
        }
    }

    void readEntry(quint64 offset)
    {
        const quint16 tag = quint16(value(offset, 2));
        Entry entry;
        entry.type = quint16(value(offset + 2, 2));
        entry.count = m_bigTiff ? value(offset + 4, 8) : value(offset + 4, 4);
        const quint64 inlineSize = m_bigTiff ? 8 : 4;
        const quint64 valueOffset = offset + (m_bigTiff ? 12 : 8);
        const quint64 size = integerSize(entry.type);
        if (size == 0 || entry.count > m_bytes.size())
            entry.where = valueOffset, entry.count = 0;
        else
            entry.where = size * entry.count <= inlineSize ? valueOffset : value(valueOffset, inlineSize);
        const quint64 dataSize = tiff::typeSize(entry.type) * std::min<quint64>(value(offset + 4, m_bigTiff ? 8 : 4), quint64(1) << 40);
        if (dataSize > inlineSize) // held past any file's size, so that millions of entries cannot wrap it
            m_tagData = std::min(m_tagData + dataSize, quint64(1) << 62);
        // 2 and 4-byte values start in the entry; an 8-byte one does in a BigTIFF, and
        // lies at the entry's offset in a classic file.
        keep(tag, entry, size == 8 ? firstOf(entry) : size ? value(valueOffset, size) : 0);
    }

    // The fields of the tags the checks use; first is the entry's first value.
    void keep(quint16 tag, const Entry &entry, quint64 first)
    {
        switch (tag) {
        case tiff::ImageWidth: m_width = first; break;
        case tiff::ImageLength: m_height = first; break;
        case tiff::BitsPerSample: m_bitsPerSample = firstOf(entry); break; // one a sample, often stored apart
        case tiff::Photometric: m_photometric = first; break;
        case tiff::StripOffsets: m_stripOffsets = entry; break;
        case tiff::SamplesPerPixel: m_samplesPerPixel = first; break;
        case tiff::RowsPerStrip: m_rowsPerStrip = first; break;
        case tiff::StripByteCounts: m_stripCounts = entry; break;
        case tiff::PlanarConfiguration: m_planar = first; break;
        case tiff::TileWidth: m_tileWidth = first; break;
        case tiff::TileLength: m_tileLength = first; break;
        case tiff::TileOffsets: m_tileOffsets = entry; break;
        case tiff::TileByteCounts: m_tileCounts = entry; break;
        default: break;
        }
    }

    // A value past 32 bits reads as the largest 32-bit one: libtiff keeps sizes and
    // counts in 32 bits and refuses more.
    quint64 firstOf(const Entry &entry) const
    {
        const quint64 size = integerSize(entry.type);
        if (entry.count == 0 || size == 0)
            return 0;
        return std::min<quint64>(value(entry.where, size), std::numeric_limits<quint32>::max());
    }

    // The colour samples of a pixel of this photometric interpretation (grey and
    // palette have one).
    static quint64 colourSamples(quint64 photometric)
    {
        switch (photometric) {
        case tiff::Rgb: case tiff::YCbCr: case tiff::CieLab: return 3;
        case tiff::Cmyk: return 4;
        default: return 1;
        }
    }

    // libtiff reads every tag's data, and sizes its per-sample arrays by the samples
    // per pixel: neither can be more than a real file holds (Photoshop saves at most 56
    // channels).
    void checkTagData() const
    {
        if (m_tagData > m_bytes.size())
            reject(m_format);
        const quint64 extraSamplesAllowed = 56;
        if (m_samplesPerPixel > colourSamples(m_photometric) + extraSamplesAllowed)
            reject(m_format);
    }

    // libtiff allocates a whole decoded strip or tile before it reads a byte of it: no
    // more than the pixel limit for a picture within it (past it, the helper reports
    // the picture as too large).
    void checkDecodedBlocks() const
    {
        if (quint64(limitedBytes(size())) > m_pixelLimit)
            return;
        const quint64 samples = m_planar == tiff::planar ? 1 : m_samplesPerPixel;
        const quint64 bitsPerPixel = saturatingProduct(samples, m_bitsPerSample);
        const auto blockBytes = [&](quint64 width, quint64 rows) {
            const quint64 bits = saturatingProduct(width, bitsPerPixel);
            return saturatingProduct(bits / 8 + (bits % 8 != 0), rows); // rounded up, never wrapping to 0
        };
        const bool tiled = m_tileOffsets.count > 0;
        const quint64 bytes = tiled ? blockBytes(m_tileWidth, m_tileLength)
                                    : blockBytes(m_width, std::min(m_rowsPerStrip, m_height));
        if (bytes > m_pixelLimit)
            reject(m_format);
    }

    void checkBlocks(const Entry &offsets, const Entry &counts) const
    {
        if (offsets.count == 0 || counts.count == 0)
            return;
        if (offsets.count != counts.count)
            reject(m_format);
        const quint64 offsetSize = integerSize(offsets.type), countSize = integerSize(counts.type);
        if (!m_bytes.fits(offsets.where, offsetSize, offsets.count)
            || !m_bytes.fits(counts.where, countSize, counts.count))
            reject(m_format);
        for (quint64 i = 0; i < offsets.count; ++i) {
            m_bytes.passing(offsets.where + i * offsetSize);
            const quint64 start = value(offsets.where + i * offsetSize, offsetSize);
            const quint64 length = value(counts.where + i * countSize, countSize);
            if (!m_bytes.has(start, length))
                reject(m_format);
        }
    }

    const PictureFormat &m_format;
    const BoundedBytes &m_bytes;
    bool m_littleEndian = false, m_bigTiff = false;
    Entry m_stripOffsets, m_stripCounts, m_tileOffsets, m_tileCounts;
    quint64 m_pixelLimit;
    quint64 m_tagData = 0, m_photometric = 1, m_samplesPerPixel = 1, m_bitsPerSample = 1, m_planar = 1;
    quint64 m_width = 0, m_height = 0, m_rowsPerStrip = std::numeric_limits<quint32>::max();
    quint64 m_tileWidth = 0, m_tileLength = 0;
};

} // namespace

QSize checkTiff(const PictureFormat &format, const BoundedBytes &bytes, qint64 pixelLimit)
{
    TiffDirectory directory(format, bytes, pixelLimit);
    directory.check();
    return directory.size();
}
