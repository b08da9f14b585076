/*
 * Checks the program's image readers against Qt's on files built in memory. Plan structs describe
 * a file, builder functions turn them into bytes, and the data functions list them as test rows. A
 * row goes either to readsAsQt, where the fast reader must take the file, or to leftToQt, where it
 * must return false; both then run PixelReader, which has to match Qt in either case. Spoilt PNG
 * files may go either way, as long as the outcome is Qt's. The remaining tests check refusals,
 * pixel limits and peak memory. Pixel noise comes from fixed seeds, so a failing row fails again
 * with the same bytes.
 */
#include "support/codecbytes.h"
#include "support/decodeimage.h"
#include "support/filebuilders.h"
#include "support/fixtures.h"
#include "support/oddstreams.h"
#include "support/procstatus.h"
#include "readers/jpegreader.h"
#include "readers/pngreader.h"
#include "readers/rawreaders.h"
#include "readers/tiffreader.h"
#include "readers/xpmreader.h"
#include "formats/formats.h"
#include "work/failure.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageWriter>
#include <QMap>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>

// The program's readers held against Qt's: what they take they read as Qt does, told
// row by row; what they leave, Qt reads; what Qt refuses, they refuse; and none holds
// more than the picture needs.
namespace {

// The included table fills this struct by position, so the order of the two fields must match its
// rows.
struct NamedColour
{
    const char *name;
    quint32 rgb;
};

const NamedColour x11Colours[] = {
#include "readers/x11colours.inc"
};

// The values string comes first, then the colour lines, then the pixel rows, each as a quoted
// string after a comma. Nothing is escaped, so a symbol holding a quote would end its string
// early. The values are not checked against the lists either, which lets the refusal tests claim
// three colours and give two.
QByteArray xpm(const QByteArray &values, const QList<QByteArray> &colours, const QList<QByteArray> &rows)
{
    QByteArray text = "/* XPM */\nstatic char *x[] = {\n\"" + values + "\"";
    for (const QByteArray &line : colours + rows)
        text += ",\n\"" + line + "\"";
    return text + "};\n";
}

// PNG files made by hand, for our PNG reader against Qt's: any colour type and bit
// depth, each row with the filter asked for, and ways to spoil the file.
struct PngPlan
{
    // The numbers are PNG's own: 0 grey, 2 RGB, 3 palette, 4 grey with alpha, 6 RGB with alpha.
    int colourType = 2;
    int depth = 8;
    int width = 3;
    int height = 5;
    int filter = 0;         // 0 to 4 for every row, 5 for each row its own
    int paletteSize = 0;    // palette pictures: colours in PLTE
    // A null array writes no chunk, while an empty but not null one writes a tRNS chunk without a
    // body.
    QByteArray trns;        // the tRNS body, if any
    QByteArray extraChunks; // whole chunks written before the first IDAT
    // When false, pngRows reduces the indices so that they stay inside the palette.
    bool pixelsPastPalette = false;
};

// Grey (0) and palette (3) pictures both fall through to one channel.
int pngChannels(int colourType)
{
    return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
}

// Gives one byte of a row as the PNG filter stores it: the byte less a prediction from its
// neighbours, modulo 256. Both rows must be unfiltered, since a decoder predicts from bytes it has
// already restored. With Sub, a byte of 5 after a left neighbour of 10 is stored as 251.
uchar pngFiltered(int type, const uchar *cur, const uchar *prev, int i, int bpp)
{
    // The left, upper and upper-left neighbours lie a whole pixel away, not a byte. The first
    // pixel has nothing to its left, so those two count as 0; for the first row the caller passes
    // a previous row of zeros.
    const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    switch (type) {
    case 1: return uchar(cur[i] - a);
    case 2: return uchar(cur[i] - b);
    case 3: return uchar(cur[i] - (a + b) / 2);
    case 4: {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Paeth takes the neighbour nearest to a + b - c, and ties go to left, then up, then upper
        // left, an order the format fixes. For a = 10, b = 20, c = 15 the estimate is 15 and the
        // distances are 5, 5 and 0, so c is taken.
        return uchar(cur[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
    }
    default: return cur[i];
    }
}

// The rows of the plan as zlib compresses them: noise, with runs so that filters matter.
QByteArray pngRows(const PngPlan &plan)
{
    const int channels = pngChannels(plan.colourType);
    // Rounded up to whole bytes: 7 pixels of 4 bits are 28 bits and take 4 bytes.
    const int rowBytes = (plan.width * channels * plan.depth + 7) / 8;
    // The distance to the left neighbour that filters use. Below 8 bits a pixel the division gives
    // 0, and PNG then works with the byte before, hence the minimum of 1.
    const int bpp = std::max(1, channels * plan.depth / 8);
    // Start of a xorshift generator. It must not be zero, since shifts and exclusive-ors of zero
    // give zero for ever.
    quint32 state = 2463534242u;
    QByteArray raw(rowBytes, '\0'), prev(rowBytes, '\0'), stream;
    for (int y = 0; y < plan.height; ++y) {
        for (int i = 0; i < rowBytes; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // The array is not cleared between rows, so bytes 0, 5, 10 and so on keep the zero
            // they started with through the whole picture, and the others get new noise. The
            // generator advances for the kept bytes too.
            raw[i] = char(i % 5 == 0 ? raw[i] : char(state >> 24));
        }
        // An index is a whole byte here, so the remainder alone brings it into the palette; modulo
        // 256 leaves it as it is. The palette size must not be 0 when a palette picture is made
        // with its pixels kept inside, or this divides by zero.
        if (plan.colourType == 3 && plan.depth == 8)
            for (int i = 0; i < rowBytes; ++i) // past the palette only where asked
                raw[i] = char(uchar(raw[i]) % (plan.pixelsPastPalette ? 256 : plan.paletteSize));
        // Several indices share a byte, so each is lifted out, reduced and put back without
        // touching its neighbours. The leftmost pixel sits in the highest bits: at 2 bits, pixel 5
        // is in byte 1 at shift 8 - 2 * 2 = 4. Bits after the last pixel of a row keep their
        // noise, which a reader has to ignore.
        if (plan.colourType == 3 && plan.depth < 8 && !plan.pixelsPastPalette) {
            const int perByte = 8 / plan.depth;
            for (int x = 0; x < plan.width; ++x) {
                const int shift = 8 - plan.depth * (1 + x % perByte);
                uchar &byte = reinterpret_cast<uchar &>(raw[x / perByte]);
                const int index = (byte >> shift & ((1 << plan.depth) - 1)) % plan.paletteSize;
                byte = uchar((byte & ~(((1 << plan.depth) - 1) << shift)) | index << shift);
            }
        }
        // With the default height of 5, each of the five filters is used on one row.
        const int type = plan.filter == 5 ? y % 5 : plan.filter;
        // The filter byte leads its row, so a row takes rowBytes + 1 bytes of the stream. The
        // spoilt files count on this: 7 RGB pixels make 1 + 21 = 22 bytes.
        stream += char(type);
        for (int i = 0; i < rowBytes; ++i)
            stream += char(pngFiltered(type, reinterpret_cast<const uchar *>(raw.constData()),
                                       reinterpret_cast<const uchar *>(prev.constData()), i, bpp));
        // The unfiltered row is kept, as the next row's filters predict from it.
        prev = raw;
    }
    return stream;
}

QByteArray zlibCompressed(const QByteArray &data)
{
    // The worst case for this much input. compress2 takes it as the room available and replaces it
    // with the length used, to which the array is then cut.
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()),
              uLong(data.size()), 6);
    out.resize(qsizetype(size));
    return out;
}

// Width and height take the first eight bytes, highest byte first. Bytes 10 and 11, the
// compression and filter methods, stay 0, the only value PNG defines for them. With length, type
// and CRC the chunk is 25 bytes, which the interlaced row relies on to replace it in place.
QByteArray pngIhdr(const PngPlan &plan, int interlace = 0)
{
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(quint32(plan.width), ihdr.data());
    qToBigEndian<quint32>(quint32(plan.height), ihdr.data() + 4);
    ihdr[8] = char(plan.depth);
    ihdr[9] = char(plan.colourType);
    ihdr[12] = char(interlace);
    return pngChunk("IHDR", ihdr);
}

QByteArray pngPalette(const PngPlan &plan)
{
    QByteArray plte;
    for (int i = 0; i < plan.paletteSize; ++i)
    {
        // The products wrap at 256. As 37 is odd, red takes a different value for each of up to
        // 256 entries, so no two colours are equal and a wrong index shows as a wrong colour.
        plte += char(i * 37);
        plte += char(255 - i * 11);
        plte += char(i * 5 + 3);
    }
    return plte;
}

// A whole file: signature, IHDR, PLTE, tRNS, the extra chunks, IDAT split in idatParts
// pieces, IEND.
QByteArray makePng(const PngPlan &plan, const QByteArray &stream, int idatParts = 1)
{
    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    png += pngIhdr(plan);
    // Written for any colour type once a size is set. It has to stand before tRNS, which refers to
    // its entries.
    if (plan.paletteSize)
        png += pngChunk("PLTE", pngPalette(plan));
    // isNull and not isEmpty, so that a plan can ask for an empty chunk.
    if (!plan.trns.isNull())
        png += pngChunk("tRNS", plan.trns);
    // These come after PLTE and before the image data, which is how a plan gets a gAMA chunk into
    // the wrong place behind a palette.
    png += plan.extraChunks;
    // Rounded up so that no more pieces come out than asked for: 100 bytes in 7 parts gives six
    // chunks of 15 and one of 10. With as many parts as bytes, each chunk holds one byte.
    const qsizetype part = (stream.size() + idatParts - 1) / idatParts;
    for (qsizetype at = 0; at < stream.size(); at += part)
        png += pngChunk("IDAT", stream.mid(at, part));
    return png + pngChunk("IEND", {});
}

// PNG stores the samples of tRNS and bKGD in two bytes, highest first, even in pictures of 8 bits.
QByteArray twoBytes(int value)
{
    QByteArray bytes(2, '\0');
    qToBigEndian<quint16>(quint16(value), bytes.data());
    return bytes;
}


// ---------------------------------------------------------------------------------
// Uncompressed BMP and PPM files made by hand, for our readers against Qt's

// Bytes of noise from a fixed seed.
QByteArray noiseBytes(qsizetype size)
{
    QByteArray bytes(size, '\0');
    // The same generator as in pngRows, again with a start that is not zero. Two files with
    // equally many pixel bytes hold the same pixels, however their headers differ.
    quint32 state = 2463534242u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return bytes;
}

// Gives the low bytes of the value, lowest first. A negative number becomes its two's complement
// on the way in, so a height of -3 is written as fd ff ff ff, which is how a BMP marks rows stored
// top down.
QByteArray littleEndian(quint32 value, int size = 4)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char(value >> 8 * i);
    return bytes;
}

// The bytes with four of them at at replaced by value.
QByteArray patched(QByteArray bytes, qsizetype at, quint32 value)
{
    // Four bytes are written whatever the width of the field, so a change to a field of two bytes
    // must give its neighbour's value as well. The length of the file does not change.
    bytes.replace(at, 4, littleEndian(value));
    return bytes;
}

struct BmpPlan
{
    int infoBytes = 40;
    qint32 width = 5;
    qint32 height = 3; // negative: rows top down
    int bits = 24;
    quint32 compression = 0;
    // Only headers of 108 bytes or more have room for this and the colour space; in shorter ones
    // both are left out.
    quint32 alphaMask = 0;            // with the masks of the longer headers
    quint32 colourSpace = 0x73524742; // "sRGB"
    qint32 dotsPerMeterX = 2835, dotsPerMeterY = 3543;
    int gap = 0; // bytes between the headers and the pixels (a palette, if any)
};

// The info header, padded with zeros to its size.
QByteArray bmpInfo(const BmpPlan &plan, qsizetype imageBytes)
{
    // These eleven fields make the 40 bytes of the common header. In the file they start after 14
    // bytes, so the width is at 18, the height at 22, planes and bits at 26, the compression at 30
    // and the image size at 34, the offsets the patched rows use.
    QByteArray info = littleEndian(plan.infoBytes) + littleEndian(plan.width) + littleEndian(plan.height)
                      + littleEndian(1, 2) + littleEndian(plan.bits, 2) + littleEndian(plan.compression)
                      + littleEndian(quint32(imageBytes)) + littleEndian(plan.dotsPerMeterX)
                      + littleEndian(plan.dotsPerMeterY) + littleEndian(0) + littleEndian(0);
    // Red, green and blue masks describe the usual byte order of blue, green, red; the alpha mask
    // and colour space follow them.
    if (plan.infoBytes >= 108)
        info += littleEndian(0xff0000) + littleEndian(0xff00) + littleEndian(0xff) + littleEndian(plan.alphaMask)
                + littleEndian(plan.colourSpace);
    // Only ever lengthens: a 64-byte header gets 24 zeros after the common fields, and a size
    // below 40 would not cut them.
    info.resize(std::max<qsizetype>(info.size(), plan.infoBytes), '\0');
    return info;
}

// A whole file with noise for pixels: file header, info header, the gap, every row.
QByteArray makeBmp(const BmpPlan &plan)
{
    // A BMP row is padded to a multiple of four bytes: 5 pixels of 24 bits are 120 bits, (120 +
    // 31) / 32 = 4 words, so 16 bytes of which 15 are pixels. The wide type keeps the product from
    // overflowing.
    const qint64 rowBytes = (qint64(plan.width) * plan.bits + 31) / 32 * 4;
    const QByteArray pixels = noiseBytes(rowBytes * std::abs(plan.height));
    const QByteArray info = bmpInfo(plan, pixels.size());
    // The file header is 14 bytes, so a plain file has its pixels at 54. The gap moves them, and
    // the offset written here is then the only clue to where they start.
    const quint32 offset = quint32(14 + info.size() + plan.gap);
    return "BM" + littleEndian(offset + quint32(pixels.size())) + littleEndian(0) + littleEndian(offset) + info
           + QByteArray(plan.gap, '\x77') + pixels;
}

BmpPlan bmpPlan(int infoBytes, int bits, qint32 width, qint32 height)
{
    BmpPlan plan;
    plan.infoBytes = infoBytes;
    plan.bits = bits;
    plan.width = width;
    plan.height = height;
    return plan;
}

// A binary PPM: the header, then rows of noise for a picture of width x height.
QByteArray makePpm(const QByteArray &header, int width, int height, int sampleBytes = 1)
{
    // The size given here decides how many bytes follow and is not taken from the header text.
    // Rows with a false header use this to put the pixels of a 7 x 3 picture behind a claim of
    // something else.
    return header + noiseBytes(qsizetype(width) * height * 3 * sampleBytes);
}

} // namespace

class TestReaders : public QObject
{
    Q_OBJECT

private slots:
    void readersWriteOnlyToldRows_data();
    void readersWriteOnlyToldRows();
    void pngReadsAsQtDoes_data();
    void pngReadsAsQtDoes();
    void pngSpoiltAsQtDoes_data();
    void pngSpoiltAsQtDoes();
    void pngDeflateCodesAsZlib_data();
    void pngDeflateCodesAsZlib();
    void bmpReadsAsQtDoes_data();
    void bmpReadsAsQtDoes();
    void bmpLeftToQt_data();
    void bmpLeftToQt();
    void ppmReadsAsQtDoes_data();
    void ppmReadsAsQtDoes();
    void ppmLeftToQt_data();
    void ppmLeftToQt();
    void rawReadersPixelLimit_data();
    void rawReadersPixelLimit();
    void jpegReadsAsQtDoes_data();
    void jpegReadsAsQtDoes();
    void jpegLeftToQt_data();
    void jpegLeftToQt();
    void tiffReadsAsQtDoes_data();
    void tiffReadsAsQtDoes();
    void tiffLeftToQt_data();
    void tiffLeftToQt();
    void xpmReadsAsQtDoes_data();
    void xpmReadsAsQtDoes();
    void xpmColourNamesAsQt();
    void xpmRefused_data();
    void xpmRefused();
    void xpmPixelLimit();
    void readersTakeWhatThePictureNeeds_data();
    void readersTakeWhatThePictureNeeds();
};

namespace {

// Format and size come first, so that a mismatch there is reported as such and not as differing
// pixels. Comparing two images leaves out their resolution, colour space and texts, hence the
// separate checks. A failed check returns from this function only: the test is marked as failed,
// but the caller goes on.
void compareWithQt(const QImage &ours, const QImage &qts)
{
    QCOMPARE(ours.format(), qts.format());
    QCOMPARE(ours.size(), qts.size());
    QCOMPARE(ours.colorTable(), qts.colorTable());
    QCOMPARE(ours, qts);
    QCOMPARE(ours.dotsPerMeterX(), qts.dotsPerMeterX());
    QCOMPARE(ours.dotsPerMeterY(), qts.dotsPerMeterY());
    QCOMPARE(ours.colorSpace(), qts.colorSpace());
    QCOMPARE(ours.textKeys(), qts.textKeys());
    for (const QString &key : qts.textKeys())
        QCOMPARE(ours.text(key), qts.text(key));
}

// The height stays at 5, one row for each filter. Palettes are full up to 4 bits, so 16 colours at
// 4 bits, but stop at 200 at 8 bits, so that not every byte value is a colour.
PngPlan plan(int colourType, int depth, int width, int filter)
{
    PngPlan p;
    p.colourType = colourType;
    p.depth = depth;
    p.width = width;
    p.filter = filter;
    if (colourType == 3)
        p.paletteSize = std::min(1 << depth, 200);
    return p;
}

} // namespace

namespace {

// Our reader takes the file and reads it as Qt's reader does: into a new image, into
// one of the size and layout already there (keeping its buffer), into one of another
// size. The program's reader gives the same.
void readsAsQt(CleanFileReader fast, const char *format, const QByteArray &bytes)
{
    // Qt's result is the measure for all that follows, so a file it cannot read has no place among
    // these rows.
    const QtRead qt = qtReadWithLimit(bytes, format);
    QVERIFY(qt.read);
    QImage ours;
    // Rows told done are told in order, and hold their final pixels by then.
    int told = 0;
    bool toldInOrder = true, toldFinal = true;
    // Called by the reader while it works, with the number of rows finished so far counted from
    // the top. It looks into the very image being filled, so a row told too early is caught with
    // its unfinished pixels. The results are collected in flags and checked after the reader
    // returns.
    const RowsDone checkTold = [&](int rows) {
        // The count must grow with each call and may not pass the height. Once broken this stays
        // false.
        toldInOrder = toldInOrder && rows > told && rows <= qt.image.height();
        // Only the rows added since the last call are compared, so a tall picture is not compared
        // again from the top each time.
        const QRect toldNow(0, told, qt.image.width(), rows - told);
        // Compared as images, which leave out the bits past a row's last pixel; the
        // colours of a palette and the colour space come with the last row.
        QImage toldRows = ours.copy(toldNow);
        if (toldRows.format() <= QImage::Format_Indexed8)
            toldRows.setColorTable(qt.image.colorTable());
        toldRows.setColorSpace(qt.image.colorSpace());
        // After a telling out of order the rectangle may be empty or reach outside the picture, so
        // no pixels are compared; the order flag already fails the test.
        toldFinal = toldFinal && (!toldInOrder || toldRows == qt.image.copy(toldNow));
        told = rows;
    };
    QVERIFY(fast(bytes, defaultPixelLimit, &ours, checkTold));
    compareWithQt(ours, qt.image);
    QVERIFY(toldInOrder);
    QVERIFY(toldFinal);
    // The last call must have covered the whole picture.
    QCOMPARE(told, qt.image.height());
    // An image that already fits must be filled in place. The fill value shows up as a difference
    // wherever the reader skips a pixel, and the unchanged buffer address proves that no new image
    // was put in its place.
    QImage preallocated(qt.image.size(), qt.image.format());
    preallocated.fill(0x5a);
    const uchar *buffer = preallocated.constBits();
    QVERIFY(fast(bytes, defaultPixelLimit, &preallocated, {}));
    QCOMPARE(preallocated.constBits(), buffer);
    compareWithQt(preallocated, qt.image);
    // One column too wide, so the reader has to replace it; keeping it would fail the comparison
    // of sizes.
    QImage otherSize(qt.image.width() + 1, qt.image.height(), qt.image.format());
    QVERIFY(fast(bytes, defaultPixelLimit, &otherSize, {}));
    compareWithQt(otherSize, qt.image);

    // The same bytes through the program's own entry, which picks the reader by format name.
    PixelReader reader(*findFormat(QString::fromLatin1(format)), bytes);
    QImage decoded;
    QVERIFY(reader.read(&decoded));
    compareWithQt(decoded, qt.image);
}

// Our reader leaves the file to Qt; the program's reader then gives Qt's outcome, and
// Qt's pixels where Qt's reader writes every one it keeps.
void leftToQt(CleanFileReader fast, const char *format, const QByteArray &bytes, bool pixelsDefined)
{
    QImage ours;
    // A false return is what hands the file over. A reader that took such a file would fail here
    // even if its pixels were right.
    QVERIFY(!fast(bytes, defaultPixelLimit, &ours, {}));
    const QtRead qt = qtReadWithLimit(bytes, format);
    PixelReader reader(*findFormat(QString::fromLatin1(format)), bytes);
    QImage decoded;
    QCOMPARE(reader.read(&decoded), qt.read);
    // Where a file lacks some of its pixels, Qt may report success with rows it never wrote. Their
    // content is not fixed, so only the outcome can be compared then.
    if (qt.read && pixelsDefined)
        compareWithQt(decoded, qt.image);
}

} // namespace

void TestReaders::readersWriteOnlyToldRows_data()
{
    QTest::addColumn<QByteArray>("format");
    for (const char *format : {"png", "bmp", "ppm", "jpeg", "tif"})
        QTest::newRow(format) << QByteArray(format);
}

// The helper moves memory past the rows told done to where the reader writes next: a
// reader leaves that memory untouched at every telling, and still ends with Qt's picture.
void TestReaders::readersWriteOnlyToldRows()
{
    QFETCH(QByteArray, format);
    const ImageKind kind = findFormat(QString::fromLatin1(format))->kind;
    const QByteArray bytes = qtWrite(testPattern({512, 600}), format); // told 4 times
    const QtRead qt = qtReadWithLimit(bytes, format);
    QVERIFY(qt.read);
    constexpr uchar mark = 0xa5;
    // Made with Qt's size and format so that the reader keeps this buffer. With another one the
    // watched memory would stay marked whatever the reader did.
    QImage marked(qt.image.size(), qt.image.format());
    std::memset(marked.bits(), mark, size_t(marked.sizeInBytes()));
    // Taken after the write access above, which could still have moved the pixels to a buffer of
    // their own.
    const uchar *buffer = marked.constBits();
    int tellings = 0;
    bool untouched = true;
    QVERIFY(cleanFileReaderFor(kind)(bytes, defaultPixelLimit, &marked, [&](int rows) {
        ++tellings;
        // The first byte after the rows told. At the last telling it equals the end of the buffer,
        // and the check of an empty range holds.
        const uchar *past = buffer + qsizetype(rows) * marked.bytesPerLine();
        untouched = untouched && std::all_of(past, buffer + marked.sizeInBytes(), [](uchar b) { return b == mark; });
    }));
    QCOMPARE(marked.constBits(), buffer);
    // With a single telling at the end there would be no memory left to watch and the test would
    // prove nothing.
    QVERIFY(tellings > 1);
    QVERIFY(untouched);
    compareWithQt(marked, qt.image);
}

void TestReaders::pngReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("png");

    const struct
    {
        const char *name;
        int colourType, depth;
    } kinds[] = {{"grey", 0, 8},      {"RGB", 2, 8},       {"palette 1 bit", 3, 1}, {"palette 2 bits", 3, 2},
                 {"palette 4 bits", 3, 4}, {"palette 8 bits", 3, 8}, {"grey+alpha", 4, 8}, {"RGBA", 6, 8}};
    const char *filters[] = {"None", "Sub", "Up", "Average", "Paeth", "each row its own"};
    for (const auto &kind : kinds)
        for (int width : {1, 3, 7, 21})
            for (int filter = 0; filter <= 5; ++filter) {
                const PngPlan p = plan(kind.colourType, kind.depth, width, filter);
                QTest::addRow("%s, %d wide, %s", kind.name, width, filters[filter]) << makePng(p, zlibCompressed(pngRows(p)));
            }

    PngPlan p = plan(0, 8, 7, 5);
    p.trns = twoBytes(77);
    QTest::newRow("grey, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(2, 8, 7, 5);
    p.height = 40; // noise with runs: some pixel has the colour
    p.trns = twoBytes(0) + twoBytes(0) + twoBytes(0);
    QTest::newRow("RGB, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 8, 7, 5);
    // Alpha for the first four palette entries only; PNG takes the entries without a value as
    // opaque. The length is given because the data starts with a zero byte, where a plain string
    // would end.
    p.trns = QByteArray("\x00\x80\xff\x10", 4);
    QTest::newRow("palette 8 bits, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 4, 7, 5);
    // Four bits can hold 16 indices but only 5 colours exist. The rows are made after this is set,
    // so their indices stay below 5.
    p.paletteSize = 5;
    p.trns = QByteArray("\x00\x80", 2);
    QTest::newRow("palette 4 bits of 5 colours, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 1, 7, 5);
    p.paletteSize = 1;
    QTest::newRow("palette 1 bit of 1 colour") << makePng(p, zlibCompressed(pngRows(p)));
    // Indices here run over the whole byte while the palette has ten colours, so the reader must
    // treat the missing ones as Qt does.
    p = plan(3, 8, 21, 5);
    p.paletteSize = 10;
    p.pixelsPastPalette = true;
    QTest::newRow("palette 8 bits, pixels past it") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 2, 21, 5);
    p.paletteSize = 3;
    p.pixelsPastPalette = true;
    QTest::newRow("palette 2 bits, pixels past it") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(2, 8, 33, 5);
    // Rows of 1 + 33 * 3 = 100 bytes, 30 of them, give a stream long enough to be cut into seven
    // chunks at places that have nothing to do with rows.
    p.height = 30;
    QTest::newRow("RGB, several IDAT chunks") << makePng(p, zlibCompressed(pngRows(p)), 7);
    // The last byte is the unit: 1 says the two numbers are dots per metre, 0 in the row below
    // says that only their ratio counts.
    p.extraChunks = pngChunk("pHYs", QByteArray("\x00\x00\x0b\x13\x00\x00\x0e\xc4\x01", 9))
                    + pngChunk("prVt", "private");
    QTest::newRow("RGB, pHYs and a private chunk") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = pngChunk("pHYs", QByteArray("\x00\x00\x0b\x13\x00\x00\x0e\xc4\x00", 9));
    QTest::newRow("RGB, pHYs without unit") << makePng(p, zlibCompressed(pngRows(p)));
    const QByteArray time = pngChunk("tIME", QByteArray("\x07\xea\x0c\x11\x03\x03\x33", 7));
    p.extraChunks = pngChunk("bKGD", QByteArray("\0\xff\0\x80\0\x01", 6)) + time;
    QTest::newRow("RGB, bKGD and tIME") << makePng(p, zlibCompressed(pngRows(p)));
    const QByteArray rgb = makePng(plan(2, 8, 7, 5), zlibCompressed(pngRows(plan(2, 8, 7, 5))));
    // The search finds the chunk's type, and its length field stands four bytes before that.
    // Cutting there puts the new chunk between the image data and a fresh IEND.
    QTest::newRow("RGB, tIME after the image data")
        << rgb.left(rgb.indexOf("IEND") - 4) + time + pngChunk("IEND", {});
    p = plan(0, 8, 7, 5);
    p.extraChunks = pngChunk("bKGD", twoBytes(200));
    QTest::newRow("grey, bKGD") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 8, 7, 5);
    p.extraChunks = pngChunk("bKGD", QByteArray(1, '\5'));
    QTest::newRow("palette, bKGD") << makePng(p, zlibCompressed(pngRows(p)));

    // As image editors write them: gamma, sRGB's primaries, dates as text.
    const QByteArray gamma = pngChunk("gAMA", QByteArray("\0\0\xb1\x8f", 4)); // 1 / 2.2
    const QByteArray primaries = pngChunk("cHRM", QByteArray("\0\0\x7a\x26\0\0\x80\x84\0\0\xfa\0\0\0\x80\xe8"
                                                             "\0\0\x75\x30\0\0\xea\x60\0\0\x3a\x98\0\0\x17\x70", 32));
    // The literal is split in two because a digit straight after \0 would be read as part of the
    // octal escape and swallow the end of the key.
    const QByteArray created = pngChunk("tEXt", QByteArray("date:create\0" "2026-12-17T05:22:01+00:00", 37));
    p = plan(2, 8, 7, 5);
    p.extraChunks = gamma;
    QTest::newRow("RGB, gAMA") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = primaries + pngChunk("gAMA", QByteArray("\0\x01\x86\xa0", 4)); // linear
    QTest::newRow("RGB, cHRM of sRGB then linear gAMA") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = primaries;
    QTest::newRow("RGB, cHRM without gAMA") << makePng(p, zlibCompressed(pngRows(p)));
    // One key with an empty text and then again with a second text in Latin-1, the encoding of
    // tEXt; the reader must combine or replace them as Qt does.
    p.extraChunks = gamma + primaries + created + pngChunk("tEXt", QByteArray("Title\0", 6))
                    + pngChunk("tEXt", QByteArray("Title\0second \xe9t\xe9", 13));
    const QByteArray written = makePng(p, zlibCompressed(pngRows(p)));
    QTest::newRow("RGB, gAMA, cHRM, texts (one empty, a key twice)") << written;
    QTest::newRow("RGB, text after the image data")
        << written.left(written.indexOf("IEND") - 4) + pngChunk("tEXt", QByteArray("Comment\0late", 12))
               + pngChunk("IEND", {});
    p = plan(3, 8, 7, 5);
    p.extraChunks = created;
    QTest::newRow("palette, text") << makePng(p, zlibCompressed(pngRows(p)));
}

// Our reader takes every clean file it covers and reads it as Qt's reader does; the
// program's reader gives the same.
void TestReaders::pngReadsAsQtDoes()
{
    QFETCH(QByteArray, png);
    readsAsQt(readCleanPng, "png", png);
}

void TestReaders::pngSpoiltAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("png");

    PngPlan p = plan(2, 8, 7, 5);
    const QByteArray rows = pngRows(p);
    const QByteArray stream = zlibCompressed(rows);
    const QByteArray clean = makePng(p, stream);
    // idat is the place of the type, so its data starts at idat + 4 and its length field at idat -
    // 4. iend is already moved back to the start of its chunk. The cuts and insertions below
    // depend on this difference.
    const qsizetype idat = clean.indexOf("IDAT");
    const qsizetype iend = clean.indexOf("IEND") - 4;

    QByteArray spoilt = clean;
    // The first byte after the data is the start of the CRC. One bit changes and the image data
    // stays whole.
    spoilt[idat + 4 + stream.size()] = char(spoilt[idat + 4 + stream.size()] ^ 1);
    QTest::newRow("IDAT CRC wrong") << spoilt;
    spoilt = clean;
    // Byte 3 lies past the two bytes of the zlib header, in the compressed data itself. The CRC is
    // not made anew, so it is wrong as well.
    spoilt[idat + 4 + 3] = char(spoilt[idat + 4 + 3] ^ 0x40);
    QTest::newRow("IDAT data wrong, CRC wrong") << spoilt;
    QTest::newRow("cut inside IDAT") << clean.left(idat + 4 + stream.size() / 2);
    QTest::newRow("cut before IEND") << clean.left(iend);
    QTest::newRow("IEND without its CRC") << clean.left(clean.size() - 4);
    QTest::newRow("IEND CRC cut short") << clean.left(clean.size() - 2);
    QTest::newRow("bytes after IEND") << clean + "more";
    // The last four bytes of a zlib stream are its Adler-32. As makePng computes the CRC over the
    // changed stream, the chunk itself is intact and only the checksum inside is wrong.
    QByteArray badAdler = stream;
    badAdler[badAdler.size() - 1] = char(badAdler[badAdler.size() - 1] ^ 1);
    QTest::newRow("Adler-32 wrong") << makePng(p, badAdler);
    // 22 bytes are one whole row with its filter byte; the stream is compressed anew, so it is
    // valid zlib that ends too soon.
    QTest::newRow("stream a row short") << makePng(p, zlibCompressed(rows.chopped(22)));
    QTest::newRow("stream a byte short") << makePng(p, zlibCompressed(rows.chopped(1)));
    QTest::newRow("stream a row long") << makePng(p, zlibCompressed(rows + rows.left(22)));
    QTest::newRow("bytes after the stream") << makePng(p, stream + "xy");
    QTest::newRow("stream cut, no Adler-32") << makePng(p, stream.chopped(4));
    QTest::newRow("stream not zlib") << makePng(p, rows);
    // The zlib header: only deflate with a window of 32 KiB at most, its check bits
    // right, without a preset dictionary.
    const auto withHeader = [&](uchar cmf, bool dictionary, int checkOff) {
        uchar flg = uchar(0x80 | (dictionary ? 0x20 : 0));
        // The two header bytes, read as one number, must be a multiple of 31. For 0x78 and 0x80
        // that is 30848, which leaves 3, so 28 is added and the second byte becomes 0x9c. The
        // outer remainder turns 31 into 0 when nothing is missing. At most 31 is added to five
        // zero bits, so the dictionary bit keeps its value.
        flg = uchar(flg + (31 - (cmf * 256 + flg) % 31) % 31 + checkOff);
        // The stream's own two header bytes are dropped. With the dictionary bit set, zlib expects
        // a four-byte dictionary checksum before the data, so one is put in.
        return QByteArray(1, char(cmf)) + char(flg) + (dictionary ? QByteArray(4, '\1') : QByteArray()) + stream.mid(2);
    };
    QTest::newRow("zlib header right") << makePng(p, withHeader(0x78, false, 0));
    QTest::newRow("zlib window of 64 KiB") << makePng(p, withHeader(0x88, false, 0));
    QTest::newRow("zlib method 7") << makePng(p, withHeader(0x77, false, 0));
    QTest::newRow("zlib check bits wrong") << makePng(p, withHeader(0x78, false, 1));
    QTest::newRow("zlib preset dictionary") << makePng(p, withHeader(0x78, true, 0));
    QTest::newRow("zlib header split over two IDAT")
        << clean.left(idat - 4) + pngChunk("IDAT", stream.left(1)) + pngChunk("IDAT", stream.mid(1))
               + pngChunk("IEND", {});
    QByteArray badFilter = rows;
    // Byte 22 is the filter byte of the second row, and filters end at 4. The stream and its
    // checksums are otherwise right.
    badFilter[22] = 5;
    QTest::newRow("filter type 5") << makePng(p, zlibCompressed(badFilter));
    QTest::newRow("IDAT split by another chunk")
        << clean.left(idat - 4) + pngChunk("IDAT", stream.left(10)) + pngChunk("prVt", "x")
               + pngChunk("IDAT", stream.mid(10)) + pngChunk("IEND", {});
    QTest::newRow("no IDAT") << clean.left(idat - 4) + pngChunk("IEND", {});
    QTest::newRow("empty IDAT chunks around") << clean.left(idat - 4) + pngChunk("IDAT", {})
                                                    + pngChunk("IDAT", stream) + pngChunk("IDAT", {})
                                                    + pngChunk("IEND", {});
    QTest::newRow("IEND with a body") << clean.left(iend) + pngChunk("IEND", "x");
    // A capital first letter marks a chunk as critical: a reader that does not know it may not
    // just skip it, as it may with prVt.
    QTest::newRow("unknown critical chunk") << clean.left(idat - 4) + pngChunk("CRIT", "x") + clean.mid(idat - 4);
    QTest::newRow("chunk type not letters") << clean.left(idat - 4) + pngChunk("pr1t", "x") + clean.mid(idat - 4);
    QTest::newRow("pHYs after IDAT")
        << clean.left(iend) + pngChunk("pHYs", QByteArray("\0\0\x0b\x13\0\0\x0e\xc4\x01", 9)) + pngChunk("IEND", {});
    QTest::newRow("sRGB") << clean.left(idat - 4) + pngChunk("sRGB", QByteArray(1, '\0')) + clean.mid(idat - 4);
    // Inserts chunks between the header and the image data; the other lambda puts them between the
    // image data and IEND, where some kinds are out of place.
    const auto before = [&](const QByteArray &chunks) { return clean.left(idat - 4) + chunks + clean.mid(idat - 4); };
    const auto after = [&](const QByteArray &chunks) { return clean.left(iend) + chunks + pngChunk("IEND", {}); };
    const QByteArray gamma = pngChunk("gAMA", QByteArray("\0\0\xb1\x8f", 4));
    QTest::newRow("gAMA twice") << before(gamma + pngChunk("gAMA", QByteArray("\0\x01\x86\xa0", 4)));
    QTest::newRow("gAMA 0") << before(pngChunk("gAMA", QByteArray(4, '\0')));
    QTest::newRow("gAMA past libpng's range") << before(pngChunk("gAMA", QByteArray("\x25\x40\xbe\x41", 4)));
    QTest::newRow("gAMA short") << before(pngChunk("gAMA", QByteArray(3, '\1')));
    QTest::newRow("gAMA after IDAT") << after(gamma);
    // Eight chromaticities from 10000 to 45000 in steps of 5000, in PNG's unit of 1/100000. They
    // are well formed but are not those of sRGB.
    QByteArray otherPrimaries(32, '\0');
    for (int i = 0; i < 8; ++i)
        qToBigEndian<quint32>(quint32(10000 + 5000 * i), otherPrimaries.data() + 4 * i);
    QTest::newRow("cHRM of other primaries") << before(gamma + pngChunk("cHRM", otherPrimaries));
    QTest::newRow("cHRM after IDAT") << after(pngChunk("cHRM", otherPrimaries));
    PngPlan paletteFirst = plan(3, 8, 7, 5);
    paletteFirst.extraChunks = gamma;
    QTest::newRow("gAMA after PLTE") << makePng(paletteFirst, zlibCompressed(pngRows(paletteFirst)));
    // PNG wants a key of 1 to 79 characters without spaces at its ends or two in a row, then one
    // zero byte, then text without another. These texts break those rules. The row name is
    // percent-encoded so that zero bytes and line breaks in the text do not spoil it.
    for (const QByteArray &text : {QByteArray("\0x", 2), QByteArray(" Title\0x", 9), QByteArray("Title \0x", 9),
                                   QByteArray("Ti  tle\0x", 9), QByteArray("Ti\ntle\0x", 9),
                                   QByteArray(80, 'k') + QByteArray("\0x", 2), QByteArray("Title\0x\0y", 9),
                                   QByteArray("Title", 5)})
        QTest::addRow("tEXt %s", text.toPercentEncoding().constData()) << before(pngChunk("tEXt", text));
    QTest::newRow("zTXt") << before(pngChunk("zTXt", QByteArray("Title\0\0", 7) + zlibCompressed("x")));
    QTest::newRow("iTXt") << before(pngChunk("iTXt", QByteArray("Title\0\0\0\0\0x", 11)));
    const QByteArray background = pngChunk("bKGD", QByteArray("\0\1\0\2\0\3", 6));
    const QByteArray time = pngChunk("tIME", QByteArray("\x07\xea\x0c\x11\x03\x03\x33", 7));
    QTest::newRow("bKGD twice") << clean.left(idat - 4) + background + background + clean.mid(idat - 4);
    QTest::newRow("bKGD after IDAT") << clean.left(iend) + background + pngChunk("IEND", {});
    // A background sample takes two bytes; the first here is 0x0101, more than a sample of 8 bits
    // can hold.
    QTest::newRow("bKGD past 8 bits")
        << clean.left(idat - 4) + pngChunk("bKGD", QByteArray("\1\1\0\2\0\3", 6)) + clean.mid(idat - 4);
    QTest::newRow("bKGD of a grey picture's length")
        << clean.left(idat - 4) + pngChunk("bKGD", QByteArray("\0\1", 2)) + clean.mid(idat - 4);
    // The middle part runs from the start of the IDAT chunk to the start of IEND, so one tIME
    // stands on each side of the image data.
    QTest::newRow("tIME twice") << clean.left(idat - 4) + time + clean.mid(idat - 4, iend - idat + 4) + time
                                       + pngChunk("IEND", {});
    QTest::newRow("tIME short") << clean.left(idat - 4) + pngChunk("tIME", QByteArray(6, '\1')) + clean.mid(idat - 4);
    QByteArray interlaced = clean;
    // The signature takes 8 bytes and the IHDR chunk the next 25. The rows are still stored
    // without interlacing, so only the flag changes.
    interlaced.replace(8, 25, pngIhdr(p, 1));
    QTest::newRow("interlaced") << interlaced;
    // Without pixels, the five rows shrink to their filter bytes, which is the stream given here.
    QTest::newRow("width 0") << makePng(plan(2, 8, 0, 0), zlibCompressed(QByteArray(5, '\0')));

    PngPlan wide = plan(2, 16, 3, 5);
    QTest::newRow("RGB 16 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(0, 4, 7, 5);
    QTest::newRow("grey 4 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(0, 8, 7, 5);
    // The value to match is above 255, so no sample of 8 bits can equal it as written.
    wide.trns = twoBytes(300);
    QTest::newRow("grey, tRNS past 8 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(6, 8, 7, 5);
    wide.trns = twoBytes(0);
    QTest::newRow("RGBA, tRNS") << makePng(wide, zlibCompressed(pngRows(wide)));

    PngPlan palette = plan(3, 2, 7, 5);
    // Made while the palette still has the four colours that 2 bits allow. The same rows serve the
    // plans below, and making them later with a palette size of 0 would divide by zero.
    const QByteArray paletteRows = pngRows(palette);
    palette.paletteSize = 5;
    QTest::newRow("palette past the bit depth") << makePng(palette, zlibCompressed(paletteRows));
    palette.paletteSize = 4;
    palette.trns = QByteArray(5, '\x10');
    QTest::newRow("tRNS longer than the palette") << makePng(palette, zlibCompressed(paletteRows));
    // Not null, only empty, so makePng does write the chunk. The empty braces below make it null
    // again, and the chunk disappears.
    palette.trns = QByteArray("");
    QTest::newRow("tRNS empty") << makePng(palette, zlibCompressed(paletteRows));
    palette.trns = {};
    palette.paletteSize = 0;
    QTest::newRow("no PLTE") << makePng(palette, zlibCompressed(paletteRows));
    palette.paletteSize = 4;
    palette.extraChunks = pngChunk("bKGD", QByteArray(1, '\4'));
    QTest::newRow("bKGD past the palette") << makePng(palette, zlibCompressed(paletteRows));

    // Only files whose Huffman codes zlib refuses belong here; the others are compared in full in
    // the test on deflate codes.
    for (const OddPng &odd : oddDeflatePngs())
        if (!odd.zlibTakes)
            QTest::addRow("deflate %s", odd.name) << odd.png;
}

// Whatever our reader takes from a spoilt or uncovered file it reads as Qt does, and
// the program's reader gives Qt's outcome: read or refused, and the same pixels.
void TestReaders::pngSpoiltAsQtDoes()
{
    QFETCH(QByteArray, png);
    const QtRead qt = qtReadWithLimit(png, "png");

    QImage ours;
    // Refusing is allowed for any of these files, and so is reading. What is not allowed is a
    // picture where Qt gives none, or one that differs from Qt's.
    if (readCleanPng(png, defaultPixelLimit, &ours)) {
        QVERIFY(qt.read);
        compareWithQt(ours, qt.image);
    }
    PixelReader reader(*findFormat(QStringLiteral("png")), png);
    QImage decoded;
    QCOMPARE(reader.read(&decoded), qt.read);
    if (qt.read) {
        compareWithQt(decoded, qt.image);
        return;
    }
    // For a file Qt refuses too, the program's decoder has to throw, and with this message.
    // Reaching the line after the call fails the test.
    try {
        decodeImage(*findFormat(QStringLiteral("png")), png);
        QFAIL("read");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

void TestReaders::pngDeflateCodesAsZlib_data()
{
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<bool>("zlibTakes");
    for (const OddPng &odd : oddDeflatePngs())
        QTest::newRow(odd.name) << odd.png << odd.zlibTakes;
}

// A Huffman code zlib refuses (incomplete, but for its one exception) makes our reader
// give the file up, as Qt's refuses it; the exception is read.
void TestReaders::pngDeflateCodesAsZlib()
{
    QFETCH(QByteArray, png);
    QFETCH(bool, zlibTakes);
    // Checks the table's own flag against Qt first, so that a wrong flag is not blamed on our
    // reader.
    QCOMPARE(qtReadWithLimit(png, "png").read, zlibTakes);
    QImage ours;
    QCOMPARE(readCleanPng(png, defaultPixelLimit, &ours), zlibTakes);
    if (zlibTakes)
        readsAsQt(readCleanPng, "png", png);
}

void TestReaders::bmpReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("bmp");
    for (int infoBytes : {40, 108, 124})
        for (int bits : {24, 32})
            for (int width : {1, 2, 3, 5, 6, 17, 33})
                for (int height : {3, -3})
                    QTest::addRow("%d-byte header, %d bits, %d wide, %s", infoBytes, bits, width,
                                  height > 0 ? "bottom up" : "top down")
                        << makeBmp(bmpPlan(infoBytes, bits, width, height));

    BmpPlan plan = bmpPlan(108, 32, 7, 3);
    plan.alphaMask = 0xff000000u;
    QTest::newRow("108-byte header, 32 bits, alpha in the top byte") << makeBmp(plan);
    plan.infoBytes = 124;
    plan.height = -3;
    QTest::newRow("124-byte header, 32 bits, alpha in the top byte, top down") << makeBmp(plan);
    // The mask now names a byte other than the top one, so the reader has to decide from the mask
    // and not just from the presence of one.
    plan.alphaMask = 0xff;
    QTest::newRow("124-byte header, 32 bits, alpha mask of another byte") << makeBmp(plan);
    plan = bmpPlan(124, 24, 7, 3);
    plan.colourSpace = 0x57696E20; // "Win "
    QTest::newRow("Windows colour space") << makeBmp(plan);
    plan = bmpPlan(40, 24, 7, 3);
    plan.dotsPerMeterX = plan.dotsPerMeterY = 0;
    QTest::newRow("no resolution") << makeBmp(plan);
    // Stored as four bytes of ff. The reader must take the field as signed to give the resolution
    // Qt does.
    plan.dotsPerMeterX = -1;
    plan.dotsPerMeterY = 7;
    QTest::newRow("negative resolution") << makeBmp(plan);
    plan = bmpPlan(40, 24, 7, 3);
    plan.gap = 9;
    QTest::newRow("gap before the pixels") << makeBmp(plan);
    QTest::newRow("bytes after the pixels") << makeBmp(bmpPlan(40, 24, 7, 3)) + "tail";
    // The field at 34 is the size of the pixel data, which uncompressed files may leave at 0; a
    // reader must work it out from width, height and bits.
    QTest::newRow("image size field 0") << patched(makeBmp(bmpPlan(40, 24, 7, 3)), 34, 0);
}

void TestReaders::bmpReadsAsQtDoes()
{
    QFETCH(QByteArray, bmp);
    readsAsQt(readCleanBmp, "bmp", bmp);
}

void TestReaders::bmpLeftToQt_data()
{
    QTest::addColumn<QByteArray>("bmp");
    QTest::addColumn<bool>("pixelsDefined");

    QTest::newRow("64-byte header") << makeBmp(bmpPlan(64, 24, 5, 3)) << true;
    // The old header has 12 bytes and stores width and height in two bytes each. The pixels start
    // at 14 + 12 = 26, and 3 rows of 16 bytes make the 48.
    QTest::newRow("OS/2 header") << "BM" + littleEndian(26 + 48) + littleEndian(0) + littleEndian(26)
                                        + littleEndian(12) + littleEndian(5, 2) + littleEndian(3, 2)
                                        + littleEndian(1, 2) + littleEndian(24, 2) + noiseBytes(48)
                                 << true;
    QTest::newRow("16 bits") << makeBmp(bmpPlan(40, 16, 5, 3)) << true;
    BmpPlan plan = bmpPlan(40, 8, 5, 3);
    // Room for 256 palette entries of four bytes. The gap's filler makes them all the same colour.
    plan.gap = 1024;
    QTest::newRow("8 bits, palette") << makeBmp(plan) << true;
    plan = bmpPlan(108, 32, 5, 3);
    // Compression 3 means that masks say where the colours lie; the header of 108 bytes carries
    // them.
    plan.compression = 3;
    QTest::newRow("bit fields") << makeBmp(plan) << true;
    plan = bmpPlan(124, 24, 5, 3);
    plan.colourSpace = 0x4D424544; // "MBED"
    QTest::newRow("embedded profile") << makeBmp(plan) << true;
    plan.colourSpace = 0x4C494E4B; // "LINK"
    QTest::newRow("linked profile") << makeBmp(plan) << true;

    const QByteArray clean = makeBmp(bmpPlan(40, 24, 5, 3)); // rows of 16 bytes, 15 of them pixels
    QTest::newRow("not BM") << "BA" + clean.mid(2) << true;
    // Planes and bits share the four bytes at 26. The low half becomes 2 and the high half repeats
    // 24, so only the planes are wrong.
    QTest::newRow("2 planes") << patched(clean, 26, 2 | 24 << 16) << true;
    QTest::newRow("RLE at 24 bits") << patched(clean, 30, 1) << true;
    QTest::newRow("width 0") << patched(clean, 18, 0) << true;
    QTest::newRow("negative width") << patched(clean, 18, quint32(-5)) << true;
    QTest::newRow("height 0") << patched(clean, 22, 0) << true;
    // The least int has no positive counterpart, so a reader that simply negates the height would
    // overflow.
    QTest::newRow("height the least int") << patched(clean, 22, 0x80000000u) << true;
    // 16385 x 16384 pixels of four bytes are just over 1 GiB, although each side alone is within
    // bounds.
    QTest::newRow("more pixels than Qt takes") << patched(patched(clean, 18, 16385), 22, 16384) << true;
    QTest::newRow("cut inside the info header") << clean.left(40) << true;
    QTest::newRow("pixels said to start inside the header") << patched(clean, 10, 20) << true;
    QTest::newRow("offset 0") << patched(clean, 10, 0) << true;
    // The true offset, 54, with the top bit set. A reader that dropped or misread that bit would
    // find the pixels and take the file.
    QTest::newRow("offset past 2 GiB") << patched(clean, 10, 0x80000036u) << true;
    // From here on Qt may accept a file that lacks pixels, so these rows compare the outcome only.
    QTest::newRow("offset past the end") << patched(clean, 10, quint32(clean.size() + 1)) << false;
    // The missing byte is padding and no pixel is lost, yet the fast reader asks for whole rows
    // and leaves the file to Qt.
    QTest::newRow("last row's padding missing") << clean.chopped(1) << false;
    QTest::newRow("a row missing") << clean.chopped(16) << false;
    QTest::newRow("no pixels") << clean.left(54) << false;
    // The file holds 48 bytes of pixels for a claim of 9 million, so the length must be checked
    // before pixels are read.
    QTest::newRow("huge declared size") << patched(patched(clean, 18, 3000), 22, 3000) << false;
}

void TestReaders::bmpLeftToQt()
{
    QFETCH(QByteArray, bmp);
    QFETCH(bool, pixelsDefined);
    leftToQt(readCleanBmp, "bmp", bmp, pixelsDefined);
}

void TestReaders::ppmReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("ppm");
    for (int width : {1, 2, 3, 4, 5, 6, 7, 17, 33})
        QTest::addRow("%d wide", width) << makePpm("P6\n" + QByteArray::number(width) + " 3\n255\n", width, 3);
    QTest::newRow("comments on lines of their own")
        << makePpm("P6\n# made by hand\n7 3\n# samples of a byte\n255\n", 7, 3);
    // The comment stands directly against the digit, so it ends the number as a space would, and
    // the next number follows on the next line.
    QTest::newRow("comment ending a number") << makePpm("P6 7# the width\n3 255\n", 7, 3);
    QTest::newRow("comment after the maximum") << makePpm("P6 7 3 255# the pixels follow\n", 7, 3);
    QTest::newRow("comment longer than Qt's line buffer")
        << makePpm("P6\n#" + QByteArray(300, 'c') + "\n7 3 255\n", 7, 3);
    // Tab, vertical tab, form feed and carriage return all separate numbers, and the one byte
    // after the maximum may be any of them.
    QTest::newRow("every kind of whitespace") << makePpm("P6\t \v7\f\r3\n\n255\r", 7, 3);
    // One byte ends a number whatever it is, and the x after the maximum belongs to the header and
    // not to the pixels.
    QTest::newRow("numbers ended by any byte") << makePpm("P6 7x3,255x", 7, 3);
    QTest::newRow("leading zeros") << makePpm("P6 0007 03 000255 ", 7, 3);
    // Exactly one byte is skipped after the maximum, here the carriage return. The picture then
    // starts with the line feed, all its bytes shift by one, and the last noise byte is left over.
    QTest::newRow("CR LF: the line feed is the first pixel byte") << makePpm("P6\r\n7 3\r\n255\r\n", 7, 3);
    QTest::newRow("bytes after the pixels") << makePpm("P6 7 3 255\n", 7, 3) + "tail";
}

void TestReaders::ppmReadsAsQtDoes()
{
    QFETCH(QByteArray, ppm);
    readsAsQt(readCleanPpm, "ppm", ppm);
}

void TestReaders::ppmLeftToQt_data()
{
    QTest::addColumn<QByteArray>("ppm");
    // Holds 7 * 3 * 3 = 63 bytes of pixels, 21 to a row, so one byte less or 21 less gives the two
    // short files.
    const QByteArray clean = makePpm("P6 7 3 255\n", 7, 3);
    QTest::newRow("binary PGM") << "P5 7 3 255\n" + noiseBytes(21);
    QTest::newRow("ASCII PPM") << QByteArray("P3 2 1 255\n1 2 3 4 5 6\n");
    QTest::newRow("samples of two bytes") << makePpm("P6 7 3 65535\n", 7, 3, 2);
    // From 256 on a sample takes two bytes, so this file is given twice the noise and is complete
    // for what it claims.
    QTest::newRow("maximum 256") << makePpm("P6 7 3 256\n", 7, 3, 2);
    QTest::newRow("maximum 15") << makePpm("P6 7 3 15\n", 7, 3);
    QTest::newRow("maximum 0") << makePpm("P6 7 3 0\n", 7, 3);
    QTest::newRow("no maximum") << QByteArray("P6 7 3");
    QTest::newRow("a byte short") << clean.chopped(1);
    QTest::newRow("a row short") << clean.chopped(21);
    QTest::newRow("no pixels") << QByteArray("P6 7 3 255\n");
    QTest::newRow("width 0") << makePpm("P6 0 3 255\n", 7, 3);
    QTest::newRow("negative width") << makePpm("P6 -7 3 255\n", 7, 3);
    QTest::newRow("width past Qt's longest side") << makePpm("P6 32768 1 255\n", 7, 3);
    // Has all the pixels it claims, so its height is the only reason to leave it.
    QTest::newRow("height past Qt's longest side") << makePpm("P6 1 32768 255\n", 1, 32768);
    QTest::newRow("number past int") << makePpm("P6 99999999999999999999 3 255\n", 7, 3);
    // This is 4294967296 + 7. Wrapped to 32 bits it would be 7, and the file would look complete
    // and right, so the overflow has to be noticed.
    QTest::newRow("number past 32 bits by 7") << makePpm("P6 4294967303 3 255\n", 7, 3);
    QTest::newRow("a letter after P6") << makePpm("P6x7 3 255\n", 7, 3);
    QTest::newRow("comment straight after P6") << makePpm("P6#c\n7 3 255\n", 7, 3);
    QTest::newRow("comment to the end of the file") << QByteArray("P6 7 3 # no pixels");
    QTest::newRow("P7") << makePpm("P7 7 3 255\n", 7, 3);
    QTest::newRow("empty") << QByteArray();
}

// Qt's reader fails on every file it cannot read in full.
void TestReaders::ppmLeftToQt()
{
    QFETCH(QByteArray, ppm);
    leftToQt(readCleanPpm, "ppm", ppm, true);
}

void TestReaders::rawReadersPixelLimit_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("format");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("read");

    // The limit counts four bytes a pixel, the size in memory, even where the file stores three. A
    // limit equal to that size still lets the picture in, and one byte less does not.
    const qint64 bytes = 64 * 32 * 4;
    const QByteArray bmp = makeBmp(bmpPlan(40, 24, 64, 32));
    const QByteArray topDown = makeBmp(bmpPlan(124, 32, 64, -32));
    const QByteArray ppm = makePpm("P6 64 32 255\n", 64, 32);
    QTest::newRow("BMP at the limit") << bmp << "bmp" << bytes << true;
    QTest::newRow("BMP past the limit") << bmp << "bmp" << bytes - 1 << false;
    QTest::newRow("BMP of 32 bits, top down, at the limit") << topDown << "bmp" << bytes << true;
    QTest::newRow("BMP of 32 bits, top down, past the limit") << topDown << "bmp" << bytes - 1 << false;
    QTest::newRow("PPM at the limit") << ppm << "ppm" << bytes << true;
    QTest::newRow("PPM past the limit") << ppm << "ppm" << bytes - 1 << false;
    // 1.25 MiB of pixels: within the limit, past Qt's limit of whole MiB.
    const qint64 limit = 3 << 19;
    QTest::newRow("BMP past Qt's whole MiB") << makeBmp(bmpPlan(40, 24, 640, 512)) << "bmp" << limit << false;
    QTest::newRow("PPM past Qt's whole MiB") << makePpm("P6 640 512 255\n", 640, 512) << "ppm" << limit << false;
}

void TestReaders::rawReadersPixelLimit()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, format);
    QFETCH(qint64, limit);
    QFETCH(bool, read);
    const CleanFileReader fast = format == QLatin1String("bmp") ? readCleanBmp : readCleanPpm;
    QImage image;
    QCOMPARE(fast(file, limit, &image, {}), read);
}

namespace {

// An uncompressed TIFF of 8-bit RGB strips, as most programs write one: the header, the
// pixels, the directory (its entries sorted by tag) and the values that do not fit in
// an entry. Little-endian unless bigEndian.
struct TiffEntry
{
    quint16 tag;
    // TIFF's type numbers: 2 is ASCII, 3 is SHORT of two bytes, 4 is LONG of four, 5 is RATIONAL,
    // a pair of LONGs.
    quint16 type;
    // Counts items as TIFF does, so a RATIONAL has count 1 with two numbers in values. It is
    // written as given and may contradict the values on purpose.
    quint32 count;
    QList<quint32> values; // SHORT and LONG values, or RATIONAL numerator and denominator pairs
    QByteArray text;       // ASCII values
};

struct TiffPlan
{
    // Five rows in strips of two make two full strips and a last one of a single row, so 42, 42
    // and 21 bytes.
    int width = 7, height = 5, rowsPerStrip = 2;
    bool bigEndian = false;
    QList<TiffEntry> entries; // added to or replacing the required ones, by tag
    qsizetype cutAt = -1;     // the file cut short there
};

// Holds the byte order for the whole file, so that directory numbers and values cannot end up in
// different orders.
class TiffWriter
{
public:
    explicit TiffWriter(bool bigEndian) : m_bigEndian(bigEndian) {}
    // For 258 in two bytes this gives 02 01, or 01 02 when big-endian.
    QByteArray number(quint32 value, int size) const
    {
        QByteArray bytes(size, '\0');
        for (int i = 0; i < size; ++i)
            bytes[m_bigEndian ? size - 1 - i : i] = char(value >> (8 * i));
        return bytes;
    }
    QByteArray values(const TiffEntry &entry) const
    {
        if (entry.type == 2)
            return entry.text;
        QByteArray bytes;
        // SHORTs take two bytes and other numeric types four, which also covers a RATIONAL, as its
        // two parts are listed one by one.
        for (quint32 value : entry.values)
            bytes += number(value, entry.type == 3 ? 2 : 4);
        return bytes;
    }

private:
    bool m_bigEndian;
};

// The directory that every plan starts from: width and height, bits per sample, no compression,
// RGB, then the strip tags. Strips lie one after another from pixelsAt; with the default plan and
// 8 the offsets are 8, 50 and 92. The last strip counts only the rows that are left, so
// rowsPerStrip may be larger than the height.
QList<TiffEntry> requiredEntries(const TiffPlan &p, quint32 pixelsAt)
{
    QList<quint32> offsets, counts;
    for (int y = 0; y < p.height; y += p.rowsPerStrip) {
        offsets << pixelsAt + quint32(y * p.width * 3);
        counts << quint32(std::min(p.rowsPerStrip, p.height - y) * p.width * 3);
    }
    return {{256, 4, 1, {quint32(p.width)}, {}}, {257, 4, 1, {quint32(p.height)}, {}}, {258, 3, 3, {8, 8, 8}, {}},
            {259, 3, 1, {1}, {}}, {262, 3, 1, {2}, {}}, {273, 4, quint32(offsets.size()), offsets, {}},
            {277, 3, 1, {3}, {}}, {278, 4, 1, {quint32(p.rowsPerStrip)}, {}},
            {279, 4, quint32(counts.size()), counts, {}}};
}

QByteArray makeTiff(const TiffPlan &p)
{
    const TiffWriter w(p.bigEndian);
    QByteArray pixels;
    for (int i = 0; i < p.width * p.height * 3; ++i)
        pixels += char(i * 37 + 11);
    // The map does two jobs: it sorts the entries by tag, as TIFF demands, and lets an entry of
    // the plan replace a required one, since the plan's come later.
    QMap<quint16, TiffEntry> entries;
    for (const TiffEntry &entry : requiredEntries(p, 8) + p.entries)
        entries[entry.tag] = entry;
    // The header points to the directory, which comes after the pixels: 8 + 105 = 113 for the
    // default plan. The pixels start at 8, the number given to requiredEntries.
    QByteArray file = QByteArray(p.bigEndian ? "MM\0*" : "II*\0", 4) + w.number(quint32(8 + pixels.size()), 4) + pixels;
    // The values follow the directory, whose length must be known before its first entry is
    // written: a count of two bytes, twelve for each entry and four for the link to a next
    // directory.
    const quint32 valuesAt = quint32(file.size() + 2 + 12 * entries.size() + 4);
    QByteArray directory = w.number(quint32(entries.size()), 2), values;
    for (const TiffEntry &entry : std::as_const(entries)) {
        QByteArray bytes = w.values(entry);
        directory += w.number(entry.tag, 2) + w.number(entry.type, 2) + w.number(entry.count, 4);
        // Up to four bytes stand in the entry itself, from its first byte on, filled up with
        // zeros. Two SHORTs still fit; the three of the bits per sample do not and go to the
        // values.
        if (bytes.size() <= 4) {
            directory += bytes + QByteArray(4 - bytes.size(), '\0');
            continue;
        }
        // The offset is taken before the bytes are appended, so it points to where they are about
        // to go. An odd length is then filled up by one byte.
        directory += w.number(valuesAt + quint32(values.size()), 4);
        values += bytes + QByteArray(bytes.size() % 2, '\0');
    }
    // The zero says that no further directory follows.
    file += directory + w.number(0, 4) + values;
    return p.cutAt >= 0 ? file.left(p.cutAt) : file;
}

TiffEntry resolution(quint16 tag, quint32 numerator, quint32 denominator = 1)
{
    return {tag, 5, 1, {numerator, denominator}, {}};
}

TiffEntry shortEntry(quint16 tag, quint32 value)
{
    return {tag, 3, 1, {value}, {}};
}

} // namespace

namespace {

// Noise over gradients: every sampling and upsampling path gives its own pixels.
QImage noisyPhoto(QSize size, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(size, QImage::Format_RGB32);
    // A fixed seed gives the same photo in each run, so the JPEG files made from it are the same
    // as well.
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 7 + int(random.bounded(40))) & 0xff, (y * 5 + int(random.bounded(40))) & 0xff,
                                      int(random.bounded(256))));
    return image.convertToFormat(format);
}

struct JpegPlan
{
    // Neither side is a multiple of 8 or 16, so blocks at the right and bottom edges are only
    // partly picture.
    QImage image = noisyPhoto({37, 21});
    bool progressive = false;
    bool optimized = false;
    QString comment;
    QColorSpace colourSpace;
};

QByteArray qtJpeg(const JpegPlan &plan)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.setProgressiveScanWrite(plan.progressive);
    writer.setOptimizedWrite(plan.optimized);
    QImage image = plan.image;
    // Qt's JPEG writer stores an image's text as a comment in the file, which the fast reader
    // leaves to Qt. The plan adds it only on request, as it does with the colour space, which
    // becomes an embedded profile.
    if (!plan.comment.isEmpty())
        image.setText(QStringLiteral("Description"), plan.comment);
    if (plan.colourSpace.isValid())
        image.setColorSpace(plan.colourSpace);
    writer.write(image);
    return buffer.data();
}

// A file of another colour space than Qt writes: libjpeg's own writer, with pixels
// given in that space's components.
QByteArray libjpegFile(J_COLOR_SPACE space, int components, QSize size = {19, 11})
{
    jpeg_compress_struct info{};
    jpeg_error_mgr error{};
    // The error handler must be in place before the compressor is created, because creating it can
    // already report an error.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    // libjpeg allocates the output buffer itself and may enlarge it, so the pointer and size hold
    // only once compression has finished.
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = JDIMENSION(size.width());
    info.image_height = JDIMENSION(size.height());
    info.input_components = components;
    info.in_color_space = space;
    // The defaults depend on the input colour space, so that is set first. They would turn RGB
    // into YCbCr, which the next call undoes.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, space); // kept as given: RGB untransformed, CMYK as CMYK
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(size_t(size.width() * components));
    for (int y = 0; y < size.height(); ++y) {
        for (size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<unsigned char>(i * 13 + size_t(y) * 29);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // Copied before the buffer is freed. Destroying the compressor does not free it; that is left
    // to the caller.
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(outSize));
    std::free(out);
    return bytes;
}

// The bytes with a marker segment put right after the start of image.
QByteArray withSegment(const QByteArray &jpeg, uchar marker, const QByteArray &payload)
{
    // A segment's length counts its own two bytes but not the marker: 32 bytes of payload are
    // written as 34. The payload can therefore be 65533 bytes at most. The first two bytes of the
    // file are the start of image and must stay first.
    QByteArray segment("\xff", 1);
    segment += char(marker);
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xff);
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

const QByteArray exifPayload = QByteArray("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);

// The JFIF header's unit (0 none, 1 inch, 2 centimetre) and densities, in place.
QByteArray withDensity(QByteArray jpeg, uchar unit, quint16 x, quint16 y)
{
    // These places hold only while the JFIF segment comes straight after the start of image: 2
    // bytes for that, 2 for the marker, 2 for the length, 5 for the name and 2 for the version
    // make 13. A segment put in front would shift them.
    jpeg[13] = char(unit);
    qToBigEndian(x, jpeg.data() + 14);
    qToBigEndian(y, jpeg.data() + 16);
    return jpeg;
}

} // namespace

void TestReaders::jpegReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    JpegPlan plan;
    QTest::newRow("colour, subsampled, odd size") << qtJpeg(plan);
    plan.progressive = true;
    QTest::newRow("progressive") << qtJpeg(plan);
    plan = {};
    plan.optimized = true;
    QTest::newRow("optimised tables") << qtJpeg(plan);
    // The plan is not reset here, so this and the next pictures are written with optimised tables
    // too.
    plan.image = noisyPhoto({1, 1});
    QTest::newRow("one pixel") << qtJpeg(plan);
    plan.image = noisyPhoto({300, 70}); // several tellings of rows
    QTest::newRow("taller than a telling") << qtJpeg(plan);
    plan.image = noisyPhoto({23, 9}, QImage::Format_Grayscale8);
    QTest::newRow("grey") << qtJpeg(plan);
    QTest::newRow("RGB, untransformed") << libjpegFile(JCS_RGB, 3);
    const QByteArray plain = qtJpeg({});
    QTest::newRow("Exif block") << withSegment(plain, JPEG_APP0 + 1, exifPayload);
    QTest::newRow("dots per inch") << withDensity(plain, 1, 300, 72);
    QTest::newRow("dots per centimetre") << withDensity(plain, 2, 118, 40);
    QTest::newRow("aspect ratio only") << withDensity(plain, 0, 2, 1);
    // libjpeg answers missing or damaged data with a warning and goes on, so this file and the one
    // with a stray marker still give a picture, and ours must have the same pixels in the damaged
    // part.
    QTest::newRow("cut in the pixels") << plain.left(plain.size() * 2 / 3);
    QByteArray corrupt = plain;
    // Two bytes are overwritten in the middle of the file, so its length and its headers are as
    // before.
    corrupt[corrupt.size() / 2] = char(0xff); // a marker in the middle of the data
    corrupt[corrupt.size() / 2 + 1] = char(0xd3);
    QTest::newRow("marker amid the data") << corrupt;
}

void TestReaders::jpegReadsAsQtDoes()
{
    QFETCH(QByteArray, jpeg);
    readsAsQt(readCleanJpeg, "jpeg", jpeg);
}

void TestReaders::jpegLeftToQt_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<bool>("pixelsDefined");
    JpegPlan plan;
    plan.comment = QStringLiteral("from a camera");
    QTest::newRow("comment") << qtJpeg(plan) << true;
    plan = {};
    plan.colourSpace = QColorSpace::SRgb;
    QTest::newRow("colour profile") << qtJpeg(plan) << true;
    const QByteArray plain = qtJpeg({});
    QTest::newRow("XMP block") << withSegment(plain, JPEG_APP0 + 1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x/>", 34))
                               << true;
    QTest::newRow("CMYK") << libjpegFile(JCS_CMYK, 4) << true;
    // 200 bytes end inside the tables before any pixel data.
    QTest::newRow("no image") << plain.left(200) << false;
    QTest::newRow("not a JPEG") << QByteArray("GIF89a") + plain << false;
}

void TestReaders::jpegLeftToQt()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(bool, pixelsDefined);
    leftToQt(readCleanJpeg, "jpeg", jpeg, pixelsDefined);
}

void TestReaders::tiffReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("tiff");
    TiffPlan p;
    QTest::newRow("strips of two rows") << makeTiff(p);
    p.bigEndian = true;
    QTest::newRow("big-endian") << makeTiff(p);
    p = {};
    p.width = 37; // past the sixteen pixels converted a step, and an odd row length
    // One strip of all five rows: the byte count comes from the rows there are, not from the 1000
    // claimed.
    p.rowsPerStrip = 1000;
    QTest::newRow("one strip, more rows per strip than rows") << makeTiff(p);
    p = {};
    // Tags 282 and 283 are the two resolutions and 296 their unit, where 2 is inches and 3
    // centimetres. Without a unit TIFF assumes inches.
    p.entries = {resolution(282, 300), resolution(283, 150)};
    QTest::newRow("resolution, inches by default") << makeTiff(p);
    p.entries << shortEntry(296, 3);
    QTest::newRow("resolution in centimetres") << makeTiff(p);
    // 600 / 2 is 300 without a remainder, which the reader takes, unlike the 1 / 3 among the files
    // left to Qt.
    p.entries = {resolution(282, 600, 2), resolution(283, 96), shortEntry(296, 2)};
    QTest::newRow("resolution as a fraction of whole dots") << makeTiff(p);
    // Entries that say what is the case anyway or only describe: orientation 1 is upright, planar
    // 1 is samples side by side. They must not make the reader give the file up.
    p.entries = {{270, 2, 6, {}, QByteArray("hello", 6)}, {305, 2, 3, {}, QByteArray("ab", 3)},
                 {306, 2, 20, {}, QByteArray("2026:12:17 10:00:00", 20)}, shortEntry(274, 1), shortEntry(284, 1),
                 {297, 3, 2, {0, 1}, {}}, shortEntry(339, 1), {254, 4, 1, {0}, {}}};
    QTest::newRow("descriptions, orientation, planar, page, sample format") << makeTiff(p);
}

void TestReaders::tiffReadsAsQtDoes()
{
    QFETCH(QByteArray, tiff);
    readsAsQt(readCleanTiff, "tif", tiff);
}

void TestReaders::tiffLeftToQt_data()
{
    QTest::addColumn<QByteArray>("tiff");
    const qsizetype whole = makeTiff({}).size();
    TiffPlan p;
    // 8 + 52 = 60, which is inside the second strip; the directory the header points to at 113 is
    // gone.
    p.cutAt = 8 + 7 * 5 * 3 / 2;
    QTest::newRow("cut in the pixels") << makeTiff(p);
    // The last values in the file are the byte counts of the strips, so the cut takes the end of
    // the third one.
    p.cutAt = whole - 3;
    QTest::newRow("cut in the values") << makeTiff(p);
    // Each list changes one thing about the default file, so the reader has that one reason to
    // leave it. The true counts are 42, 42 and 21 bytes at 8, 50 and 92, so 20 and 22 miss by one.
    // In "huge" the two sides multiply to 2 to the power of 60.
    const QList<std::pair<const char *, QList<TiffEntry>>> uncovered = {
        {"LZW", {shortEntry(259, 5)}},
        {"grey", {shortEntry(262, 1), shortEntry(277, 1), {258, 3, 1, {8}, {}}}},
        {"16 bits", {{258, 3, 3, {16, 16, 16}, {}}}},
        {"alpha", {shortEntry(277, 4), {258, 3, 4, {8, 8, 8, 8}, {}}, shortEntry(338, 2)}},
        {"planar", {shortEntry(284, 2)}},
        {"rotated", {shortEntry(274, 6)}},
        {"colour profile", {{34675, 7, 4, {}, QByteArray("icc!")}}},
        {"strip a byte short", {{279, 4, 3, {42, 42, 20}, {}}}},
        {"strip a byte long", {{279, 4, 3, {42, 42, 22}, {}}}},
        {"strip past the end", {{273, 4, 3, {8, 50, 5000}, {}}}},
        {"one strip missing", {{273, 4, 2, {8, 50}, {}}, {279, 4, 2, {42, 42}, {}}}},
        {"resolution not whole", {resolution(282, 1, 3), resolution(283, 72)}},
        {"resolution zero", {resolution(282, 0), resolution(283, 72)}},
        {"only one resolution", {resolution(282, 72)}},
        {"resolution without a unit", {resolution(282, 72), resolution(283, 72), shortEntry(296, 1)}},
        {"width zero", {{256, 4, 1, {0}, {}}}},
        {"huge", {{256, 4, 1, {1u << 30}, {}}, {257, 4, 1, {1u << 30}, {}}}},
    };
    for (const auto &[name, entries] : uncovered) {
        // Starting from a fresh plan keeps one row's entries out of the next.
        p = {};
        p.entries = entries;
        QTest::newRow(name) << makeTiff(p);
    }
}

void TestReaders::tiffLeftToQt()
{
    QFETCH(QByteArray, tiff);
    leftToQt(readCleanTiff, "tif", tiff, true);
}

void TestReaders::xpmReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("text");

    const QList<QByteArray> ab{"abba", "baab"};
    // Fixes size and pixels so that a row shows only the two colour definitions. Both symbols
    // occur in both pixel rows and in mirrored order, so a swap of the colours would show.
    auto twoColours = [&](const QByteArray &a, const QByteArray &b) {
        return xpm("4 2 2 1", {"a " + a, "b " + b}, ab);
    };
    QTest::newRow("names") << twoColours("c red", "c Light Blue");
    QTest::newRow("names in capitals, numbered") << twoColours("c GRAY50", "c DarkOliveGreen3");
    QTest::newRow("gray and grey") << twoColours("c gray", "c grey");
    QTest::newRow("unknown name: black") << twoColours("c nosuchcolour", "c red");
    QTest::newRow("None") << twoColours("c None", "c #00ff00");
    QTest::newRow("none, lower case") << twoColours("c none", "c #00ff00");
    QTest::newRow("#rgb") << twoColours("c #f80", "c #1aF");
    QTest::newRow("#rrggbb") << twoColours("c #ff8000", "c #1A2b3C");
    QTest::newRow("#rrrgggbbb") << twoColours("c #123456789", "c #fff000800");
    QTest::newRow("#rrrrggggbbbb") << twoColours("c #123456789abc", "c #ffff80008001");
    QTest::newRow("#rrggbbaa: alpha dropped") << twoColours("c #80ff80ff", "c #1234");
    QTest::newRow("odd digit counts") << twoColours("c #12345", "c #1234567");
    QTest::newRow("bad hex digits: black") << twoColours("c #zzz", "c #12345g");
    QTest::newRow("g key") << twoColours("g #808080", "g white");
    QTest::newRow("g4 key") << twoColours("g4 #404040", "g4 black");
    QTest::newRow("m key") << twoColours("m black", "m white");
    QTest::newRow("c before the others") << twoColours("m white g #111 c red", "s name c blue g4 red");
    QTest::newRow("g before g4 and m") << twoColours("m white g4 #222 g #333", "g4 #444 m black");
    QTest::newRow("key in capitals") << twoColours("C red", "G blue");
    QTest::newRow("symbolic name only ends the value") << twoColours("c dark s sym green", "c blue");
    QTest::newRow("spaces and tabs") << twoColours(" \tc  \t red ", "c\tblue");
    // The count is 3 because it counts lines and not distinct symbols.
    QTest::newRow("duplicate symbol: the last wins") << xpm("4 2 3 1", {"a c red", "b c blue", "a c green"}, ab);
    QTest::newRow("duplicate long symbol: the last wins")
        << xpm("2 1 3 4", {"abcd c red", "wxyz c blue", "abcd c green"}, {"wxyzabcd"});
    QTest::newRow("comments")
        << QByteArray("/* XPM */\nstatic char *x[] = {\n/* columns rows colors chars-per-pixel */\n\"2 1 2 1\",\n"
                      "/* the colours */ \"a c red\", \"b c blue\",\n/* pixels */\n\"ab\"\n};\n");
    QTest::newRow("several strings a line, no newlines")
        << QByteArray("/* XPM */ static const char *x[]={\"2 2 2 1\",\"a c red\",\"b c blue\",\"ab\",\"ba\"};");
    QTest::newRow("CRLF lines") << xpm("2 1 2 1", {"a c red", "b c blue"}, {"ba"}).replace("\n", "\r\n");
    QTest::newRow("hotspot") << xpm("2 1 2 1 0 0", {"a c red", "b c blue"}, {"ab"});
    QTest::newRow("hotspot and XPMEXT, extensions at the end")
        << xpm("2 1 2 1 1 0 XPMEXT", {"a c red", "b c blue"}, {"ab", "XPMEXT ext1 data", "XPMEXT ext2",
                                                                  "more data", "XPMENDEXT"});
    QTest::newRow("values with signs and spaces") << xpm(" +2\t1   2 +1", {"a c red", "b c blue"}, {"ab"});
    QTest::newRow("longer rows: the rest ignored") << xpm("2 1 2 1", {"a c red", "b c blue"}, {"abab"});
    QTest::newRow("2 characters, with space and quote-free punctuation")
        << xpm("3 1 3 2", {"  c red", ". c blue", "#, c #0f0"}, {"#,  . "});
    QTest::newRow("5 characters") << xpm("2 2 2 5", {"Qt.ab c red", "..xyz c #0000ff"}, {"Qt.ab..xyz", "..xyzQt.ab"});
    QTest::newRow("9 characters")
        << xpm("2 1 2 9", {"123456789 c red", "abcdefghi c blue"}, {"abcdefghi123456789"});
    QTest::newRow("15 characters")
        << xpm("1 1 1 15", {"123456789abcdef c #123"}, {"123456789abcdef"});

    // Over 256 colours Qt's reader makes a 32-bit image instead of an indexed one.
    QList<QByteArray> many, manyRows{""};
    for (int i = 0; i < 300; ++i) {
        // Two letters count in base 26: 0 is Aa, 27 is Bb, 299 is Ln. The symbols differ and hold
        // neither quotes nor spaces.
        const QByteArray symbol = QByteArray(1, char('A' + i / 26)) + char('a' + i % 26);
        // Starting at 0x100000 keeps the number at six hex digits; even the last, 1048576 + 299 *
        // 4567, stays below 0xffffff.
        many << symbol + " c #" + QByteArray::number(0x100000 + i * 4567, 16);
        manyRows[0] += symbol;
    }
    QTest::newRow("300 colours") << xpm("300 1 300 2", many, manyRows);
    // Keeps the symbol and makes one of the 300 colours transparent, so the 32-bit image needs an
    // alpha channel.
    many[7] = many[7].left(2) + " c None";
    QTest::newRow("300 colours, one None") << xpm("300 1 300 2", many, manyRows);
}

void TestReaders::xpmReadsAsQtDoes()
{
    QFETCH(QByteArray, text);
    const QImage qt = qtRead(text, "xpm");
    QVERIFY2(!qt.isNull(), "Qt's reader refuses this row");
    const QImage ours = decodeImage(*findFormat("xpm"), text);
    // The two readers may store the picture in different layouts, so both are brought to one
    // format first. That format always has alpha, hence the separate check of whether the original
    // had it.
    QCOMPARE(ours.convertToFormat(QImage::Format_ARGB32), qt.convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(ours.hasAlphaChannel(), qt.hasAlphaChannel());
}

// Every name the reader knows, written as files are, with spaces between words.
void TestReaders::xpmColourNamesAsQt()
{
    QList<QByteArray> colours;
    QByteArray row;
    const int n = int(std::size(x11Colours));
    for (int i = 0; i < n; ++i) {
        // Digits in base 64 from the character 0 upwards: colour 65 is 11. The range starts above
        // the quote character, which would end the string.
        const QByteArray symbol = QByteArray(1, char('0' + i / 64)) + char('0' + i % 64);
        colours << symbol + " c " + x11Colours[i].name;
        row += symbol;
    }
    // One row with as many pixels as colours, so pixel i shows colour i and a mismatch can be
    // reported by name.
    const QByteArray text = xpm(QByteArray::number(n) + " 1 " + QByteArray::number(n) + " 2", colours, {row});
    const QImage qt = qtRead(text, "xpm");
    const QImage ours = programReadXpm(text);
    QCOMPARE(ours.size(), qt.size());
    for (int i = 0; i < n; ++i)
        QVERIFY2(ours.pixel(i, 0) == qt.pixel(i, 0), x11Colours[i].name);
}

void TestReaders::xpmRefused_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("qtAccepts");

    const QList<QByteArray> colours{"a c red", "b c blue"};
    QTest::newRow("no /* XPM at the start") << QByteArray(" /* XPM */\n\"1 1 1 1\",\"a c red\",\"a\"") << false;
    QTest::newRow("C comment of another kind") << QByteArray("/* XPN */\n\"1 1 1 1\",\"a c red\",\"a\"") << false;
    QTest::newRow("no strings") << QByteArray("/* XPM */\nstatic char *x[] = {};\n") << false;
    QTest::newRow("three values") << xpm("2 1 2", colours, {"ab"}) << false;
    QTest::newRow("values not numbers") << xpm("two 1 2 1", colours, {"ab"}) << false;
    QTest::newRow("width 0") << xpm("0 1 2 1", colours, {""}) << false;
    QTest::newRow("height 0") << xpm("2 0 2 1", colours, {}) << false;
    QTest::newRow("negative width") << xpm("-2 1 2 1", colours, {"ab"}) << false;
    QTest::newRow("colour count 0") << xpm("2 1 0 1", {}, {"ab"}) << false;
    // 64 to the power of 4 is 16777216, so this is the first count past it.
    QTest::newRow("colour count past 64^4") << xpm("2 1 16777217 1", colours, {"ab"}) << false;
    QTest::newRow("0 characters a pixel") << xpm("2 1 2 0", colours, {"ab"}) << false;
    QTest::newRow("16 characters a pixel") << xpm("1 1 1 16", {"0123456789abcdef c red"}, {"0123456789abcdef"}) << false;
    // The row really has 32768 pixels, so the file is complete and the width alone is the reason
    // to refuse it.
    QTest::newRow("wider than 32767") << xpm("32768 1 1 1", {"a c red"}, {QByteArray(32768, 'a')}) << false;
    QTest::newRow("taller than 32767, huge") << xpm("1 2000000000 1 1", {"a c red"}, {"a"}) << false;
    QTest::newRow("colour lines missing") << xpm("2 1 3 1", colours, {}) << false;
    QTest::newRow("colour without key") << xpm("2 1 2 1", {"a red", "b c blue"}, {"ab"}) << false;
    QTest::newRow("key without colour") << xpm("2 1 2 1", {"a c", "b c blue"}, {"ab"}) << false;
    QTest::newRow("only s key") << xpm("2 1 2 1", {"a s red", "b c blue"}, {"ab"}) << false;
    QTest::newRow("rows missing") << xpm("2 3 2 1", colours, {"ab", "ba"}) << false;
    QTest::newRow("cut inside a row") << xpm("2 2 2 1", colours, {"ab", "ba"}).left(40) << false;
    QTest::newRow("missing closing quote") << xpm("2 2 2 1", colours, {"ab"}) + "\"ba};\n" << false;
    QTest::newRow("missing quotes around the rows")
        << QByteArray("/* XPM */\n\"2 1 2 1\",\"a c red\",\"b c blue\",ab};\n") << false;
    // Qt's reader fills a short row with the first colour, and reads a symbol no colour
    // line defines as the first colour too (or transparent black past 256 colours). Such
    // a file is damaged or hand-made wrongly; guessing would hide it, so it is refused.
    QTest::newRow("row short of pixels") << xpm("3 1 2 1", colours, {"ab"}) << true;
    QTest::newRow("undefined symbol") << xpm("2 1 2 1", colours, {"ax"}) << true;
    QTest::newRow("undefined symbol, 3 characters") << xpm("2 1 2 3", {"aaa c red", "bbb c blue"}, {"aaabab"}) << true;
}

void TestReaders::xpmRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, qtAccepts);
    // Checks the table's claim about Qt first. For the last three rows Qt does give a picture, and
    // ours must still refuse.
    QCOMPARE(!qtRead(text, "xpm").isNull(), qtAccepts);
    try {
        const QImage image = decodeImage(*findFormat("xpm"), text);
        QFAIL(qPrintable(QStringLiteral("read as %1 x %2").arg(image.width()).arg(image.height())));
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

// Sizes past the limit are refused before the colours are read, others load.
void TestReaders::xpmPixelLimit()
{
    const QByteArray fits = programXpm(testPattern({64, 64}));
    const QByteArray tooTall = programXpm(testPattern({64, 65}));
    // 16384 bytes at four a pixel, which 64 x 64 fills exactly; one more row makes 16640.
    const qint64 limit = 64 * 64 * 4;
    QCOMPARE(decodeImage(*findFormat("xpm"), fits, limit).size(), QSize(64, 64));
    try {
        decodeImage(*findFormat("xpm"), tooTall, limit);
        QFAIL("loaded past the limit");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Image is too large to load (64 x 65 pixels)");
    }
    // A values line alone is enough to be refused as too large, as with Qt's readers.
    try {
        decodeImage(*findFormat("xpm"), "/* XPM */ \"30000 30000 1 1\"");
        QFAIL("loaded past the limit");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Image is too large to load (30000 x 30000 pixels)");
    }
    // Within any limit, a file too short for what its values line claims is refused
    // before anything of that size is allocated.
    try {
        // 32767 x 32767 pixels of four bytes are about 4 GiB, far below the limit of 1 TiB. So the
        // size check lets the file pass and the message is the one for a broken file, not for one
        // that is too large.
        decodeImage(*findFormat("xpm"), xpm("32767 32767 16777216 15", {}, {}), qint64(1) << 40);
        QFAIL("loaded");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

namespace {

// A 1000 x 1000 grey PNG whose image data comes a byte an IDAT chunk.
QByteArray pngOfTinyChunks()
{
    PngPlan p;
    p.colourType = 0;
    p.width = p.height = 1000;
    const QByteArray stream = zlibCompressed(pngRows(p));
    // As many parts as bytes makes the part size 1. Each byte then carries 12 bytes of length,
    // type and CRC, so a reader that kept a record for each chunk would need far more than the
    // data.
    return makePng(p, stream, int(stream.size()));
}

// A TIFF of 7 x 5 pixels whose strip tags list strips strips of a row each (as SHORTs,
// all the same row), though the picture has only 3.
QByteArray tiffOfManyStrips(quint32 strips)
{
    TiffPlan p;
    // The values are stored as SHORTs so that even two million of them cost only 4 MB for each
    // tag. All offsets are 8 and all counts 21, one row of 7 RGB pixels.
    p.entries = {{273, 3, strips, QList<quint32>(strips, 8), {}}, {279, 3, strips, QList<quint32>(strips, 21), {}}};
    return makeTiff(p);
}

// The XPM symbol of colour number i, of 9 characters.
QByteArray xpmSymbol(int i)
{
    QByteArray symbol(9, 'a');
    // The number is written in base 26 from the right into the last five places: 3 gives
    // aaaaaaaad, 27 gives aaaaaaabb. Five places are enough for 11881376 different symbols.
    for (int k = 0; k < 5; ++k, i /= 26)
        symbol[8 - k] = char('a' + i % 26);
    return symbol;
}

// A 2 x 1 XPM listing colours colours of 9-character symbols, its pixels of colours 3
// (defined twice, the last one counting) and colours - 1.
QByteArray xpmOfUnusedColours(int colours)
{
    QList<QByteArray> lines;
    for (int i = 0; i < colours; ++i)
        lines << xpmSymbol(i) + " c #" + QByteArray::number(0x100000 + i * 7, 16);
    // Repeats symbol 3 with another colour, so a reader that drops unused or repeated colours to
    // save memory must still let the last one count. This line is the extra one in the count
    // below.
    lines << xpmSymbol(3) + " c #123456";
    // The row uses the first symbol that is defined twice and the last one listed, so the reader
    // cannot stop before the end of the colours.
    return xpm("2 1 " + QByteArray::number(colours + 1) + " 9", lines, {xpmSymbol(3) + xpmSymbol(colours - 1)});
}

} // namespace

// A reader holds no more than the picture can need, whatever counts the file claims:
// the peak this process reaches while it reads stays near the picture's size. Each
// outcome is Qt's.
void TestReaders::readersTakeWhatThePictureNeeds_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("png of 1000 x 1000, a byte an IDAT chunk") << "png" << pngOfTinyChunks();
    QTest::newRow("tiff of 7 x 5 listing 2 million strips") << "tif" << tiffOfManyStrips(2000000);
    // The colour lines are missing: the file holds only the room they would take.
    QTest::newRow("xpm of 1000 x 1000 claiming a million colours")
        << "xpm" << "/* XPM */\n\"1000 1000 1000000 9\"" + QByteArray(24000000, ' ');
    QTest::newRow("xpm of 2 x 1 listing 300000 colours") << "xpm" << xpmOfUnusedColours(300000);
}

void TestReaders::readersTakeWhatThePictureNeeds()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    // Made before the measurement starts, so that neither the file's bytes nor the reader itself
    // count as growth.
    PixelReader reader(*findFormat(ext), bytes);
    QImage image;
    // Memory freed so far goes back to the system first: the reader's allocations then
    // count, not taken from memory freed but still held.
    malloc_trim(0);
    QVERIFY(resetPeakMemory());
    // Read after the peak is reset, so it stands for what the process holds now and not for an
    // earlier and higher peak.
    const qint64 before = statusKiB("VmHWM");
    const bool read = reader.read(&image);
#if !defined(__SANITIZE_ADDRESS__) // its quarantine keeps what is freed: the peak counts every allocation
    // The picture itself is allowed, so its size is taken off; what remains is what the reader
    // needed on the way. Both numbers are in KiB.
    const qint64 grownKiB = statusKiB("VmHWM") - before - image.sizeInBytes() / 1024;
    // The slack of 6 MiB is for buffers and the allocator. Keeping a few bytes for each of the
    // million colours or two million strips claimed would go past it.
    QVERIFY2(grownKiB < 6 * 1024, qPrintable(QString::number(grownKiB) + " KiB more than the picture"));
#else
    Q_UNUSED(before);
#endif
    // Only now, after the peak was taken: Qt's reader allocates a picture of its own, which would
    // count as ours.
    const QtRead qt = qtReadWithLimit(bytes, ext.toLatin1());
    QCOMPARE(read, qt.read);
    // A refusal is a valid outcome as long as Qt refuses too; then there are no pixels to compare.
    if (read)
        QCOMPARE(image.convertToFormat(QImage::Format_ARGB32), qt.image.convertToFormat(QImage::Format_ARGB32));
}

QTEST_MAIN(TestReaders)
#include "tst_readers.moc"
