#include "support/decodeimage.h"
#include "support/filebuilders.h"
#include "support/filesystem.h"
#include "support/fixtures.h"
#include "writers/encoding.h"
#include "headerchecks/headerchecks.h"
#include "work/failure.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

// Damaged and hostile files that Qt's readers would accept with pixels from
// uninitialised memory, or answer with huge allocations: each is refused with the
// format's message before the reader sees it.
namespace {

class Builder
{
public:
    Builder &bytes(const QByteArray &b) { m_data += b; return *this; }
    Builder &le16(quint16 v) { return raw(qToLittleEndian(v)); }
    Builder &le32(quint32 v) { return raw(qToLittleEndian(v)); }
    Builder &be32(quint32 v) { return raw(qToBigEndian(v)); }
    Builder &zeros(int n) { m_data += QByteArray(n, '\0'); return *this; }
    QByteArray data() const { return m_data; }

private:
    template<typename T>
    Builder &raw(T v) { m_data += QByteArray(reinterpret_cast<const char *>(&v), sizeof v); return *this; }
    QByteArray m_data;
};

// A BMP with a 40-byte header and a two-colour palette followed by the given pixels.
QByteArray bmp(int width, int height, int bits, int compression, const QByteArray &pixels, quint32 dataOffset = 62)
{
    return Builder()
        .bytes("BM").le32(62 + pixels.size()).le32(0).le32(dataOffset)
        .le32(40).le32(width).le32(height).le16(1).le16(bits).le32(compression).le32(pixels.size())
        .le32(2835).le32(2835).le32(2).le32(0)
        .le32(0x000000).le32(0xFFFFFF)
        .bytes(pixels)
        .data();
}

// A 16 x 16 BMP of bits bits a pixel whose table lists only colours colours, though its
// pixels run through every index the depth holds.
QByteArray shortTableBmp(int bits, int colours)
{
    const int rowBytes = (16 * bits + 31) / 32 * 4;
    QByteArray pixels(rowBytes * 16, '\0');
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const int index = (y * 16 + x) % (1 << bits), bit = x * bits;
            pixels[y * rowBytes + bit / 8] = char(pixels[y * rowBytes + bit / 8] | index << (8 - bits - bit % 8));
        }
    Builder file;
    file.bytes("BM").le32(54 + 4 * colours + pixels.size()).le32(0).le32(54 + 4 * colours)
        .le32(40).le32(16).le32(16).le16(1).le16(bits).le32(0).le32(pixels.size())
        .le32(2835).le32(2835).le32(colours).le32(0);
    for (int i = 0; i < colours; ++i)
        file.le32(0x336699 + 0x101010 * i);
    return file.bytes(pixels).data();
}

// The image as the drawing area paints it.
QImage painted(const QImage &image)
{
    QImage canvas(image.size(), QImage::Format_RGB32);
    canvas.fill(Qt::magenta);
    QPainter(&canvas).drawImage(0, 0, image);
    return canvas;
}

QByteArray tiffEntry(quint16 tag, quint16 type, quint32 value)
{
    Builder entry;
    entry.le16(tag).le16(type).le32(1);
    return (type == 3 ? entry.le16(quint16(value)).le16(0) : entry.le32(value)).data();
}

// An 8-bit grey TIFF of 64 x 1 pixels whose one strip claims byteCount bytes; a
// description (tag 270) claiming describedBytes of ASCII at offset 8 is added when set.
QByteArray tiff(quint32 byteCount, quint16 countType = 4, quint16 samples = 1, quint32 describedBytes = 0)
{
    Builder file;
    file.bytes(QByteArray("II*\0", 4)).le32(8).le16(describedBytes ? 10 : 9);
    for (const auto &[tag, type, value] : std::initializer_list<std::tuple<quint16, quint16, quint32>>{
             {256, 3, 64}, {257, 3, 1}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
             {273, 4, 200}, {277, 3, samples}, {278, 3, 1}, {279, countType, byteCount}})
        file.bytes(tiffEntry(tag, type, value));
    if (describedBytes)
        file.le16(270).le16(2).le32(describedBytes).le32(8);
    file.le32(0);
    return file.zeros(200 + 64 - int(file.data().size())).data();
}

// An uncompressed TIFF of width x height pixels, samples of bits bits a pixel, one
// strip that claims rowsPerStrip rows; the samples past the photometric's colours are
// extra channels of unspecified data, as Photoshop's saved and spot channels are. The
// strip holds the pixels when they are few, 64 bytes otherwise.
QByteArray tiffWithChannels(quint16 photometric, quint16 samples, quint16 bits = 8, quint32 width = 4,
                            quint32 height = 2, quint32 rowsPerStrip = 2)
{
    const quint16 colours = photometric == 2 ? 3 : photometric == 5 ? 4 : 1;
    const quint16 extra = samples - colours;
    const quint32 pixelBytes = std::min<quint64>(quint64(width) * height * samples * bits / 8, 4096) < 4096
                                   ? quint32(quint64(width) * height * samples * bits / 8) : 64;
    constexpr quint16 entries = 11;
    const quint32 bitsAt = 8 + 2 + entries * 12 + 4, extraAt = bitsAt + 2 * samples, pixelsAt = extraAt + 2 * extra;
    const auto shortEntry = [](quint16 tag, quint32 count, quint32 valueOrOffset) {
        Builder entry;
        entry.le16(tag).le16(3).le32(count);
        return (count == 1 ? entry.le16(quint16(valueOrOffset)).le16(0) : entry.le32(valueOrOffset)).data();
    };
    Builder file;
    file.bytes(QByteArray("II*\0", 4)).le32(8).le16(entries);
    file.bytes(tiffEntry(256, 4, width)).bytes(tiffEntry(257, 4, height)).bytes(shortEntry(258, samples, bitsAt))
        .bytes(tiffEntry(259, 3, 1)).bytes(tiffEntry(262, 3, photometric)).bytes(tiffEntry(273, 4, pixelsAt))
        .bytes(tiffEntry(277, 3, samples)).bytes(tiffEntry(278, 4, rowsPerStrip)).bytes(tiffEntry(279, 4, pixelBytes))
        .bytes(tiffEntry(284, 3, 1)).bytes(shortEntry(338, extra, extraAt)).le32(0);
    for (int i = 0; i < samples; ++i)
        file.le16(bits);
    file.zeros(2 * extra); // unspecified
    for (quint32 i = 0; i < pixelBytes; ++i)
        file.bytes(QByteArray(1, char(i * 37)));
    return file.data();
}

// An ICNS holding one element, optionally listed in a table of contents.
QByteArray icns(const QByteArray &type, const QByteArray &content, std::optional<quint32> listedLength = {})
{
    Builder body;
    if (listedLength)
        body.bytes("TOC ").be32(16).bytes(type).be32(*listedLength);
    body.bytes(type).be32(8 + content.size()).bytes(content);
    return Builder().bytes("icns").be32(8 + body.data().size()).bytes(body.data()).data();
}

// The PNG fixture with count compressed text chunks after its header.
QByteArray pngWithTexts(int count, const QImage &image = testPattern())
{
    const QByteArray text = QByteArray("Comment\0\0", 9) + qCompress(QByteArray(4096, 'a')).mid(4);
    QByteArray chunks;
    for (int i = 0; i < count; ++i)
        chunks += pngChunk("zTXt", text);
    return encodedFixture("png", image).insert(33, chunks); // signature and IHDR take 33 bytes
}

// The PNG fixture with one more chunk after its header.
QByteArray pngWithChunk(const QByteArray &type, const QByteArray &body, const QImage &image = testPattern())
{
    return encodedFixture("png", image).insert(33, pngChunk(type.constData(), body));
}

// The PNG fixture's signature and header, then a chunk whose length claims 0x64000000
// bytes of which only a keyword follows: 50 bytes in all.
QByteArray pngClaimingText(const QByteArray &type)
{
    return encodedFixture("png").left(33) + Builder().be32(0x64000000).bytes(type).bytes(QByteArray("Comment\0", 9)).data();
}

// An icon whose one image is the given PNG.
QByteArray iconHolding(const QByteArray &png)
{
    return Builder().le16(0).le16(1).le16(1)
        .bytes(QByteArray("\x08\x06\0\0", 4)).le16(1).le16(32).le32(png.size()).le32(22)
        .bytes(png).data();
}

// The JPEG fixture (one scan) with scans more empty scans before its end, each followed
// by after.
QByteArray jpegWithScans(int scans, const QByteArray &after = {})
{
    const QByteArray emptyScan = QByteArray::fromHex("ffda000c03010002110311003f00");
    return encodedFixture("jpeg").insert(encodedFixture("jpeg").size() - 2, (emptyScan + after).repeated(scans));
}

// A GIF of a 1 x 1 screen and the given blocks, no trailer.
QByteArray gifOf(const QByteArray &blocks)
{
    return Builder().bytes("GIF89a").le16(1).le16(1).zeros(3).bytes(blocks).data();
}

// A 1 x 1 image at (left, top) without colour table, its code size, then codes.
QByteArray gifImage(quint16 left, quint16 top, const QByteArray &codes)
{
    return Builder().bytes("\x2c").le16(left).le16(top).le16(1).le16(1).zeros(1).bytes("\x02").bytes(codes).data();
}

// Sub-blocks of the given size holding total bytes, without the terminator.
QByteArray gifSubBlocks(int total, int size)
{
    QByteArray chain;
    for (int left = total; left > 0; left -= size)
        chain += char(std::min(left, size)) + QByteArray(std::min(left, size), '\x44');
    return chain;
}

// A tag with one value of type SHORT (3), LONG (4), LONG8 (16) or IFD8 (18).
struct TiffTag
{
    quint16 tag, type;
    quint64 value;
    quint64 count = 1;
};

// Where the data starts after a directory of this many tags.
quint64 tiffDataAt(bool big, int tags)
{
    return big ? 16 + 8 + 20 * tags + 8 : 8 + 2 + 12 * tags + 4;
}

// A classic TIFF or a BigTIFF of one directory, its values in the entries (8-byte ones
// after the data in a classic file), then dataBytes bytes of data.
QByteArray tiffOf(bool big, bool little, const QList<TiffTag> &tags, int dataBytes)
{
    const auto number = [little](quint64 value, int size) {
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[little ? i : size - 1 - i] = char(value >> (8 * i));
        return bytes;
    };
    const auto typeSize = [](quint16 type) { return type == 3 ? 2 : type == 4 ? 4 : 8; };
    QByteArray file = QByteArray(little ? "II" : "MM") + number(big ? 43 : 42, 2);
    file += big ? number(8, 2) + number(0, 2) + number(16, 8) + number(tags.size(), 8)
                : number(8, 4) + number(tags.size(), 2);
    const int field = big ? 8 : 4;
    QByteArray apart;
    const quint64 apartAt = tiffDataAt(big, int(tags.size())) + dataBytes;
    for (const TiffTag &t : tags) {
        file += number(t.tag, 2) + number(t.type, 2) + number(t.count, field);
        if (typeSize(t.type) > field) {
            file += number(apartAt + apart.size(), field);
            apart += number(t.value, 8);
        } else {
            file += number(t.value, typeSize(t.type)) + QByteArray(field - typeSize(t.type), '\0');
        }
    }
    return file + number(0, field) + QByteArray(dataBytes, '\x55') + apart;
}

// A 16 x 16 grey picture in one tile of tileSide x tileSide pixels, the side stored as
// the given type.
QByteArray tiledTiff(bool big, quint16 sideType, quint64 tileSide, quint64 bitsPerSample = 8, quint16 samples = 1)
{
    const QList<TiffTag> tags{{256, 3, 16}, {257, 3, 16}, {258, 4, bitsPerSample}, {259, 3, 1}, {262, 3, 1},
                              {277, 3, samples}, {322, sideType, tileSide}, {323, sideType, tileSide},
                              {324, 4, tiffDataAt(big, 10)}, {325, 4, 16}};
    return tiffOf(big, true, tags, 16);
}

// An RGBA picture of width x height with 16 bits a sample in one strip of all its rows
// (dataBytes long), the sizes and the rows per strip stored as the given type.
QByteArray stripTiff(bool big, bool little, quint16 sizeType, quint64 width, quint64 height, int dataBytes = 16)
{
    const QList<TiffTag> tags{{256, sizeType, width}, {257, sizeType, height}, {258, 3, 16}, {259, 3, 1},
                              {262, 3, 2}, {273, 4, tiffDataAt(big, 10)}, {277, 3, 4},
                              {278, sizeType, height}, {279, 4, quint64(dataBytes)}, {338, 3, 2}};
    return tiffOf(big, little, tags, dataBytes);
}

QByteArray progressiveJpeg()
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(testPattern());
    return bytes;
}

} // namespace

class TestHostile : public QObject
{
    Q_OBJECT

private slots:
    void refused_data();
    void refused();
    void wholeFilesStillLoad_data();
    void wholeFilesStillLoad();
    void fuzzFindings_data();
    void fuzzFindings();
    void longRuns_data();
    void longRuns();
    void tiffBlockSizes_data();
    void tiffBlockSizes();
    void tiffTagDataCannotWrap();
    void bigTiffSize_data();
    void bigTiffSize();
    void shortColourTables_data();
    void shortColourTables();
    void walksLookAtTheStop_data();
    void walksLookAtTheStop();
};

void TestHostile::refused_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QString wrong = "Wrong image format", notIcns = "Stream is not an ICNS type";
    const QByteArray row("\x04\x01\x00\x00", 4); // four pixels of colour 1, end of line
    QTest::newRow("tiff strip claiming 3 GB") << "tif" << tiff(0xC0000000) << wrong;
    QTest::newRow("tiff strip past the end") << "tif" << tiff(65) << wrong;
    QTest::newRow("tiff signed byte count past the end") << "tif" << tiff(0x7FFFFF00, 9) << wrong;
    QTest::newRow("tiff grey with 65283 samples a pixel") << "tif" << tiff(64, 4, 65283) << wrong;
    QTest::newRow("tiff 33 x 767 with 65283 samples of 16 bits: a 3.3 GB strip")
        << "tif" << tiffWithChannels(1, 65283, 16, 33, 767, 767) << wrong;
    QTest::newRow("tiff strip of 4096 x 4096 with 59 samples of 16 bits: a 2 GB strip")
        << "tif" << tiffWithChannels(2, 59, 16, 4096, 4096, 4096) << wrong;
    QTest::newRow("tiff tag data larger than the file") << "tif" << tiff(64, 4, 1, 100000) << wrong;
    QTest::newRow("png with 9 compressed texts") << "png" << pngWithTexts(9) << wrong;
    QTest::newRow("icon holding a png with 9 compressed texts")
        << "ico" << iconHolding(pngWithTexts(9)) << "Stream is not an Icon type";
    QTest::newRow("icns holding a png with 9 compressed texts") << "icns" << icns("ic07", pngWithTexts(9)) << notIcns;
    for (const char *type : {"tEXt", "zTXt", "iTXt"}) {
        const QByteArray claiming = pngClaimingText(type);
        QTest::newRow(qPrintable(QStringLiteral("png %1 claiming 1.6 GB").arg(type))) << "png" << claiming << wrong;
        QTest::newRow(qPrintable(QStringLiteral("icon holding a png %1 claiming 1.6 GB").arg(type)))
            << "ico" << iconHolding(claiming) << "Stream is not an Icon type";
        QTest::newRow(qPrintable(QStringLiteral("icns holding a png %1 claiming 1.6 GB").arg(type)))
            << "icns" << icns("ic07", claiming) << notIcns;
    }
    QTest::newRow("png text claiming 1.6 GB, cut after its type")
        << "png" << pngClaimingText("tEXt").left(41) << wrong;
    const QByteArray pastTheCap = QByteArray("Comment\0", 8) + QByteArray(8000001 - 8, 'a');
    QTest::newRow("png text of 8,000,001 bytes") << "png" << pngWithChunk("tEXt", pastTheCap) << wrong;
    QTest::newRow("png private chunk of 8,000,001 bytes") << "png" << pngWithChunk("prVt", pastTheCap) << wrong;
    QTest::newRow("icon holding a png text of 8,000,001 bytes")
        << "cur" << iconHolding(pngWithChunk("tEXt", pastTheCap)) << "Stream is not an Icon type";
    QTest::newRow("icns holding a png text of 8,000,001 bytes")
        << "icns" << icns("ic07", pngWithChunk("tEXt", pastTheCap)) << notIcns;
    QTest::newRow("jpeg with 101 scans") << "jpg" << jpegWithScans(101) << "JPEG error";
    QTest::newRow("gif 1 x 1 with 2 KB of codes") << "gif" << gifWithCodes(2048) << wrong;
    QTest::newRow("icns contents claiming 4 GB") << "icns" << icns("is32", QByteArray(20, '\0'), 0xFFFFFFF0u) << notIcns;
    QTest::newRow("icns element past the end")
        << "icns" << icns("ic07", "\x89PNG").replace(12, 4, QByteArray("\0\1\0\0", 4)) << notIcns;
    QTest::newRow("icns element past the header's total, claiming 1.8 GiB")
        << "icns" << QByteArray::fromHex("69636e73000000086973320a6d6d6d6d89504e470d0a1a0a0000000d")
        << notIcns;
    QTest::newRow("icns element past the header's total, 8 bytes for 1792 x 1792")
        << "icns" << QByteArray::fromHex("69636e73000000085477626d00062008") << notIcns;
    QTest::newRow("icns is32 runs ending early") << "icns" << icns("is32", QByteArray("\x05\1\2\3\4\5\6", 7)) << notIcns;
    QTest::newRow("icon palette of 2^31 colours")
        << "ico" << encodedFixture("ico").replace(6 + 16 + 32, 4, QByteArray("\0\0\0\x80", 4))
        << "Stream is not an Icon type";
    QTest::newRow("rle8 ending after one of four rows") << "bmp" << bmp(4, 4, 8, 1, row + "\x00\x01") << wrong;
    QTest::newRow("rle8 end of line before the row is full")
        << "bmp" << bmp(4, 2, 8, 1, QByteArray("\x02\x01\x00\x00", 4) + row + "\x00\x01") << wrong;
    QTest::newRow("rle8 delta skipping pixels")
        << "bmp" << bmp(4, 2, 8, 1, QByteArray("\x00\x02\x01\x01", 4) + row + row + "\x00\x01") << wrong;
    QTest::newRow("rle4 cut short") << "bmp" << bmp(4, 4, 4, 2, row + row) << wrong;
    QTest::newRow("truncated 24-bit rows") << "bmp" << bmp(4, 4, 24, 0, QByteArray(47, '\7')) << wrong;
    QTest::newRow("pixel offset inside the palette")
        << "bmp" << bmp(4, 4, 8, 0, QByteArray(12, '\1'), 54) << wrong;
    QTest::newRow("16-byte OS/2 header read as short sizes")
        << "bmp" << Builder().bytes("BM").le32(40).le32(0).le32(30).le32(16).le16(21).le16(11).le16(1).le16(24)
                        .zeros(4).zeros(10).data()
        << wrong;
}

void TestHostile::refused()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    // By the checks themselves: a reader would give the same message, after the work
    // and the memory the file asks of it.
    try {
        const QSize size = checkHeader(*findFormat(ext), bytes);
        QFAIL(qPrintable(QStringLiteral("passed the checks as %1 x %2").arg(size.width()).arg(size.height())));
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), message);
    }
}

// The checks leave complete files of the same kinds alone.
void TestHostile::wholeFilesStillLoad_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");

    const QByteArray row("\x04\x01\x00\x00", 4);
    QTest::newRow("rle8, every row") << "bmp" << bmp(4, 3, 8, 1, row + row + "\x04\x01\x00\x01") << QSize(4, 3);
    QTest::newRow("24-bit, every row") << "bmp" << bmp(4, 4, 24, 0, QByteArray(48, '\7')) << QSize(4, 4);
    QTest::newRow("tiff, strip inside") << "tif" << tiff(64) << QSize(64, 1);
    QTest::newRow("tiff with a description") << "tif" << tiff(64, 4, 1, 8) << QSize(64, 1);
    QTest::newRow("rgb tiff with 5 saved channels") << "tif" << tiffWithChannels(2, 8) << QSize(4, 2);
    QTest::newRow("cmyk tiff with 5 spot channels") << "tif" << tiffWithChannels(5, 9) << QSize(4, 2);
    QTest::newRow("png with 8 compressed texts") << "png" << pngWithTexts(8) << QSize(8, 6);
    QTest::newRow("icon holding a png with texts") << "ico" << iconHolding(pngWithTexts(8, testPattern({32, 32}))) << QSize(32, 32);
    const QByteArray atTheCap = QByteArray("Comment\0", 8) + QByteArray(8000000 - 8, 'a');
    QTest::newRow("png with a text of 8,000,000 bytes") << "png" << pngWithChunk("tEXt", atTheCap) << QSize(8, 6);
    QTest::newRow("icns holding a png with a text of 8,000,000 bytes")
        << "icns" << icns("ic07", pngWithChunk("tEXt", atTheCap, testPattern({32, 32}))) << QSize(32, 32);
    QTest::newRow("progressive jpeg") << "jpg" << progressiveJpeg() << QSize(8, 6);
    QTest::newRow("gif 1 x 1 with a few codes") << "gif" << gifWithCodes(8) << QSize(1, 1);
}

void TestHostile::wholeFilesStillLoad()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    try {
        QCOMPARE(decodeImage(*findFormat(ext), bytes).size(), size);
    } catch (const Failure &failure) {
        QFAIL(qPrintable(failure.message()));
    }
}

// Every input the fuzzers found, opened as the editor opens it (in the helper).
void TestHostile::fuzzFindings_data()
{
    QTest::addColumn<QString>("message"); // empty: it loads

    const QMap<QString, QString> expected{
        {"bmp-32768-wide.bmp", ""},
        {"bmp-odd-header-size.bmp", "Wrong image format"},
        {"bmp-png-save-slow.bmp", ""},
        {"bmp-rle-delta.bmp", "Wrong image format"},
        {"bmp-rle-early-end.bmp", "Wrong image format"},
        {"cur-negative-colour-count.cur", "Stream is not an Icon type"},
        {"icns-element-past-total-image.icns", "Stream is not an ICNS type"},
        {"icns-element-past-total.icns", "Stream is not an ICNS type"},
        {"ico-negative-colour-count.ico", "Stream is not an Icon type"},
        {"tif-slong-strip-counts.tif", "Wrong image format"},
        {"xpm-saved-as-png-left-edge.xpm", ""},
    };
    const QDir findings(QStringLiteral(FUZZ_FINDINGS));
    for (const QString &name : findings.entryList({"*.*"}, QDir::Files)) {
        if (name == "README.md")
            continue;
        QVERIFY2(expected.contains(name), qPrintable(name + " has no expected outcome here"));
        QTest::newRow(qPrintable(name)) << expected[name];
    }
}

void TestHostile::fuzzFindings()
{
    QFETCH(QString, message);
    PictureAndFiles picture;
    QString outcome;
    try {
        picture.loadFromFile(QDir(QStringLiteral(FUZZ_FINDINGS)).filePath(QTest::currentDataTag()));
    } catch (const Failure &failure) {
        outcome = failure.message();
    }
    QCOMPARE(outcome, message);
}

// The checks skip runs of fill, data, spaces, comments and zeros in bulk: what follows
// a run is still found where it starts, and a run to the end of the data ends the walk.
void TestHostile::longRuns_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QSize>("size");     // invalid: the header gives none
    QTest::addColumn<QString>("message"); // empty: accepted

    const QByteArray jpeg = encodedFixture("jpeg");
    // Fill after the start, ending before, at and after the first blocks and a page.
    for (int fill : {15, 16, 17, 63, 64, 65, 79, 80, 81, 4093, 4094, 4095})
        QTest::newRow(qPrintable(QStringLiteral("jpeg, %1 fill bytes after the start").arg(fill)))
            << "jpg" << QByteArray(jpeg).insert(2, QByteArray(fill, '\xff')) << QSize(8, 6) << QString();
    QTest::newRow("jpeg, fill to the end of a page-long file")
        << "jpg" << QByteArray("\xff\xd8", 2) + QByteArray(4094, '\xff') << QSize() << QString();
    QTest::newRow("jpeg, cut in fill before the frame header")
        << "jpg" << jpeg.left(jpeg.indexOf("\xff\xc0")) + QByteArray(5000, '\xff') << QSize() << QString();
    // After each scan: data with stuffed zeros and restarts, then fill before the next marker.
    const QByteArray between = QByteArray("\x12\xff\x00\x34\xff\xd3", 6).repeated(200) + QByteArray(3000, '\xff');
    QTest::newRow("jpeg, 100 scans among fill and data") << "jpg" << jpegWithScans(99, between) << QSize(8, 6) << QString();
    QTest::newRow("jpeg, 101 scans among fill and data") << "jpg" << jpegWithScans(100, between) << QSize() << "JPEG error";

    // A 1 x 1 image may carry 1027 bytes of codes.
    QTest::newRow("gif, 1027 bytes of codes in 1-byte blocks ending the file")
        << "gif" << gifOf(gifImage(0, 0, gifSubBlocks(1027, 1) + '\0')) << QSize(1, 1) << QString();
    QTest::newRow("gif, 1028 bytes of codes in 1-byte blocks ending the file")
        << "gif" << gifOf(gifImage(0, 0, gifSubBlocks(1028, 1) + '\0')) << QSize() << "Wrong image format";
    QTest::newRow("gif, codes in 1-byte blocks, the last claiming more than the file holds")
        << "gif" << gifOf(gifImage(0, 0, gifSubBlocks(800, 1) + "\xe3\x44")) << QSize(1, 1) << QString();
    QTest::newRow("gif, codes in 1-byte blocks, the last claiming past the bound and the file")
        << "gif" << gifOf(gifImage(0, 0, gifSubBlocks(800, 1) + "\xe4\x44")) << QSize() << "Wrong image format";
    QTest::newRow("gif, an image after 5000 1-byte blocks of comment")
        << "gif" << gifOf("\x21\xfe" + gifSubBlocks(5000, 1) + '\0' + gifImage(10, 20, QByteArray("\x01\x44\0", 3)))
        << QSize(11, 21) << QString();

    const QByteArray runs = QByteArray(5000, ' ') + "#" + QByteArray(5000, 'c') + "\n\t\r\n" + QByteArray(5000, '0');
    QTest::newRow("pnm, a comment running to the end of the file")
        << "pgm" << "P5 3 2" + runs.left(5001 + 4000) << QSize() << "Invalid PNM header data";
    QTest::newRow("pnm, each number after spaces, a comment and zeros")
        << "pgm" << "P5" + runs + "3" + runs + "2" + runs + "255\n" + QByteArray(6, '\x80') << QSize(3, 2) << QString();
    QTest::newRow("pnm, each number after spaces, a comment and zeros, a pixel short")
        << "pgm" << "P5" + runs + "3" + runs + "2" + runs + "255\n" + QByteArray(5, '\x80') << QSize() << "Invalid PNM header data";
}

void TestHostile::longRuns()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    QFETCH(QSize, size);
    QFETCH(QString, message);

    const PictureFormat &format = *findFormat(ext);
    QString outcome;
    QSize checked;
    try {
        checked = checkHeader(format, bytes);
    } catch (const Failure &failure) {
        outcome = failure.message();
    }
    QCOMPARE(outcome, message);
    QCOMPARE(checked, size);
    if (message.isEmpty())
        QCOMPARE(headerSize(format, bytes), size);
}

// A strip or tile that decodes to more than the pixel limit is refused however its
// sizes are stored: 16, 32 or 64 bits, in a classic file or a BigTIFF.
void TestHostile::tiffBlockSizes_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("classic, tile side as LONG") << tiledTiff(false, 4, 65535);
    QTest::newRow("bigtiff, tile side as SHORT") << tiledTiff(true, 3, 65535);
    QTest::newRow("bigtiff, tile side as LONG") << tiledTiff(true, 4, 65535);
    QTest::newRow("bigtiff, tile side as LONG8") << tiledTiff(true, 16, 65535);
    QTest::newRow("bigtiff, tile side as IFD8") << tiledTiff(true, 18, 65535);
    QTest::newRow("bigtiff, tile side of 2^63 as LONG8") << tiledTiff(true, 16, quint64(1) << 63);
    QTest::newRow("classic, tile side as LONG8 stored apart") << tiledTiff(false, 16, 65535);
    QTest::newRow("classic, tile 2^32 - 1 wide of two 2^32 - 1-bit samples")
        << tiledTiff(false, 4, 0xFFFFFFFFu, 0xFFFFFFFFu, 2);
    QTest::newRow("bigtiff, 16384 x 16384 strip as SHORT") << stripTiff(true, true, 3, 16384, 16384);
    QTest::newRow("bigtiff, 16384 x 16384 strip as LONG8") << stripTiff(true, true, 16, 16384, 16384);
    QTest::newRow("big-endian bigtiff, 16384 x 16384 strip as LONG8") << stripTiff(true, false, 16, 16384, 16384);
}

void TestHostile::tiffBlockSizes()
{
    QFETCH(QByteArray, bytes);
    try {
        checkHeader(*findFormat("tif"), bytes);
        QFAIL("accepted");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), QStringLiteral("Wrong image format"));
    }
}

// 2^21 entries whose data would take 8 TiB each: their sum must not wrap round to a
// size that fits the file.
void TestHostile::tiffTagDataCannotWrap()
{
    constexpr int huge = 1 << 21;
    QList<TiffTag> tags{{256, 3, 3}, {257, 3, 2}, {258, 3, 16}, {259, 3, 1}, {262, 3, 2},
                        {273, 4, tiffDataAt(true, 10 + huge)}, {277, 3, 4}, {278, 3, 2}, {279, 4, 48}, {338, 3, 2}};
    for (int i = 0; i < huge; ++i)
        tags.append({65000, 16, 0, quint64(1) << 40});
    const QByteArray bytes = tiffOf(true, true, tags, 48);
    try {
        checkHeader(*findFormat("tif"), bytes);
        QFAIL("accepted");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), QStringLiteral("Wrong image format"));
    }
}

// Sizes stored in 64 bits are the picture's size.
void TestHostile::bigTiffSize_data()
{
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("little-endian") << stripTiff(true, true, 16, 3, 2, 48);
    QTest::newRow("big-endian") << stripTiff(true, false, 16, 3, 2, 48);
}

void TestHostile::bigTiffSize()
{
    QFETCH(QByteArray, bytes);
    QCOMPARE(headerSize(*findFormat("tif"), bytes), QSize(3, 2));
}

// A table shorter than the pixels' indices: the picture opens with a colour for every
// index, the one Qt's conversion gives, so that what is painted is what a save writes,
// open after open (painting read past the table, showing whatever memory lay there).
void TestHostile::shortColourTables_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<int>("indices"); // held by the pixels

    QTest::newRow("8-bit, one colour") << shortTableBmp(8, 1) << 256;
    QTest::newRow("8-bit, 16 colours") << shortTableBmp(8, 16) << 256;
    QTest::newRow("4-bit, one colour") << shortTableBmp(4, 1) << 16;
    QTest::newRow("4-bit, 3 colours") << shortTableBmp(4, 3) << 16;
    QTest::newRow("1-bit, one colour") << shortTableBmp(1, 1) << 2;
}

void TestHostile::shortColourTables()
{
    QFETCH(QByteArray, bytes);
    QFETCH(int, indices);
    QTemporaryDir folder;
    const QString path = folder.filePath("short.bmp");
    writeFile(path, bytes);
    const QImage expected = QImage::fromData(bytes, "BMP").convertToFormat(QImage::Format_RGB32);
    QVERIFY(!expected.isNull());
    const QImage decoded = decodeImage(*findFormat("bmp"), bytes); // as the helper sends it
    QVERIFY2(decoded.colorCount() >= indices, qPrintable(QString::number(decoded.colorCount())));
    QCOMPARE(painted(decoded), expected);
    for (int open = 0; open < 2; ++open) {
        PictureAndFiles picture;
        picture.loadFromFile(path);
        const QImage opened = picture.graphic()->image;
        QVERIFY2(opened.colorCount() >= indices, qPrintable(QString::number(opened.colorCount())));
        QCOMPARE(painted(opened), expected);
        const QByteArray saved = encodeImage(opened, *findFormat("bmp"), "bmp");
        QCOMPARE(QImage::fromData(saved, "BMP").convertToFormat(QImage::Format_RGB32), expected);
    }
}

// A walk over many MiB of the smallest structures a format has looks at the open's stop
// flag as it goes: a stopped open ends in the walk.
void TestHostile::walksLookAtTheStop_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");

    const int steps = 2 << 20; // of 4 to 20 bytes (twice as many of 2): 8 MiB and more
    const QByteArray png = encodedFixture("png");
    QTest::newRow("png, empty private chunks")
        << "png" << png.left(33) + QByteArray("\0\0\0\0prVt\0\0\0\0", 12).repeated(steps) + png.mid(33);
    QTest::newRow("icon, a png of empty private chunks")
        << "ico" << iconHolding(png.left(33) + QByteArray("\0\0\0\0prVt\0\0\0\0", 12).repeated(steps) + png.mid(33));
    QTest::newRow("icns, empty elements")
        << "icns" << Builder().bytes("icns").be32(8 + 8 * steps).data() + Builder().bytes("xxxx").be32(8).data().repeated(steps);
    QTest::newRow("jpeg, empty comments") << "jpg" << QByteArray("\xff\xd8") + QByteArray("\xff\xfe\0\x02", 4).repeated(steps);
    QTest::newRow("gif, 1-byte comment blocks") << "gif" << gifOf("\x21\xfe" + QByteArray("\x01\x44").repeated(2 * steps) + '\0');
    QTest::newRow("pnm, empty comments") << "pgm" << "P5" + QByteArray("#\n").repeated(2 * steps) + " 1 1 255\n\x80";
    QTest::newRow("pnm, one long comment") << "pgm" << "P5#" + QByteArray(4 * steps, 'c') + "\n 1 1 255\n\x80";
    QTest::newRow("pnm, spaces") << "pgm" << "P5" + QByteArray(4 * steps, ' ') + "1 1 255\n\x80";
    QTest::newRow("bmp, rle8 runs of one pixel")
        << "bmp" << bmp(2 * steps, 1, 8, 1, QByteArray("\x01\x01", 2).repeated(2 * steps) + QByteArray("\0\1", 2));
    const QList<TiffTag> entries(steps / 4, TiffTag{65000, 3, 0});
    QTest::newRow("bigtiff, entries") << "tif" << tiffOf(true, true, entries, 0);
}

void TestHostile::walksLookAtTheStop()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);

    const StopFlag stopped = true;
    QVERIFY_THROWS_EXCEPTION(Cancelled, checkHeader(*findFormat(ext), bytes, defaultPixelLimit, stopped));
}

QTEST_MAIN(TestHostile)
#include "tst_hostile.moc"
