/*
 * Holds the program's PNG, BMP, PPM, JPEG, TIFF and XPM code against Qt, zlib, libdeflate and
 * libjpeg in table-driven Qt Test cases. Small builders turn a plan, a struct of defaults that a
 * case changes in part, into file bytes, with noise from fixed seeds so that a failure repeats. A
 * reader case gives the bytes to Qt, to the program's fast reader, which reads the file or returns
 * false, and to PixelReader or decodeImage, whose outcome is compared with Qt's. Writer cases have
 * Qt or zlib read back what the program wrote, or cut the writing short with devices that fill up
 * or raise a stop flag.
 */
#include "support/decodeimage.h"
#include "writers/encoding.h"
#include "writers/deflatejoin.h"
#include "readers/jpegreader.h"
#include "work/failure.h"
#include "formats/formats.h"
#include "readers/pngreader.h"
#include "writers/pngwriter.h"
#include "readers/rawreaders.h"
#include "readers/tiffreader.h"
#include "readers/xpmreader.h"
#include "writers/xpmwriter.h"
#include "support/fixtures.h"
#include "support/oddstreams.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <cstdio> // jpeglib.h needs FILE and size_t declared first
#include <jpeglib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <malloc.h>
#include <optional>

// The program's own PNG writer and XPM reader and writer, held against Qt's: what they
// write Qt reads back pixel for pixel, the XPM writer writes Qt's bytes, and the XPM
// reader reads what Qt's does and refuses what it refuses.
namespace {

// Encodes with Qt's own writer into memory. A failure ends the whole run through qFatal, because
// Qt Test's checking macros return from a void function and so do not fit in one that returns a
// value.
QByteArray qtWrite(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (!writer.write(image))
        qFatal("Qt cannot write %s", format);
    return bytes;
}

// Qt's reading of the bytes as format, with the limit the program sets.
struct QtRead
{
    // Kept apart from the image so that a test can compare Qt's verdict alone: leftToQt does so
    // for damaged files that Qt still reads but whose pixels it leaves partly unwritten.
    bool read;
    QImage image;
};

// The one place where Qt decodes test input; qtRead is a shorter form of it. Tests that must tell
// a refusal from a picture use the read flag rather than the image.
QtRead qtReadWithLimit(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // With detection off only the named format's handler is asked. Otherwise a spoilt file could
    // be offered to other handlers, and the outcome would no longer be that of the reader under
    // comparison.
    reader.setAutoDetectImageFormat(false);
    // Qt counts this limit in whole MiB, so the byte limit is shifted down by 20 bits and any part
    // of a MiB is lost. The setting is static: it stays in force for Qt's later reads in this
    // process, not just for this reader.
    QImageReader::setAllocationLimit(int(defaultPixelLimit >> 20));
    QtRead result{false, {}};
    result.read = reader.read(&result.image);
    return result;
}

// Qt's reading of the bytes as format; null if it refuses them.
QImage qtRead(const QByteArray &bytes, const char *format)
{
    const QtRead qt = qtReadWithLimit(bytes, format);
    return qt.read ? qt.image : QImage();
}

// Runs the program's PNG writer on a memory buffer. The 3780 dots per metre given here come back
// in pngReadsBackExactly, which expects a pHYs chunk holding 0x0ec4 = 3780 for both axes, so the
// two places must change together.
QByteArray programPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!writePng(image, buffer, 3780))
        qFatal("writePng failed");
    return bytes;
}

// Calls the XPM writer directly, without the conversion to RGB32 that encodeImage brings, so that
// cases with transparent pixels reach the code that writes None.
QByteArray programXpm(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!writeXpm(image, buffer))
        qFatal("writeXpm failed");
    return bytes;
}

// The shape an entry of the included table has to fit: the name first, then the value. The tests
// use the name and take the expected colour from Qt.
struct NamedColour
{
    const char *name;
    quint32 rgb;
};

// Filled from the reader's own list, so a name added there is tested by xpmColourNamesAsQt with no
// change here.
const NamedColour x11Colours[] = {
#include "readers/x11colours.inc"
};

// Brings whatever layout the reader chose, indexed or 32 bits, to ARGB32, so that comparing two
// results compares colours and transparency only. decodeImage reports a refusal by throwing
// Failure, which a caller of this helper sees as a failed test.
QImage programReadXpm(const QByteArray &bytes)
{
    return decodeImage(*findFormat("xpm"), bytes).convertToFormat(QImage::Format_ARGB32);
}

// Smooth colours with noise of +-noise in every channel, from a fixed seed.
QImage noisy(QSize size, int noise, QImage::Format format = QImage::Format_RGB32)
{
    // The picture depends on size, noise and format alone, so a test may call this twice and get
    // the same pixels; pngShortWrites relies on that when it measures the file in its data
    // function and writes it again in the test.
    QImage image(size, format);
    quint32 state = 2463534242u;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // A xorshift step. The state has to start other than zero, since zero would map to
            // itself and give no noise at all.
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Maps the state evenly enough to -noise..+noise. For noise 6 the remainder by 13 is 0
            // to 12, and less 6 it is -6 to 6; for noise 0 the offset is 0.
            const int n = noise ? int(state % quint32(2 * noise + 1)) - noise : 0;
            // One offset serves the three colour channels of a pixel, so noise changes brightness
            // rather than hue. The clamps are needed because the gradients leave 0..255: x * 3
            // passes 255 from x = 86 on. The alpha value has an effect only in formats that keep
            // alpha.
            image.setPixel(x, y, qRgba(std::clamp(x * 3 + n, 0, 255), std::clamp(y * 2 + n, 0, 255),
                                       std::clamp(128 + (x - y) + n, 0, 255), int(state >> 24)));
        }
    return image;
}

// Slow waves of colour with noise, as bench/bench_codecs.cpp makes its photo.
QImage photo(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 state = 12345;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return int(state % 13) - 6;
    };
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // Sine waves over tens of pixels give the smooth areas of a photo. Red, for example,
            // stays in 120 +- 90 +- 6, which is 24 to 216, so with these amplitudes the clamps
            // below change nothing; they matter if the amplitudes grow.
            const double u = x / 70.0, v = y / 50.0;
            // Each channel draws its own noise, unlike in noisy(). The three calls stand in
            // separate statements, which fixes their order and with it the picture.
            const int r = int(120 + 90 * std::sin(u + 0.3 * v)) + noise();
            const int g = int(110 + 70 * std::sin(0.7 * u - v)) + noise();
            const int b = int(100 + 80 * std::cos(0.5 * u + 0.8 * v)) + noise();
            image.setPixel(x, y, qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255)));
        }
    return image;
}

QImage drawing(QSize size)
{
    // Flat shapes with hard edges: QPainter does not smooth shapes unless told to, so the picture
    // holds white, red, yellow and blue only. The shapes scale with size, so a large drawing is as
    // simple as a small one.
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 3));
    painter.setBrush(Qt::yellow);
    painter.drawRect(size.width() / 5, size.height() / 6, size.width() / 2, size.height() / 2);
    painter.setPen(QPen(Qt::blue, 1));
    painter.drawEllipse(QRect(QPoint(0, 0), size / 2));
    painter.drawLine(0, size.height() - 1, size.width() - 1, 0);
    return image;
}

// n different colours in a row-major run, wrapping at width.
QImage distinctColours(int n, int width)
{
    // The height is rounded up so that a part row still gets its place: 65 colours at width 13
    // need (65 + 12) / 13 = 5 rows, and 3000 at width 61 need 50 rows of 3050 pixels. The 50
    // pixels left over keep the black fill, which is also colour 0, so they add no colour.
    QImage image(width, (n + width - 1) / width, QImage::Format_RGB32);
    image.fill(Qt::black);
    for (int i = 0; i < n; ++i)
        image.setPixel(i % width, i / width, qRgb(i * 7 & 255, (i * 7 >> 8) & 255, (i * 131) & 255));
    return image;
}

// One PNG chunk as read back from a file: the four letters of its type, its body without the
// length and CRC fields, and the verdict on the CRC.
struct Chunk
{
    QByteArray type;
    QByteArray data;
    bool crcOk;
};

// Every chunk after the signature, each with whether its CRC (zlib's) matches.
QList<Chunk> chunksOf(const QByteArray &png)
{
    QList<Chunk> chunks;
    // A chunk takes 12 bytes besides its body: 4 of length, 4 of type and 4 of CRC. The walk
    // starts after the 8 bytes of signature and ends when fewer than 12 bytes are left.
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        // A length that runs past the end of the file ends the list, so a cut file yields its
        // whole chunks only. What is left is compared as a 64-bit value, so a huge length does not
        // wrap.
        if (length > png.size() - at - 12)
            break;
        // The CRC of a PNG chunk covers the type and the body but not the length, so these two are
        // cut out as one piece.
        const QByteArray typeAndData = png.mid(at + 4, 4 + length);
        const quint32 crc = qFromBigEndian<quint32>(png.constData() + at + 8 + length);
        const quint32 computed = quint32(crc32(0, reinterpret_cast<const Bytef *>(typeAndData.constData()),
                                               uInt(typeAndData.size())));
        chunks.append({typeAndData.left(4), typeAndData.mid(4), crc == computed});
        at += 12 + length;
    }
    return chunks;
}

// Accepts limit bytes, then refuses every write.
class FullDevice : public QIODevice
{
public:
    // Opens itself, so a test can hand it straight to a writer. It is write only, and reading
    // fails.
    explicit FullDevice(qint64 limit) : m_limit(limit) { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        // The write that crosses the limit is taken in part. With a limit of 20 and 8 bytes taken,
        // a write of 25 returns 12 and the next one returns -1, so a writer meets both a short
        // count and an outright error.
        const qint64 n = std::min(size, m_limit - m_written);
        if (n <= 0)
            return -1;
        m_written += n;
        return n;
    }

private:
    qint64 m_limit;
    qint64 m_written = 0;
};

// Takes every write; sets stop once it has taken more than stopAfter bytes, and counts
// what it takes after that.
class StoppingDevice : public QIODevice
{
public:
    // Keeps a reference to the flag, so the flag must outlive the device. A test gives the same
    // flag to the writer and can thus raise it from inside one of the writer's own writes.
    StoppingDevice(StopFlag &stop, qint64 stopAfter) : m_stop(stop), m_stopAfter(stopAfter)
    {
        open(QIODevice::WriteOnly);
    }
    qint64 takenAfterStop() const { return m_takenAfterStop; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
        // Looked at before this write is added up, so the write that raises the flag is not itself
        // counted as taken after the stop. If the flag was up from the start, the first write
        // counts already.
        if (m_stop)
            m_takenAfterStop += size;
        m_taken += size;
        if (m_taken > m_stopAfter)
            m_stop = true;
        return size;
    }

private:
    StopFlag &m_stop;
    qint64 m_stopAfter;
    qint64 m_taken = 0;
    qint64 m_takenAfterStop = 0;
};

// Builds the usual C source form: the values string, then the colour strings, then the rows, each
// after a comma on a line of its own. Nothing is escaped or checked against the values, so a test
// can state counts that do not match the lines it gives.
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
    // The defaults make a small RGB picture whose 5 rows let filter 5 use each of the filter types
    // 0 to 4 once. Nothing here ensures that the fields agree with each other; tests set odd
    // combinations on purpose.
    int colourType = 2;
    int depth = 8;
    int width = 3;
    int height = 5;
    int filter = 0;         // 0 to 4 for every row, 5 for each row its own
    int paletteSize = 0;    // palette pictures: colours in PLTE
    // A null array leaves the chunk out, while an empty one that is not null writes a tRNS chunk
    // without a body. The "tRNS empty" case depends on this difference.
    QByteArray trns;        // the tRNS body, if any
    QByteArray extraChunks; // whole chunks written before the first IDAT
    bool pixelsPastPalette = false;
};

// Frames a body as a chunk: big-endian length, type, body, and the CRC over type and body. The
// type must be four characters long. An empty body gives 12 bytes, as for IEND.
QByteArray pngChunk(const char *type, const QByteArray &body)
{
    QByteArray chunk(4, '\0');
    qToBigEndian<quint32>(quint32(body.size()), chunk.data());
    const QByteArray typed = QByteArray(type, 4) + body;
    chunk += typed;
    QByteArray crc(4, '\0');
    qToBigEndian<quint32>(quint32(crc32(0, reinterpret_cast<const Bytef *>(typed.constData()), uInt(typed.size()))),
                          crc.data());
    return chunk + crc;
}

// Samples a pixel by PNG colour type: 3 for RGB, 2 for grey with alpha, 4 for RGBA. Grey (0) and
// palette (3) fall to the last case and have 1.
int pngChannels(int colourType)
{
    return colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
}

// Computes one filtered byte from the unfiltered row cur and the unfiltered row above it.
// Neighbours left of the first pixel count as 0. The casts to uchar keep the difference modulo
// 256, as PNG defines it: 3 - 5 becomes 254.
uchar pngFiltered(int type, const uchar *cur, const uchar *prev, int i, int bpp)
{
    const int a = i >= bpp ? cur[i - bpp] : 0, b = prev[i], c = i >= bpp ? prev[i - bpp] : 0;
    switch (type) {
    case 1: return uchar(cur[i] - a);
    case 2: return uchar(cur[i] - b);
    // The sum is taken in int, so it does not wrap before it is halved: 200 and 100 average to
    // 150.
    case 3: return uchar(cur[i] - (a + b) / 2);
    case 4: {
        // The Paeth predictor takes whichever of left, above and above-left is nearest to a + b -
        // c, with ties going to left, then above. For a = 10, b = 20, c = 10 the estimate is 20,
        // the distances are 10, 0 and 10, and b is subtracted.
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        return uchar(cur[i] - (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
    }
    default: return cur[i];
    }
}

// The rows of the plan as zlib compresses them: noise, with runs so that filters matter.
QByteArray pngRows(const PngPlan &plan)
{
    const int channels = pngChannels(plan.colourType);
    // Rows end on a whole byte. Three 1-bit pixels take (3 + 7) / 8 = 1 byte, seven RGB pixels
    // take 21. With the filter byte in front, the RGB rows used for most spoilt files are 22 bytes
    // long.
    const int rowBytes = (plan.width * channels * plan.depth + 7) / 8;
    // Filters work on whole bytes, so for samples smaller than a byte the distance to the left
    // neighbour is 1, not 0.
    const int bpp = std::max(1, channels * plan.depth / 8);
    quint32 state = 2463534242u;
    QByteArray raw(rowBytes, '\0'), prev(rowBytes, '\0'), stream;
    for (int y = 0; y < plan.height; ++y) {
        for (int i = 0; i < rowBytes; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Every fifth byte is left as the row above had it, and since raw starts as zeros
            // those bytes stay zero down the picture. The rest is noise. The generator still steps
            // for the bytes that are kept, so the noise does not depend on this rule.
            raw[i] = char(i % 5 == 0 ? raw[i] : char(state >> 24));
        }
        // Samples are brought below paletteSize by a remainder, so the size must not be 0 here;
        // with pixelsPastPalette the divisor 256 leaves a byte as it is.
        if (plan.colourType == 3 && plan.depth == 8)
            for (int i = 0; i < rowBytes; ++i) // past the palette only where asked
                raw[i] = char(uchar(raw[i]) % (plan.pixelsPastPalette ? 256 : plan.paletteSize));
        if (plan.colourType == 3 && plan.depth < 8 && !plan.pixelsPastPalette) {
            const int perByte = 8 / plan.depth;
            for (int x = 0; x < plan.width; ++x) {
                // Pixels are packed from the high bits down. At 2 bits a pixel there are 4 in a
                // byte, and pixel 1 sits at shift 8 - 2 * (1 + 1) = 4, in bits 5 and 4.
                const int shift = 8 - plan.depth * (1 + x % perByte);
                uchar &byte = reinterpret_cast<uchar &>(raw[x / perByte]);
                const int index = (byte >> shift & ((1 << plan.depth) - 1)) % plan.paletteSize;
                // Puts the reduced index back in place of the old bits and leaves the byte's other
                // pixels alone. Bits past the last pixel of the row keep their noise, which a
                // reader has to leave out of the picture.
                byte = uchar((byte & ~(((1 << plan.depth) - 1) << shift)) | index << shift);
            }
        }
        // With filter 5, row y uses type y % 5, so five rows run through None, Sub, Up, Average
        // and Paeth.
        const int type = plan.filter == 5 ? y % 5 : plan.filter;
        stream += char(type);
        for (int i = 0; i < rowBytes; ++i)
            stream += char(pngFiltered(type, reinterpret_cast<const uchar *>(raw.constData()),
                                       reinterpret_cast<const uchar *>(prev.constData()), i, bpp));
        // The next row is filtered against this row's plain bytes, not against what went into the
        // stream.
        prev = raw;
    }
    return stream;
}

// compress2 takes the room in size and puts the length it used there, so the array is first made
// as large as compressBound allows and then cut down. The result has zlib's 2-byte header and its
// 4-byte Adler-32 at the end; tests that spoil the stream count on both.
QByteArray zlibCompressed(const QByteArray &data)
{
    uLongf size = compressBound(uLong(data.size()));
    QByteArray out(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef *>(out.data()), &size, reinterpret_cast<const Bytef *>(data.constData()),
              uLong(data.size()), 6);
    out.resize(qsizetype(size));
    return out;
}

// Sets the interlace flag without rearranging any rows, which is enough for a test of how the flag
// is treated. Compression and filter method stay 0. The chunk is 25 bytes long, 13 of body and 12
// around it, and the "interlaced" case replaces exactly that many.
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

// Three bytes a colour, spread so that neighbouring entries differ; the casts wrap large values.
// Entry 7 is 259 - 256 = 3, 255 - 77 = 178 and 38.
QByteArray pngPalette(const PngPlan &plan)
{
    QByteArray plte;
    for (int i = 0; i < plan.paletteSize; ++i)
    {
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
    if (plan.paletteSize)
        png += pngChunk("PLTE", pngPalette(plan));
    if (!plan.trns.isNull())
        png += pngChunk("tRNS", plan.trns);
    png += plan.extraChunks;
    // The part size is rounded up, so there are at most idatParts chunks. A stream of 100 bytes in
    // 7 parts gives six of 15 and one of 10; 10 bytes in 7 parts give five of 2. Asking for as
    // many parts as bytes gives one byte a chunk.
    const qsizetype part = (stream.size() + idatParts - 1) / idatParts;
    for (qsizetype at = 0; at < stream.size(); at += part)
        png += pngChunk("IDAT", stream.mid(at, part));
    return png + pngChunk("IEND", {});
}

// Big-endian, as PNG stores the samples in tRNS and bKGD, 16 bits each even when the picture has
// 8. The value 300 becomes 01 2c, which an 8-bit sample cannot equal.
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
    // The generator starts afresh at each call, so equal sizes give equal bytes and a shorter
    // array is the beginning of a longer one.
    QByteArray bytes(size, '\0');
    quint32 state = 2463534242u;
    for (char &byte : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = char(state >> 24);
    }
    return bytes;
}

// Writes the low size bytes of the value, lowest first. Negative numbers arrive as their two's
// complement, so a height of -3 is stored as fd ff ff ff, and a size of 2 drops the upper half.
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
    // Works on its own copy, so one clean file serves many cases and calls can be nested to change
    // two fields. The BMP cases use it at 10 for the pixel offset, 18 for the width, 22 for the
    // height, 30 for the compression and 34 for the image size.
    bytes.replace(at, 4, littleEndian(value));
    return bytes;
}

// The defaults describe a 24-bit picture with the 40-byte info header. alphaMask and colourSpace
// reach the file only with headers of 108 bytes or more, so setting them on a shorter one has no
// effect.
struct BmpPlan
{
    int infoBytes = 40;
    qint32 width = 5;
    qint32 height = 3; // negative: rows top down
    int bits = 24;
    quint32 compression = 0;
    quint32 alphaMask = 0;            // with the masks of the longer headers
    quint32 colourSpace = 0x73524742; // "sRGB"
    qint32 dotsPerMeterX = 2835, dotsPerMeterY = 3543;
    int gap = 0; // bytes between the headers and the pixels (a palette, if any)
};

// The info header, padded with zeros to its size.
QByteArray bmpInfo(const BmpPlan &plan, qsizetype imageBytes)
{
    // These eleven fields add up to 40 bytes, the whole of the shortest info header built here.
    // Width and height are signed in the format, and a negative height passes through unchanged.
    QByteArray info = littleEndian(plan.infoBytes) + littleEndian(plan.width) + littleEndian(plan.height)
                      + littleEndian(1, 2) + littleEndian(plan.bits, 2) + littleEndian(plan.compression)
                      + littleEndian(quint32(imageBytes)) + littleEndian(plan.dotsPerMeterX)
                      + littleEndian(plan.dotsPerMeterY) + littleEndian(0) + littleEndian(0);
    if (plan.infoBytes >= 108)
        info += littleEndian(0xff0000) + littleEndian(0xff00) + littleEndian(0xff) + littleEndian(plan.alphaMask)
                + littleEndian(plan.colourSpace);
    // The larger of both sizes is used, so this pads and does not cut. A 108-byte header has 60
    // bytes written by now and gets 48 zeros.
    info.resize(std::max<qsizetype>(info.size(), plan.infoBytes), '\0');
    return info;
}

// A whole file with noise for pixels: file header, info header, the gap, every row.
QByteArray makeBmp(const BmpPlan &plan)
{
    // BMP rows are padded to a multiple of 4 bytes. Five 24-bit pixels are 120 bits; (120 + 31) /
    // 32 is 4 units, hence 16 bytes, 15 of them pixels. The padding is noise as well, so a reader
    // that took it for pixels would show it.
    const qint64 rowBytes = (qint64(plan.width) * plan.bits + 31) / 32 * 4;
    const QByteArray pixels = noiseBytes(rowBytes * std::abs(plan.height));
    const QByteArray info = bmpInfo(plan, pixels.size());
    // The pixels start after the 14-byte file header, the info header and the gap: at 54 for a
    // 40-byte info header without a gap.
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
    // The header goes in as given and the real size is passed separately, so a case can state a
    // size, a maximum or a magic that does not fit the bytes that follow.
    return header + noiseBytes(qsizetype(width) * height * 3 * sampleBytes);
}

// ---------------------------------------------------------------------------------
// Joining deflate pieces

// A compressor of whole raw deflate streams: libdeflate at a level, or zlib at a level,
// memory level and strategy.
struct Deflater
{
    // Chooses the library. The memory level and strategy are read for zlib only, so the libdeflate
    // entries of the table set just the first two fields.
    bool zlib = false;
    int level = 0;
    int memLevel = 8;
    int strategy = Z_DEFAULT_STRATEGY;

    // The stream of data, with continuationRoom bytes to spare past it.
    QByteArray compress(const QByteArray &data) const
    {
        const auto *in = reinterpret_cast<const uchar *>(data.constData());
        return zlib ? zlibDeflate(in, size_t(data.size())) : libdeflateDeflate(in, size_t(data.size()));
    }

private:
    QByteArray libdeflateDeflate(const uchar *in, size_t size) const
    {
        libdeflate_compressor *compressor = libdeflate_alloc_compressor(level);
        // libdeflate's bound covers the worst case for this size, so a result of 0, which means
        // that the output did not fit, is treated as fatal and not as a test result.
        QByteArray out(qsizetype(libdeflate_deflate_compress_bound(compressor, size) + continuationRoom), '\0');
        const size_t n = libdeflate_deflate_compress(compressor, in, size, out.data(), size_t(out.size()));
        libdeflate_free_compressor(compressor);
        if (n == 0)
            qFatal("libdeflate made no stream");
        out.resize(qsizetype(n));
        return out;
    }

    QByteArray zlibDeflate(const uchar *in, size_t size) const
    {
        z_stream z{};
        // Negative window bits ask zlib for raw deflate data without header or trailer. The pieces
        // are joined under one header and one Adler-32, so a wrapper around each of them would
        // break the joined stream.
        if (deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy) != Z_OK)
            qFatal("zlib cannot start");
        QByteArray out(qsizetype(deflateBound(&z, uLong(size)) + continuationRoom), '\0');
        z.next_in = const_cast<uchar *>(in);
        z.avail_in = uInt(size);
        z.next_out = reinterpret_cast<uchar *>(out.data());
        z.avail_out = uInt(out.size());
        // All input and enough output are there, so a single call with Z_FINISH has to reach the
        // end of the stream. Any other status means that the piece is not whole.
        if (deflate(&z, Z_FINISH) != Z_STREAM_END)
            qFatal("zlib made no whole stream");
        out.resize(qsizetype(z.total_out));
        deflateEnd(&z);
        return out;
    }
};

enum class PieceKind { Noise, Runs, Text };

// Adds units until the size is reached and cuts off what is too much, since a run of up to 299
// bytes or a word seldom ends at the exact length. A size of 0 gives an empty piece. The same
// generator state must be passed to get the same piece.
QByteArray pieceOf(PieceKind kind, qsizetype size, QRandomGenerator &random)
{
    static const char *const words[] = {"the ", "picture ", "colour ", "of ", "a ", "row\n", "pixels, ", "XPM "};
    QByteArray piece;
    piece.reserve(size);
    while (piece.size() < size) {
        switch (kind) {
        case PieceKind::Noise: piece += char(random.bounded(256)); break;
        case PieceKind::Runs: piece += QByteArray(random.bounded(1, 300), char(random.bounded(4) * 60)); break;
        case PieceKind::Text: piece += words[random.bounded(8)]; break;
        }
    }
    piece.truncate(size);
    return piece;
}

// Inflates a zlib stream, which zlib checks against its header and Adler-32 trailer;
// nullopt, with why in message, unless it is one whole stream and nothing after it.
std::optional<QByteArray> inflated(const QByteArray &stream, qsizetype expected, QString &message)
{
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK)
        qFatal("zlib cannot start");
    // With the spare byte, a stream that holds more than expected does not stop exactly at the
    // expected size and pass for a right one: either the output is a byte longer or the status is
    // not Z_STREAM_END.
    QByteArray out(expected + 1, '\0'); // room for one byte too many
    z.next_in = reinterpret_cast<uchar *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<uchar *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    // Filled on success too, and before inflateEnd, while the stream's fields still describe the
    // result.
    message = QStringLiteral("inflate: %1 (%2), %3 bytes left").arg(status).arg(z.msg ? z.msg : "").arg(z.avail_in);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    out.resize(qsizetype(z.total_out));
    inflateEnd(&z);
    return whole ? std::optional(out) : std::nullopt;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and for a slot with a partner
// ending in _data it runs that one first and then the test once for each row it added. A new test
// needs its declaration here, with its data function under the matching name.
class TestCodecs : public QObject
{
    Q_OBJECT

private slots:
    void pngReadsBackExactly_data();
    void pngReadsBackExactly();
    void pngNoLargerThanQts_data();
    void pngNoLargerThanQts();
    void pngDrawingAsZlibsBest_data();
    void pngDrawingAsZlibsBest();
    void pngShortWrites_data();
    void pngShortWrites();
    void writersStop_data();
    void writersStop();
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
    void deflatePiecesJoin_data();
    void deflatePiecesJoin();
    void deflateInPiecesJoins();

    void xpmSameBytesAsQt_data();
    void xpmSameBytesAsQt();
    void xpmReadsBackExactly_data();
    void xpmReadsBackExactly();
    void xpmReadsAsQtDoes_data();
    void xpmReadsAsQtDoes();
    void xpmColourNamesAsQt();
    void xpmRefused_data();
    void xpmRefused();
    void xpmPixelLimit();
    void xpmShortWrites();
    void readersTakeWhatThePictureNeeds_data();
    void readersTakeWhatThePictureNeeds();
};

// The sizes reach the writer's different ways of working: rows too short for 16 bytes, pictures
// that fill several IDAT chunks, and two of about 9 MB of rows, such as 1000 rows of 3 * 3000 + 1
// = 9001 bytes, that are compressed in pieces.
void TestCodecs::pngReadsBackExactly_data()
{
    QTest::addColumn<QImage>("image");

    QTest::newRow("1 x 1") << testPattern({1, 1});
    QTest::newRow("2 x 1") << testPattern({2, 1});
    QTest::newRow("1 x 5") << testPattern({1, 5});
    QTest::newRow("odd width, 7 x 3") << testPattern({7, 3});
    QTest::newRow("pattern with alpha, dropped") << testPattern({8, 6}, true);
    QTest::newRow("noise, 5 x 4 (no whole 16 bytes a row)") << noisy({5, 4}, 40);
    QTest::newRow("noise, 61 x 47") << noisy({61, 47}, 20);
    QTest::newRow("photo-like, 333 x 250") << noisy({333, 250}, 6);
    QTest::newRow("photo-like, several IDAT chunks") << noisy({700, 300}, 30);
    QTest::newRow("drawing, 301 x 203") << drawing({301, 203});
    QTest::newRow("photo-like, sampled") << noisy({1000, 600}, 6);
    QTest::newRow("photo, sampled, several IDAT chunks") << photo({1000, 600});
    QTest::newRow("drawing, sampled") << drawing({1000, 600});
    QTest::newRow("drawing, compressed in pieces") << drawing({2000, 1500});
    QImage flatAndLarge(3000, 1000, QImage::Format_RGB32);
    flatAndLarge.fill(0xff204060);
    QTest::newRow("one colour, compressed in pieces") << flatAndLarge;
    QTest::newRow("indexed") << testPattern({9, 9}).convertToFormat(QImage::Format_Indexed8);
    QImage flat(1000, 3, QImage::Format_RGB32);
    flat.fill(0xff204060);
    QTest::newRow("one colour, 1000 x 3") << flat;
}

// Checks the result twice: through Qt's reader for the pixels, then chunk by chunk for the
// structure, where a mistake that Qt tolerates would still show.
void TestCodecs::pngReadsBackExactly()
{
    QFETCH(QImage, image);
    const QByteArray png = programPng(image);

    const QImage back = qtRead(png, "png").convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(back.size(), image.size());
    // The writer stores RGB, so the expected picture goes through RGB32, which drops the alpha,
    // before it is widened to the format compared.
    QCOMPARE(back, image.convertToFormat(QImage::Format_RGB32).convertToFormat(QImage::Format_ARGB32));

    // The file itself: RGB, 8 bits, not interlaced, IHDR pHYs IDAT... IEND, each chunk's
    // CRC right, and one zlib stream that inflates to one filter byte and 3 bytes a
    // pixel for every row.
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    const QList<Chunk> chunks = chunksOf(png);
    QStringList types;
    QByteArray stream;
    for (const Chunk &chunk : chunks) {
        QVERIFY2(chunk.crcOk, chunk.type.constData());
        // A run of chunks of one type is listed once, so the order check holds for any number of
        // IDAT chunks. IDAT chunks parted by another chunk would appear twice and fail it.
        if (types.isEmpty() || types.last() != chunk.type)
            types << chunk.type;
        if (chunk.type == "IDAT")
            stream += chunk.data;
    }
    QCOMPARE(types, QStringList({"IHDR", "pHYs", "IDAT", "IEND"}));
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(image.width()), header.data());
    qToBigEndian<quint32>(quint32(image.height()), header.data() + 4);
    header[8] = 8; // bits a sample
    header[9] = 2; // RGB; deflate, row filters, no interlace follow as zeros
    QCOMPARE(chunks.first().data.toHex(), header.toHex());
    // 0x0ec4 is 3780, the resolution programPng asks for, once for each axis, and the last byte 1
    // says that the unit is the metre.
    QCOMPARE(chunks[1].data, QByteArray::fromHex("00000ec400000ec401"));
    // One filter byte and three bytes a pixel for each row: a 7 x 3 picture has 3 * 22 = 66 bytes.
    const qsizetype rawSize = qsizetype(image.height()) * (3 * image.width() + 1);
    // qUncompress expects the unpacked size as four big-endian bytes before the zlib stream, which
    // PNG does not store, so it is put in front.
    QByteArray prefixed(4, '\0');
    qToBigEndian<quint32>(quint32(rawSize), prefixed.data());
    const QByteArray raw = qUncompress(prefixed + stream);
    QCOMPARE(raw.size(), rawSize);
    for (int y = 0; y < image.height(); ++y)
        QVERIFY(quint8(raw[y * (3 * image.width() + 1)]) <= 4);
}

// A drawing with text-like shapes: flat colours, thin strokes, small glyph-like marks.
QImage drawingWithMarks(QSize size)
{
    // Lays 12 rows of 30 marks over the plain drawing. The step of 3 modulo 4 makes neighbours in
    // a row differ: the first row goes line, rectangle, slanted line, ellipse, and then repeats.
    // Positions scale with the picture while the marks keep their size.
    QImage image = drawing(size);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::black, 1));
    for (int row = 0; row < 12; ++row)
        for (int mark = 0; mark < 30; ++mark) {
            const int x = 10 + mark * (size.width() - 20) / 30, y = 10 + row * (size.height() - 20) / 12;
            switch ((row * 7 + mark * 3) % 4) {
            case 0: painter.drawLine(x, y, x, y + 8); break;
            case 1: painter.drawEllipse(x, y, 5, 8); break;
            case 2: painter.drawLine(x, y + 8, x + 5, y); break;
            default: painter.drawRect(x, y + 3, 5, 5); break;
            }
        }
    return image;
}

// A photo as the editor gets it from a JPEG: smooth colours, noise and the JPEG's blocks.
QImage onceAJpeg(const QImage &image)
{
    return qtRead(qtWrite(image, "jpg"), "jpg").convertToFormat(QImage::Format_RGB32);
}

// The deflate data of the file's IDAT chunks and the rows it inflates to.
std::pair<QByteArray, QByteArray> pngStreamAndRows(const QByteArray &png, const QImage &image)
{
    // Does not look at the CRCs. If the stream does not inflate, the rows come back empty, which
    // pngDrawingAsZlibsBest catches by checking their size first.
    QByteArray stream;
    for (const Chunk &chunk : chunksOf(png))
        if (chunk.type == "IDAT")
            stream += chunk.data;
    QByteArray prefixed(4, '\0');
    qToBigEndian<quint32>(quint32(image.height() * (3 * image.width() + 1)), prefixed.data());
    return {stream, qUncompress(prefixed + stream)};
}

void TestCodecs::pngNoLargerThanQts_data()
{
    QTest::addColumn<QImage>("image");
    // Photos are compressed by libdeflate, drawings by zlib at its best; large ones in
    // faster ways, which may come out a little larger than zlib's best on some pictures;
    // bench/bench_codecs.cpp compares those.
    QTest::newRow("photo-like") << noisy({400, 300}, 6);
    QTest::newRow("photo-like, less noise") << noisy({300, 200}, 2);
    QTest::newRow("photo-like, larger") << noisy({600, 500}, 6);
    QTest::newRow("photo, once a JPEG") << onceAJpeg(photo({500, 450}));
    QTest::newRow("drawing") << drawing({400, 300});
    QTest::newRow("drawing with marks") << drawingWithMarks({500, 450});
    QTest::newRow("tiny") << testPattern({3, 2});
}

// The file is no larger than Qt's at its best compression (quality 0, zlib's level 9;
// what the editor wrote before), with the same resolution chunk.
void TestCodecs::pngNoLargerThanQts()
{
    QFETCH(QImage, image);
    QByteArray qt;
    QBuffer buffer(&qt);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(0);
    // Both files must carry a resolution for the sizes to be comparable, so a copy is given the
    // 3780 dots per metre that programPng passes to our writer.
    QImage plain = image;
    plain.setDotsPerMeterX(3780);
    plain.setDotsPerMeterY(3780);
    QVERIFY(writer.write(plain));
    const QByteArray ours = programPng(image);
    QVERIFY2(ours.size() <= qt.size(), qPrintable(QStringLiteral("%1 > %2").arg(ours.size()).arg(qt.size())));
}

// The last picture has 582 rows of 1801 bytes, 1,048,182 in all, just under 1 MiB (1,048,576). One
// more row would take it past that size.
void TestCodecs::pngDrawingAsZlibsBest_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("drawing") << drawing({400, 300});
    QTest::newRow("drawing with marks") << drawingWithMarks({500, 450});
    QTest::newRow("drawing with marks, 1 MiB of rows") << drawingWithMarks({600, 582});
}

// A small drawing's stream is no larger than zlib's best (level 9, either strategy) makes
// of the same filtered rows: drawings keep the full search.
void TestCodecs::pngDrawingAsZlibsBest()
{
    QFETCH(QImage, image);
    const auto [stream, rows] = pngStreamAndRows(programPng(image), image);
    QCOMPARE(rows.size(), qsizetype(image.height()) * (3 * image.width() + 1));
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
        z_stream z{};
        // The comparison stream gets zlib's header and trailer as well, because the IDAT data
        // counted against it contains them. It packs the rows as our writer filtered them, so the
        // test judges the deflate search and not the choice of filters.
        QCOMPARE(deflateInit2(&z, 9, Z_DEFLATED, 15, 8, strategy), Z_OK);
        QByteArray best(qsizetype(deflateBound(&z, uLong(rows.size()))), '\0');
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(rows.constData()));
        z.avail_in = uInt(rows.size());
        z.next_out = reinterpret_cast<Bytef *>(best.data());
        z.avail_out = uInt(best.size());
        QCOMPARE(deflate(&z, Z_FINISH), Z_STREAM_END);
        const qsizetype bestSize = qsizetype(z.total_out);
        deflateEnd(&z);
        QVERIFY2(stream.size() <= bestSize,
                 qPrintable(QStringLiteral("strategy %1: %2 > %3").arg(strategy).arg(stream.size()).arg(bestSize)));
    }
}

// The limits follow the layout of the file: 8 bytes of signature, 25 of IHDR up to 33, 21 of pHYs
// up to 54, then IDAT. So 20 ends inside IHDR, 33 just before pHYs, and 100 inside the first IDAT
// chunk. Heavy noise keeps the file larger than one chunk.
void TestCodecs::pngShortWrites_data()
{
    QTest::addColumn<qint64>("limit");
    const qint64 whole = programPng(noisy({1000, 400}, 100)).size();
    QVERIFY(whole > (1 << 18) + 100); // two IDAT chunks
    QTest::newRow("nothing") << qint64(0);
    QTest::newRow("signature only") << qint64(8);
    QTest::newRow("inside IHDR") << qint64(20);
    QTest::newRow("before pHYs") << qint64(33);
    QTest::newRow("inside the first IDAT") << qint64(100);
    QTest::newRow("inside the second IDAT") << qint64((1 << 18) + 100);
    QTest::newRow("all but the last byte") << whole - 1;
    // The counter-check: a device with room for exactly the whole file must do, so the failures at
    // smaller limits come from the bytes refused and not from the device itself.
    FullDevice enough(whole);
    QVERIFY(writePng(noisy({1000, 400}, 100), enough, 3780));
}

// A device that takes fewer bytes than written fails the write, with the format's
// message when it goes through writeEncoding.
void TestCodecs::pngShortWrites()
{
    QFETCH(qint64, limit);
    const QImage image = noisy({1000, 400}, 100);
    FullDevice full(limit);
    QVERIFY(!writePng(image, full, 3780));

    // A full device stays full, so the second path needs a new one with the same limit. This path
    // also turns the failure into the message shown to the user.
    FullDevice again(limit);
    QString error;
    QVERIFY(!writeEncoding(prepareEncoding(image, *findFormat("png"), "png"), again, &error));
    QCOMPARE(error, "Unable to encode the image as PNG: Device error");
}

void TestCodecs::writersStop_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QImage>("image");
    QTest::addColumn<bool>("stopAtFirstWrite");
    QTest::addColumn<qint64>("mostAfterStop");
    const QList<std::tuple<const char *, QString, QImage>> pictures = {
        {"png drawing", "png", drawing({2000, 1500})},
        {"png photo-like", "png", noisy({1000, 600}, 6)},
        {"xpm", "xpm", noisy({1000, 600}, 6)},
    };
    // Each picture gets two rows, one with the flag raised before the writer starts and one with
    // it raised by the first write. The 46 bytes granted to PNG in the second are the rest of its
    // header: 25 for IHDR and 21 for pHYs.
    for (const auto &[name, ext, image] : pictures) {
        QTest::addRow("%s, stopped before", name) << ext << image << false << qint64(0);
        // PNG's header chunks follow its signature unasked; XPM's first write is 1 MiB.
        QTest::addRow("%s, stopped at the first write", name) << ext << image << true << qint64(ext == "png" ? 46 : 0);
    }
}

// A writer told to stop ends with failure and writes no more than the header it was
// writing: the pixels' part is where it looks at stop.
void TestCodecs::writersStop()
{
    QFETCH(QString, ext);
    QFETCH(QImage, image);
    QFETCH(bool, stopAtFirstWrite);
    QFETCH(qint64, mostAfterStop);
    const Encoding encoding = prepareEncoding(image, *findFormat(ext), ext);
    // Makes sure there is enough left to write after the stop, or the test would prove nothing.
    // The bool multiplies: a PNG must be over 1000 bytes, while an XPM must be over 1 MiB and 1000
    // bytes, because its first write alone is 1 MiB.
    QVERIFY(encodeImage(image, *findFormat(ext), ext).size() > 1000 + (qint64(1) << 20) * (ext == "xpm"));
    StopFlag stop = !stopAtFirstWrite;
    // With a threshold of 0, the first write that holds any bytes raises the flag. When the flag
    // is up from the start, all that the writer still sends is counted.
    StoppingDevice device(stop, 0);
    QVERIFY(!writeEncoding(encoding, device, nullptr, stop));
    QVERIFY2(device.takenAfterStop() <= mostAfterStop, qPrintable(QString::number(device.takenAfterStop())));
}

namespace {

// Format, size and colour table come first, so that a failure names the simplest difference.
// Resolution and texts are compared one by one because QImage's == leaves them out. A failed
// QCOMPARE returns from this helper only: the test is marked as failed, but its caller goes on.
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

// Gives palette pictures a palette to match: all 2, 4 or 16 colours at 1, 2 and 4 bits, but 200 at
// 8 bits, so that there are sample values past the end of the palette for the cases that want
// them.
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
    // Qt goes first because its picture is the standard for all that follows, including the rows
    // compared while our reader is still at work. A file that Qt refuses does not belong in these
    // tables.
    const QtRead qt = qtReadWithLimit(bytes, format);
    QVERIFY(qt.read);
    QImage ours;
    // Rows told done are told in order, and hold their final pixels by then.
    int told = 0;
    bool toldInOrder = true, toldFinal = true;
    // Called from inside the reader, so it looks at ours while the picture is still being filled.
    // That works only if the reader has set up the image it was given before the first telling.
    const RowsDone checkTold = [&](int rows) {
        // The counts must rise strictly and stay within the height. Once one of them breaks this
        // the flag stays false, and the pixel comparison below is skipped, since the range of rows
        // may make no sense then.
        toldInOrder = toldInOrder && rows > told && rows <= qt.image.height();
        // Only the rows added since the last telling: after 256 and then 512 told, rows 256 to 511
        // are compared.
        const QRect toldNow(0, told, qt.image.width(), rows - told);
        // Compared as images, which leave out the bits past a row's last pixel; the
        // colours of a palette and the colour space come with the last row.
        QImage toldRows = ours.copy(toldNow);
        // The formats up to Indexed8 are the ones with a colour table. Without Qt's table the rows
        // would compare as different although their indexes agree.
        if (toldRows.format() <= QImage::Format_Indexed8)
            toldRows.setColorTable(qt.image.colorTable());
        toldRows.setColorSpace(qt.image.colorSpace());
        toldFinal = toldFinal && (!toldInOrder || toldRows == qt.image.copy(toldNow));
        told = rows;
    };
    QVERIFY(fast(bytes, defaultPixelLimit, &ours, checkTold));
    compareWithQt(ours, qt.image);
    QVERIFY(toldInOrder);
    QVERIFY(toldFinal);
    // The last telling has to cover the picture to its end. A reader that told nothing fails here,
    // because told is still 0.
    QCOMPARE(told, qt.image.height());
    QImage preallocated(qt.image.size(), qt.image.format());
    // Filled with a value of its own first, so that pixels the reader leaves unwritten show up as
    // differences from Qt's.
    preallocated.fill(0x5a);
    const uchar *buffer = preallocated.constBits();
    QVERIFY(fast(bytes, defaultPixelLimit, &preallocated, {}));
    // The same address before and after shows that the reader wrote into the image it was handed.
    // constBits is used because it does not detach the image, which would change the address by
    // itself.
    QCOMPARE(preallocated.constBits(), buffer);
    compareWithQt(preallocated, qt.image);
    // One pixel wider than needed: the reader must notice that the image does not fit and replace
    // it, not write rows into a buffer of another layout.
    QImage otherSize(qt.image.width() + 1, qt.image.height(), qt.image.format());
    QVERIFY(fast(bytes, defaultPixelLimit, &otherSize, {}));
    compareWithQt(otherSize, qt.image);

    PixelReader reader(*findFormat(QString::fromLatin1(format)), bytes);
    QImage decoded;
    QVERIFY(reader.read(&decoded));
    compareWithQt(decoded, qt.image);
}

// Our reader leaves the file to Qt; the program's reader then gives Qt's outcome, and
// Qt's pixels where Qt's reader writes every one it keeps.
void leftToQt(CleanFileReader fast, const char *format, const QByteArray &bytes, bool pixelsDefined)
{
    // Three steps: the fast reader must return false, then Qt gives its verdict, and PixelReader
    // must come to the same one. Set pixelsDefined to false for files that Qt reads while leaving
    // part of the picture unwritten, where comparing pixels would compare chance values.
    QImage ours;
    QVERIFY(!fast(bytes, defaultPixelLimit, &ours, {}));
    const QtRead qt = qtReadWithLimit(bytes, format);
    PixelReader reader(*findFormat(QString::fromLatin1(format)), bytes);
    QImage decoded;
    QCOMPARE(reader.read(&decoded), qt.read);
    if (qt.read && pixelsDefined)
        compareWithQt(decoded, qt.image);
}

} // namespace

void TestCodecs::readersWriteOnlyToldRows_data()
{
    QTest::addColumn<QByteArray>("format");
    for (const char *format : {"png", "bmp", "ppm", "jpeg", "tif"})
        QTest::newRow(format) << QByteArray(format);
}

// The helper moves memory past the rows told done to where the reader writes next: a
// reader leaves that memory untouched at every telling, and still ends with Qt's picture.
void TestCodecs::readersWriteOnlyToldRows()
{
    QFETCH(QByteArray, format);
    const ImageKind kind = findFormat(QString::fromLatin1(format))->kind;
    // The files come from Qt's writers, so that one loop serves the five formats. The picture has
    // to be tall enough for several tellings, which the check of tellings below holds to.
    const QByteArray bytes = qtWrite(testPattern({512, 600}), format); // told 4 times
    const QtRead qt = qtReadWithLimit(bytes, format);
    QVERIFY(qt.read);
    constexpr uchar mark = 0xa5;
    QImage marked(qt.image.size(), qt.image.format());
    // Every byte of the buffer gets the mark, row padding included, because the check reads the
    // rest of the buffer byte by byte.
    std::memset(marked.bits(), mark, size_t(marked.sizeInBytes()));
    const uchar *buffer = marked.constBits();
    int tellings = 0;
    bool untouched = true;
    QVERIFY(cleanFileReaderFor(kind)(bytes, defaultPixelLimit, &marked, [&](int rows) {
        ++tellings;
        // The first byte after the rows told done. At the last telling this is the end of the
        // buffer, the range is empty and the check passes by itself.
        const uchar *past = buffer + qsizetype(rows) * marked.bytesPerLine();
        untouched = untouched && std::all_of(past, buffer + marked.sizeInBytes(), [](uchar b) { return b == mark; });
    }));
    QCOMPARE(marked.constBits(), buffer);
    // A reader that told the rows once, at the end, would have been checked on an empty range
    // only, so at least one earlier telling is required.
    QVERIFY(tellings > 1);
    QVERIFY(untouched);
    compareWithQt(marked, qt.image);
}

// The loops pair 8 kinds of picture with 4 widths and 6 filter settings, 192 files. Width 1 has no
// left neighbour at all, and at less than 8 bits a pixel the odd widths end inside a byte. The
// cases after them add one chunk or palette feature at a time.
void TestCodecs::pngReadsAsQtDoes_data()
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
    // Literals with zero bytes are given their length, or the array would end at the first zero.
    // Only 4 of the 200 colours get an alpha value here; PNG makes the rest opaque.
    p.trns = QByteArray("\x00\x80\xff\x10", 4);
    QTest::newRow("palette 8 bits, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 4, 7, 5);
    p.paletteSize = 5;
    p.trns = QByteArray("\x00\x80", 2);
    QTest::newRow("palette 4 bits of 5 colours, tRNS") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 1, 7, 5);
    // With one colour the remainder by 1 turns every sample into 0, so no pixel points past the
    // palette although a bit could.
    p.paletteSize = 1;
    QTest::newRow("palette 1 bit of 1 colour") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 8, 21, 5);
    p.paletteSize = 10;
    p.pixelsPastPalette = true;
    QTest::newRow("palette 8 bits, pixels past it") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(3, 2, 21, 5);
    p.paletteSize = 3;
    p.pixelsPastPalette = true;
    QTest::newRow("palette 2 bits, pixels past it") << makePng(p, zlibCompressed(pngRows(p)));
    p = plan(2, 8, 33, 5);
    p.height = 30;
    QTest::newRow("RGB, several IDAT chunks") << makePng(p, zlibCompressed(pngRows(p)), 7);
    // The two resolutions differ, 0x0b13 = 2835 across and 0x0ec4 = 3780 down, so a reader that
    // swaps the axes is caught. The case below repeats them with unit 0, which means that only
    // their ratio is known.
    p.extraChunks = pngChunk("pHYs", QByteArray("\x00\x00\x0b\x13\x00\x00\x0e\xc4\x01", 9))
                    + pngChunk("prVt", "private");
    QTest::newRow("RGB, pHYs and a private chunk") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = pngChunk("pHYs", QByteArray("\x00\x00\x0b\x13\x00\x00\x0e\xc4\x00", 9));
    QTest::newRow("RGB, pHYs without unit") << makePng(p, zlibCompressed(pngRows(p)));
    const QByteArray time = pngChunk("tIME", QByteArray("\x07\xea\x0c\x11\x03\x03\x33", 7));
    p.extraChunks = pngChunk("bKGD", QByteArray("\0\xff\0\x80\0\x01", 6)) + time;
    QTest::newRow("RGB, bKGD and tIME") << makePng(p, zlibCompressed(pngRows(p)));
    const QByteArray rgb = makePng(plan(2, 8, 7, 5), zlibCompressed(pngRows(plan(2, 8, 7, 5))));
    // indexOf finds the chunk's type, and its length field starts 4 bytes before that, so taking 4
    // off cuts exactly in front of IEND. The new chunk and a fresh IEND follow.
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
    // Gamma and primaries are stored times 100000. 0xb18f above is 45455, or 0.45455; here 0x7a26
    // = 31270 and 0x8084 = 32900 give the white point 0.3127, 0.3290, and red, green and blue
    // follow as pairs in the same way.
    const QByteArray primaries = pngChunk("cHRM", QByteArray("\0\0\x7a\x26\0\0\x80\x84\0\0\xfa\0\0\0\x80\xe8"
                                                             "\0\0\x75\x30\0\0\xea\x60\0\0\x3a\x98\0\0\x17\x70", 32));
    // The literal is split after the zero byte. Written in one piece, \0 and the digit after it
    // would be read together as a single octal escape.
    const QByteArray created = pngChunk("tEXt", QByteArray("date:create\0" "2026-12-17T05:22:01+00:00", 37));
    p = plan(2, 8, 7, 5);
    p.extraChunks = gamma;
    QTest::newRow("RGB, gAMA") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = primaries + pngChunk("gAMA", QByteArray("\0\x01\x86\xa0", 4)); // linear
    QTest::newRow("RGB, cHRM of sRGB then linear gAMA") << makePng(p, zlibCompressed(pngRows(p)));
    p.extraChunks = primaries;
    QTest::newRow("RGB, cHRM without gAMA") << makePng(p, zlibCompressed(pngRows(p)));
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
void TestCodecs::pngReadsAsQtDoes()
{
    QFETCH(QByteArray, png);
    readsAsQt(readCleanPng, "png", png);
}

// Each case changes one thing in a clean file of 5 RGB rows of 22 bytes, filter byte included. Our
// reader may take the file or leave it; what counts is that the outcome is Qt's, so a case need
// not say which one it expects.
void TestCodecs::pngSpoiltAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("png");

    PngPlan p = plan(2, 8, 7, 5);
    const QByteArray rows = pngRows(p);
    const QByteArray stream = zlibCompressed(rows);
    const QByteArray clean = makePng(p, stream);
    // Points at the letters IDAT. The chunk itself starts 4 bytes earlier, its data 4 bytes later,
    // and its CRC follows at idat + 4 + stream.size(). iend, in contrast, already points at the
    // start of its chunk. The cuts and insertions below count from these two.
    const qsizetype idat = clean.indexOf("IDAT");
    const qsizetype iend = clean.indexOf("IEND") - 4;

    QByteArray spoilt = clean;
    spoilt[idat + 4 + stream.size()] = char(spoilt[idat + 4 + stream.size()] ^ 1);
    QTest::newRow("IDAT CRC wrong") << spoilt;
    spoilt = clean;
    spoilt[idat + 4 + 3] = char(spoilt[idat + 4 + 3] ^ 0x40);
    QTest::newRow("IDAT data wrong, CRC wrong") << spoilt;
    QTest::newRow("cut inside IDAT") << clean.left(idat + 4 + stream.size() / 2);
    QTest::newRow("cut before IEND") << clean.left(iend);
    QTest::newRow("IEND without its CRC") << clean.left(clean.size() - 4);
    QTest::newRow("IEND CRC cut short") << clean.left(clean.size() - 2);
    QTest::newRow("bytes after IEND") << clean + "more";
    QByteArray badAdler = stream;
    badAdler[badAdler.size() - 1] = char(badAdler[badAdler.size() - 1] ^ 1);
    QTest::newRow("Adler-32 wrong") << makePng(p, badAdler);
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
        // Fills the low bits so that the two header bytes, read as one big-endian number, divide
        // by 31. For 0x78 without a dictionary, 0x7880 leaves 3, so 28 is added and the byte is
        // 0x9c. A checkOff of 1 then makes the check wrong. The sum stays below the dictionary
        // bit.
        flg = uchar(flg + (31 - (cmf * 256 + flg) % 31) % 31 + checkOff);
        return QByteArray(1, char(cmf)) + char(flg) + (dictionary ? QByteArray(4, '\1') : QByteArray()) + stream.mid(2);
    };
    QTest::newRow("zlib header right") << makePng(p, withHeader(0x78, false, 0));
    // The high half of the first byte is the window's size as a power of two, less 8: 7 stands for
    // 32 KiB and 8 for 64 KiB. The low half is the method, with 8 for deflate.
    QTest::newRow("zlib window of 64 KiB") << makePng(p, withHeader(0x88, false, 0));
    QTest::newRow("zlib method 7") << makePng(p, withHeader(0x77, false, 0));
    QTest::newRow("zlib check bits wrong") << makePng(p, withHeader(0x78, false, 1));
    QTest::newRow("zlib preset dictionary") << makePng(p, withHeader(0x78, true, 0));
    QTest::newRow("zlib header split over two IDAT")
        << clean.left(idat - 4) + pngChunk("IDAT", stream.left(1)) + pngChunk("IDAT", stream.mid(1))
               + pngChunk("IEND", {});
    QByteArray badFilter = rows;
    // Byte 22 is the filter byte of the second row, the first one that follows a row already read.
    // The types end at 4.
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
    // A capital first letter marks a chunk as critical, which a reader that does not know it may
    // not skip. The private chunk prVt used elsewhere starts with a small letter and may be
    // skipped.
    QTest::newRow("unknown critical chunk") << clean.left(idat - 4) + pngChunk("CRIT", "x") + clean.mid(idat - 4);
    QTest::newRow("chunk type not letters") << clean.left(idat - 4) + pngChunk("pr1t", "x") + clean.mid(idat - 4);
    QTest::newRow("pHYs after IDAT")
        << clean.left(iend) + pngChunk("pHYs", QByteArray("\0\0\x0b\x13\0\0\x0e\xc4\x01", 9)) + pngChunk("IEND", {});
    QTest::newRow("sRGB") << clean.left(idat - 4) + pngChunk("sRGB", QByteArray(1, '\0')) + clean.mid(idat - 4);
    // These two put chunks into the clean file, right in front of IDAT or between the image data
    // and IEND. The order of chunks matters in PNG, so several kinds are tried in both places.
    const auto before = [&](const QByteArray &chunks) { return clean.left(idat - 4) + chunks + clean.mid(idat - 4); };
    const auto after = [&](const QByteArray &chunks) { return clean.left(iend) + chunks + pngChunk("IEND", {}); };
    const QByteArray gamma = pngChunk("gAMA", QByteArray("\0\0\xb1\x8f", 4));
    QTest::newRow("gAMA twice") << before(gamma + pngChunk("gAMA", QByteArray("\0\x01\x86\xa0", 4)));
    QTest::newRow("gAMA 0") << before(pngChunk("gAMA", QByteArray(4, '\0')));
    // 0x2540be41 is 625,000,001, one more than the largest gamma value libpng takes.
    QTest::newRow("gAMA past libpng's range") << before(pngChunk("gAMA", QByteArray("\x25\x40\xbe\x41", 4)));
    QTest::newRow("gAMA short") << before(pngChunk("gAMA", QByteArray(3, '\1')));
    QTest::newRow("gAMA after IDAT") << after(gamma);
    QByteArray otherPrimaries(32, '\0');
    // Eight values from 10000 to 45000, that is 0.10 to 0.45 in steps of 0.05: well formed, but
    // not the primaries of sRGB.
    for (int i = 0; i < 8; ++i)
        qToBigEndian<quint32>(quint32(10000 + 5000 * i), otherPrimaries.data() + 4 * i);
    QTest::newRow("cHRM of other primaries") << before(gamma + pngChunk("cHRM", otherPrimaries));
    QTest::newRow("cHRM after IDAT") << after(pngChunk("cHRM", otherPrimaries));
    PngPlan paletteFirst = plan(3, 8, 7, 5);
    paletteFirst.extraChunks = gamma;
    QTest::newRow("gAMA after PLTE") << makePng(paletteFirst, zlibCompressed(pngRows(paletteFirst)));
    // Each text breaks a rule for keywords or text: an empty keyword, a space at its start, at its
    // end or doubled, a line feed, 80 letters where 79 are allowed, a zero byte in the text, and
    // no zero byte after the keyword. Percent-encoding keeps the row names printable.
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
    QTest::newRow("bKGD past 8 bits")
        << clean.left(idat - 4) + pngChunk("bKGD", QByteArray("\1\1\0\2\0\3", 6)) + clean.mid(idat - 4);
    QTest::newRow("bKGD of a grey picture's length")
        << clean.left(idat - 4) + pngChunk("bKGD", QByteArray("\0\1", 2)) + clean.mid(idat - 4);
    // Takes the clean file from the start of IDAT up to the start of IEND, which is iend - idat +
    // 4 bytes, so that one tIME goes in front of the image data and one after it.
    QTest::newRow("tIME twice") << clean.left(idat - 4) + time + clean.mid(idat - 4, iend - idat + 4) + time
                                       + pngChunk("IEND", {});
    QTest::newRow("tIME short") << clean.left(idat - 4) + pngChunk("tIME", QByteArray(6, '\1')) + clean.mid(idat - 4);
    QByteArray interlaced = clean;
    interlaced.replace(8, 25, pngIhdr(p, 1));
    QTest::newRow("interlaced") << interlaced;
    // Rows of no pixels still have their filter bytes, so five rows make a stream of 5 zeros and
    // the width is the one thing wrong.
    QTest::newRow("width 0") << makePng(plan(2, 8, 0, 0), zlibCompressed(QByteArray(5, '\0')));

    PngPlan wide = plan(2, 16, 3, 5);
    QTest::newRow("RGB 16 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(0, 4, 7, 5);
    QTest::newRow("grey 4 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(0, 8, 7, 5);
    wide.trns = twoBytes(300);
    QTest::newRow("grey, tRNS past 8 bits") << makePng(wide, zlibCompressed(pngRows(wide)));
    wide = plan(6, 8, 7, 5);
    wide.trns = twoBytes(0);
    QTest::newRow("RGBA, tRNS") << makePng(wide, zlibCompressed(pngRows(wide)));

    // The rows are made once, while the palette still has its 4 colours, and used again for the
    // spoilt palettes below. Making them anew with a palette size of 0 would divide by zero in
    // pngRows.
    PngPlan palette = plan(3, 2, 7, 5);
    const QByteArray paletteRows = pngRows(palette);
    palette.paletteSize = 5;
    QTest::newRow("palette past the bit depth") << makePng(palette, zlibCompressed(paletteRows));
    palette.paletteSize = 4;
    palette.trns = QByteArray(5, '\x10');
    QTest::newRow("tRNS longer than the palette") << makePng(palette, zlibCompressed(paletteRows));
    palette.trns = QByteArray("");
    QTest::newRow("tRNS empty") << makePng(palette, zlibCompressed(paletteRows));
    palette.trns = {};
    palette.paletteSize = 0;
    QTest::newRow("no PLTE") << makePng(palette, zlibCompressed(paletteRows));
    palette.paletteSize = 4;
    palette.extraChunks = pngChunk("bKGD", QByteArray(1, '\4'));
    QTest::newRow("bKGD past the palette") << makePng(palette, zlibCompressed(paletteRows));

    // Only the streams that zlib refuses belong here. pngDeflateCodesAsZlib covers the whole list,
    // including the ones it takes.
    for (const OddPng &odd : oddDeflatePngs())
        if (!odd.zlibTakes)
            QTest::addRow("deflate %s", odd.name) << odd.png;
}

// Whatever our reader takes from a spoilt or uncovered file it reads as Qt does, and
// the program's reader gives Qt's outcome: read or refused, and the same pixels.
void TestCodecs::pngSpoiltAsQtDoes()
{
    QFETCH(QByteArray, png);
    const QtRead qt = qtReadWithLimit(png, "png");

    QImage ours;
    // Both answers are allowed, but taking the file is a claim that Qt reads it too and to the
    // same picture. If the reader returns false, ours is not looked at.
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
    // Reached only when Qt refused the file. decodeImage has to throw then, and with the message a
    // user sees, not one from a library. QFAIL reports the case where it returned instead.
    try {
        decodeImage(*findFormat(QStringLiteral("png")), png);
        QFAIL("read");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

void TestCodecs::pngDeflateCodesAsZlib_data()
{
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<bool>("zlibTakes");
    for (const OddPng &odd : oddDeflatePngs())
        QTest::newRow(odd.name) << odd.png << odd.zlibTakes;
}

// A Huffman code zlib refuses (incomplete, but for its one exception) makes our reader
// give the file up, as Qt's refuses it; the exception is read.
void TestCodecs::pngDeflateCodesAsZlib()
{
    QFETCH(QByteArray, png);
    QFETCH(bool, zlibTakes);
    // Checks the table itself first: if Qt does not do what zlibTakes says, the row is wrong or
    // its zlib differs, and the comparison with our reader would mislead.
    QCOMPARE(qtReadWithLimit(png, "png").read, zlibTakes);
    QImage ours;
    QCOMPARE(readCleanPng(png, defaultPixelLimit, &ours), zlibTakes);
    if (zlibTakes)
        readsAsQt(readCleanPng, "png", png);
}

// Header sizes, bit depths, widths and both row orders make 84 files. At 24 bits, rows of 1, 2 and
// 3 pixels have 3, 6 and 9 bytes and need 1, 2 and 3 bytes of padding, so each possible amount
// occurs.
void TestCodecs::bmpReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("bmp");
    for (int infoBytes : {40, 108, 124})
        for (int bits : {24, 32})
            for (int width : {1, 2, 3, 5, 6, 17, 33})
                for (int height : {3, -3})
                    QTest::addRow("%d-byte header, %d bits, %d wide, %s", infoBytes, bits, width,
                                  height > 0 ? "bottom up" : "top down")
                        << makeBmp(bmpPlan(infoBytes, bits, width, height));

    // One plan is changed from case to case, so a field stays set until plan is assigned anew: the
    // second case is a 124-byte header with the alpha mask of the first.
    BmpPlan plan = bmpPlan(108, 32, 7, 3);
    plan.alphaMask = 0xff000000u;
    QTest::newRow("108-byte header, 32 bits, alpha in the top byte") << makeBmp(plan);
    plan.infoBytes = 124;
    plan.height = -3;
    QTest::newRow("124-byte header, 32 bits, alpha in the top byte, top down") << makeBmp(plan);
    plan.alphaMask = 0xff;
    QTest::newRow("124-byte header, 32 bits, alpha mask of another byte") << makeBmp(plan);
    plan = bmpPlan(124, 24, 7, 3);
    plan.colourSpace = 0x57696E20; // "Win "
    QTest::newRow("Windows colour space") << makeBmp(plan);
    plan = bmpPlan(40, 24, 7, 3);
    plan.dotsPerMeterX = plan.dotsPerMeterY = 0;
    QTest::newRow("no resolution") << makeBmp(plan);
    plan.dotsPerMeterX = -1;
    plan.dotsPerMeterY = 7;
    QTest::newRow("negative resolution") << makeBmp(plan);
    plan = bmpPlan(40, 24, 7, 3);
    plan.gap = 9;
    QTest::newRow("gap before the pixels") << makeBmp(plan);
    QTest::newRow("bytes after the pixels") << makeBmp(bmpPlan(40, 24, 7, 3)) + "tail";
    // The field at 34 is the size of the pixel data, 20 bytes into the info header, which starts
    // at 14. Zero is a usual value for uncompressed files, where the size follows from the width,
    // height and depth.
    QTest::newRow("image size field 0") << patched(makeBmp(bmpPlan(40, 24, 7, 3)), 34, 0);
}

void TestCodecs::bmpReadsAsQtDoes()
{
    QFETCH(QByteArray, bmp);
    readsAsQt(readCleanBmp, "bmp", bmp);
}

void TestCodecs::bmpLeftToQt_data()
{
    QTest::addColumn<QByteArray>("bmp");
    QTest::addColumn<bool>("pixelsDefined");

    QTest::newRow("64-byte header") << makeBmp(bmpPlan(64, 24, 5, 3)) << true;
    // The older header is built by hand, as bmpInfo does not make one of 12 bytes: its width and
    // height have 16 bits each. The pixels start at 14 + 12 = 26, and three rows of 16 bytes make
    // 48.
    QTest::newRow("OS/2 header") << "BM" + littleEndian(26 + 48) + littleEndian(0) + littleEndian(26)
                                        + littleEndian(12) + littleEndian(5, 2) + littleEndian(3, 2)
                                        + littleEndian(1, 2) + littleEndian(24, 2) + noiseBytes(48)
                                 << true;
    QTest::newRow("16 bits") << makeBmp(bmpPlan(40, 16, 5, 3)) << true;
    BmpPlan plan = bmpPlan(40, 8, 5, 3);
    // 256 palette entries of 4 bytes. The gap lies where the palette belongs, so its filler bytes
    // serve as the colours.
    plan.gap = 1024;
    QTest::newRow("8 bits, palette") << makeBmp(plan) << true;
    plan = bmpPlan(108, 32, 5, 3);
    plan.compression = 3;
    QTest::newRow("bit fields") << makeBmp(plan) << true;
    plan = bmpPlan(124, 24, 5, 3);
    plan.colourSpace = 0x4D424544; // "MBED"
    QTest::newRow("embedded profile") << makeBmp(plan) << true;
    plan.colourSpace = 0x4C494E4B; // "LINK"
    QTest::newRow("linked profile") << makeBmp(plan) << true;

    const QByteArray clean = makeBmp(bmpPlan(40, 24, 5, 3)); // rows of 16 bytes, 15 of them pixels
    QTest::newRow("not BM") << "BA" + clean.mid(2) << true;
    // The four bytes at 26 hold two fields, the planes and the bits a pixel. The second is written
    // again as 24 in the upper half, so that just the planes are wrong.
    QTest::newRow("2 planes") << patched(clean, 26, 2 | 24 << 16) << true;
    QTest::newRow("RLE at 24 bits") << patched(clean, 30, 1) << true;
    QTest::newRow("width 0") << patched(clean, 18, 0) << true;
    QTest::newRow("negative width") << patched(clean, 18, quint32(-5)) << true;
    QTest::newRow("height 0") << patched(clean, 22, 0) << true;
    QTest::newRow("height the least int") << patched(clean, 22, 0x80000000u) << true;
    // 16385 x 16384 pixels at 4 bytes are 1,073,807,360 bytes, a little over 1 GiB. The file
    // itself stays tiny, so the size has to be judged from the header.
    QTest::newRow("more pixels than Qt takes") << patched(patched(clean, 18, 16385), 22, 16384) << true;
    QTest::newRow("cut inside the info header") << clean.left(40) << true;
    QTest::newRow("pixels said to start inside the header") << patched(clean, 10, 20) << true;
    QTest::newRow("offset 0") << patched(clean, 10, 0) << true;
    // 0x36 is 54, the right offset, with the top bit set on top of it. Read as a signed number the
    // field is negative.
    QTest::newRow("offset past 2 GiB") << patched(clean, 10, 0x80000036u) << true;
    // From here on the file ends before its pixels do, or its offset lies past its end. The
    // picture that Qt then gives has pixels not read from the file, so only the verdicts are
    // compared.
    QTest::newRow("offset past the end") << patched(clean, 10, quint32(clean.size() + 1)) << false;
    QTest::newRow("last row's padding missing") << clean.chopped(1) << false;
    QTest::newRow("a row missing") << clean.chopped(16) << false;
    QTest::newRow("no pixels") << clean.left(54) << false;
    QTest::newRow("huge declared size") << patched(patched(clean, 18, 3000), 22, 3000) << false;
}

void TestCodecs::bmpLeftToQt()
{
    QFETCH(QByteArray, bmp);
    QFETCH(bool, pixelsDefined);
    leftToQt(readCleanBmp, "bmp", bmp, pixelsDefined);
}

void TestCodecs::ppmReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("ppm");
    // Widths near multiples of 4 and 16 make rows of 3 to 99 bytes, in case pixels are converted
    // several at a time and the rest of a row needs other code. PPM rows have no padding.
    for (int width : {1, 2, 3, 4, 5, 6, 7, 17, 33})
        QTest::addRow("%d wide", width) << makePpm("P6\n" + QByteArray::number(width) + " 3\n255\n", width, 3);
    QTest::newRow("comments on lines of their own")
        << makePpm("P6\n# made by hand\n7 3\n# samples of a byte\n255\n", 7, 3);
    // In this case and the next a comment starts straight after a number without a space between
    // them, so the # has to end the number as well as start the comment.
    QTest::newRow("comment ending a number") << makePpm("P6 7# the width\n3 255\n", 7, 3);
    QTest::newRow("comment after the maximum") << makePpm("P6 7 3 255# the pixels follow\n", 7, 3);
    QTest::newRow("comment longer than Qt's line buffer")
        << makePpm("P6\n#" + QByteArray(300, 'c') + "\n7 3 255\n", 7, 3);
    QTest::newRow("every kind of whitespace") << makePpm("P6\t \v7\f\r3\n\n255\r", 7, 3);
    QTest::newRow("numbers ended by any byte") << makePpm("P6 7x3,255x", 7, 3);
    QTest::newRow("leading zeros") << makePpm("P6 0007 03 000255 ", 7, 3);
    // A single byte ends the maximum, here the carriage return. The line feed counts as the first
    // sample, all later bytes move up by one, and of the 63 bytes of noise 62 are used.
    QTest::newRow("CR LF: the line feed is the first pixel byte") << makePpm("P6\r\n7 3\r\n255\r\n", 7, 3);
    QTest::newRow("bytes after the pixels") << makePpm("P6 7 3 255\n", 7, 3) + "tail";
}

void TestCodecs::ppmReadsAsQtDoes()
{
    QFETCH(QByteArray, ppm);
    readsAsQt(readCleanPpm, "ppm", ppm);
}

void TestCodecs::ppmLeftToQt_data()
{
    QTest::addColumn<QByteArray>("ppm");
    const QByteArray clean = makePpm("P6 7 3 255\n", 7, 3);
    QTest::newRow("binary PGM") << "P5 7 3 255\n" + noiseBytes(21);
    QTest::newRow("ASCII PPM") << QByteArray("P3 2 1 255\n1 2 3 4 5 6\n");
    QTest::newRow("samples of two bytes") << makePpm("P6 7 3 65535\n", 7, 3, 2);
    // From 256 on a sample takes two bytes. The file holds that many, so it is the maximum and not
    // a lack of data that makes our reader leave it.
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
    // Unlike the case above, this file has its full 32768 rows of 3 bytes, so only the length of
    // the side can be the reason.
    QTest::newRow("height past Qt's longest side") << makePpm("P6 1 32768 255\n", 1, 32768);
    QTest::newRow("number past int") << makePpm("P6 99999999999999999999 3 255\n", 7, 3);
    // 4294967303 is 2^32 + 7. A number kept in 32 bits without a check would wrap to 7, the true
    // width, and the file would look right.
    QTest::newRow("number past 32 bits by 7") << makePpm("P6 4294967303 3 255\n", 7, 3);
    QTest::newRow("a letter after P6") << makePpm("P6x7 3 255\n", 7, 3);
    QTest::newRow("comment straight after P6") << makePpm("P6#c\n7 3 255\n", 7, 3);
    QTest::newRow("comment to the end of the file") << QByteArray("P6 7 3 # no pixels");
    QTest::newRow("P7") << makePpm("P7 7 3 255\n", 7, 3);
    QTest::newRow("empty") << QByteArray();
}

// Qt's reader fails on every file it cannot read in full.
void TestCodecs::ppmLeftToQt()
{
    QFETCH(QByteArray, ppm);
    leftToQt(readCleanPpm, "ppm", ppm, true);
}

void TestCodecs::rawReadersPixelLimit_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("format");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("read");

    // The limit counts the picture in memory at 4 bytes a pixel, whatever the file's depth: 64 x
    // 32 pixels are 8192 bytes, also for the BMP of 24 bits and the PPM. One byte less must make
    // the reader return false.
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
    // 640 x 512 pixels at 4 bytes are 1,310,720 bytes, below the limit of 1,572,864. Qt would be
    // given that limit as 1 MiB, without the half, and would refuse, so our reader has to leave
    // the file as well.
    QTest::newRow("BMP past Qt's whole MiB") << makeBmp(bmpPlan(40, 24, 640, 512)) << "bmp" << limit << false;
    QTest::newRow("PPM past Qt's whole MiB") << makePpm("P6 640 512 255\n", 640, 512) << "ppm" << limit << false;
}

void TestCodecs::rawReadersPixelLimit()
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
    quint16 type;
    // The number of values of the given type, not of bytes or of list items: a RATIONAL has a
    // count of 1 and two items in values.
    quint32 count;
    QList<quint32> values; // SHORT and LONG values, or RATIONAL numerator and denominator pairs
    QByteArray text;       // ASCII values
};

// The defaults give three strips, two of 2 rows and a last one of 1 row. cutAt applies to the
// finished file; at -1 nothing is cut.
struct TiffPlan
{
    int width = 7, height = 5, rowsPerStrip = 2;
    bool bigEndian = false;
    QList<TiffEntry> entries; // added to or replacing the required ones, by tag
    qsizetype cutAt = -1;     // the file cut short there
};

// Holds the byte order for one file, so that the code which lays the file out does not have to ask
// for it. number() places the lowest byte last for big-endian and first otherwise: 258 in two
// bytes is 01 02 or 02 01.
class TiffWriter
{
public:
    explicit TiffWriter(bool bigEndian) : m_bigEndian(bigEndian) {}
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
        for (quint32 value : entry.values)
            bytes += number(value, entry.type == 3 ? 2 : 4);
        return bytes;
    }

private:
    bool m_bigEndian;
};

// The tags a plain RGB file needs, with one offset and one byte count for each strip. At 7 x 5
// pixels and two rows a strip, the strips start at 8, 50 and 92 and have 42, 42 and 21 bytes;
// tiffLeftToQt_data varies just these numbers.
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
    // The map does two jobs: it keeps the directory sorted by tag, and because the plan's entries
    // come after the required ones, an entry with the same tag replaces the default.
    QMap<quint16, TiffEntry> entries;
    for (const TiffEntry &entry : requiredEntries(p, 8) + p.entries)
        entries[entry.tag] = entry;
    QByteArray file = QByteArray(p.bigEndian ? "MM\0*" : "II*\0", 4) + w.number(quint32(8 + pixels.size()), 4) + pixels;
    // Values too long for their entry go behind the directory, which takes 2 bytes for its count,
    // 12 an entry and 4 for the link to the next one. For the 9 required entries and 105 bytes of
    // pixels that is 113 + 2 + 108 + 4 = 227.
    const quint32 valuesAt = quint32(file.size() + 2 + 12 * entries.size() + 4);
    QByteArray directory = w.number(quint32(entries.size()), 2), values;
    for (const TiffEntry &entry : std::as_const(entries)) {
        QByteArray bytes = w.values(entry);
        directory += w.number(entry.tag, 2) + w.number(entry.type, 2) + w.number(entry.count, 4);
        // Up to 4 bytes stand in the entry itself, at its left end, in place of an offset. Three
        // SHORTs for the bits a sample take 6 bytes and go outside; two SHORTs stay inside.
        if (bytes.size() <= 4) {
            directory += bytes + QByteArray(4 - bytes.size(), '\0');
            continue;
        }
        directory += w.number(valuesAt + quint32(values.size()), 4);
        // Padded to an even length, so that the next value starts as many whole 16-bit words
        // further on.
        values += bytes + QByteArray(bytes.size() % 2, '\0');
    }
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
    QRandomGenerator random(7);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 7 + int(random.bounded(40))) & 0xff, (y * 5 + int(random.bounded(40))) & 0xff,
                                      int(random.bounded(256))));
    return image.convertToFormat(format);
}

// The sides of the default picture, 37 and 21, are not multiples of 8, so its last blocks at the
// right and bottom are filled only in part.
struct JpegPlan
{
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
    // The standard error handler ends the process when libjpeg reports an error, so this function
    // has no failure to return.
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char *out = nullptr;
    unsigned long outSize = 0;
    // libjpeg allocates the output and may move it as it grows. out and outSize are right only
    // after jpeg_finish_compress, and the memory belongs to the caller: jpeg_destroy_compress does
    // not release it, hence the free() after the copy.
    jpeg_mem_dest(&info, &out, &outSize);
    info.image_width = JDIMENSION(size.width());
    info.image_height = JDIMENSION(size.height());
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    // Must come after jpeg_set_defaults, which picks a file colour space of its own, YCbCr for RGB
    // input, and would undo this choice.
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
    QByteArray bytes(reinterpret_cast<const char *>(out), qsizetype(outSize));
    std::free(out);
    return bytes;
}

// The bytes with a marker segment put right after the start of image.
QByteArray withSegment(const QByteArray &jpeg, uchar marker, const QByteArray &payload)
{
    QByteArray segment("\xff", 1);
    segment += char(marker);
    // The length of a JPEG segment counts its own two bytes but not the marker: a payload of 32
    // bytes is announced as 34. The payload must therefore stay below 65534 bytes. The first two
    // bytes of the file are the start marker, which has to remain in front.
    segment += char((payload.size() + 2) >> 8);
    segment += char((payload.size() + 2) & 0xff);
    return jpeg.left(2) + segment + payload + jpeg.mid(2);
}

// The length is given because the literal holds zero bytes, at the first of which a plain
// conversion would stop.
const QByteArray exifPayload = QByteArray("Exif\0\0MM\0*\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);

// The JFIF header's unit (0 none, 1 inch, 2 centimetre) and densities, in place.
QByteArray withDensity(QByteArray jpeg, uchar unit, quint16 x, quint16 y)
{
    // Relies on the JFIF segment coming right after the start of the file: 2 bytes of start
    // marker, 2 of marker, 2 of length, 5 of name and 2 of version put the unit at 13 and the
    // densities at 14 and 16.
    jpeg[13] = char(unit);
    qToBigEndian(x, jpeg.data() + 14);
    qToBigEndian(y, jpeg.data() + 16);
    return jpeg;
}

} // namespace

void TestCodecs::jpegReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    JpegPlan plan;
    QTest::newRow("colour, subsampled, odd size") << qtJpeg(plan);
    plan.progressive = true;
    QTest::newRow("progressive") << qtJpeg(plan);
    // Assigning {} brings back the defaults, or the next case would be progressive too. From here
    // the optimised tables stay on while the picture changes.
    plan = {};
    plan.optimized = true;
    QTest::newRow("optimised tables") << qtJpeg(plan);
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
    // A cut or corrupt file belongs to the table of files read, not refused: libjpeg warns and
    // goes on with what it has, and our reader must come to the same pixels as Qt's.
    QTest::newRow("cut in the pixels") << plain.left(plain.size() * 2 / 3);
    QByteArray corrupt = plain;
    corrupt[corrupt.size() / 2] = char(0xff); // a marker in the middle of the data
    corrupt[corrupt.size() / 2 + 1] = char(0xd3);
    QTest::newRow("marker amid the data") << corrupt;
}

void TestCodecs::jpegReadsAsQtDoes()
{
    QFETCH(QByteArray, jpeg);
    readsAsQt(readCleanJpeg, "jpeg", jpeg);
}

void TestCodecs::jpegLeftToQt_data()
{
    QTest::addColumn<QByteArray>("jpeg");
    QTest::addColumn<bool>("pixelsDefined");
    JpegPlan plan;
    plan.comment = QStringLiteral("from a camera");
    QTest::newRow("comment") << qtJpeg(plan) << true;
    // Reset before the profile is set, so that each of the two files has a single feature to be
    // left to Qt for.
    plan = {};
    plan.colourSpace = QColorSpace::SRgb;
    QTest::newRow("colour profile") << qtJpeg(plan) << true;
    const QByteArray plain = qtJpeg({});
    QTest::newRow("XMP block") << withSegment(plain, JPEG_APP0 + 1, QByteArray("http://ns.adobe.com/xap/1.0/\0<x/>", 34))
                               << true;
    QTest::newRow("CMYK") << libjpegFile(JCS_CMYK, 4) << true;
    QTest::newRow("no image") << plain.left(200) << false;
    QTest::newRow("not a JPEG") << QByteArray("GIF89a") + plain << false;
}

void TestCodecs::jpegLeftToQt()
{
    QFETCH(QByteArray, jpeg);
    QFETCH(bool, pixelsDefined);
    leftToQt(readCleanJpeg, "jpeg", jpeg, pixelsDefined);
}

void TestCodecs::tiffReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("tiff");
    TiffPlan p;
    QTest::newRow("strips of two rows") << makeTiff(p);
    p.bigEndian = true;
    QTest::newRow("big-endian") << makeTiff(p);
    p = {};
    p.width = 37; // past the sixteen pixels converted a step, and an odd row length
    p.rowsPerStrip = 1000;
    // The strip is as high as the picture then, since requiredEntries takes the smaller of 1000
    // and the 5 rows left: one strip of 37 * 3 * 5 = 555 bytes.
    QTest::newRow("one strip, more rows per strip than rows") << makeTiff(p);
    p = {};
    p.entries = {resolution(282, 300), resolution(283, 150)};
    QTest::newRow("resolution, inches by default") << makeTiff(p);
    p.entries << shortEntry(296, 3);
    QTest::newRow("resolution in centimetres") << makeTiff(p);
    // 600 / 2 is a whole 300, so the fraction is still taken, while 1 / 3 in the table of files
    // left to Qt is not whole.
    p.entries = {resolution(282, 600, 2), resolution(283, 96), shortEntry(296, 2)};
    QTest::newRow("resolution as a fraction of whole dots") << makeTiff(p);
    p.entries = {{270, 2, 6, {}, QByteArray("hello", 6)}, {305, 2, 3, {}, QByteArray("ab", 3)},
                 {306, 2, 20, {}, QByteArray("2026:12:17 10:00:00", 20)}, shortEntry(274, 1), shortEntry(284, 1),
                 {297, 3, 2, {0, 1}, {}}, shortEntry(339, 1), {254, 4, 1, {0}, {}}};
    QTest::newRow("descriptions, orientation, planar, page, sample format") << makeTiff(p);
}

void TestCodecs::tiffReadsAsQtDoes()
{
    QFETCH(QByteArray, tiff);
    readsAsQt(readCleanTiff, "tif", tiff);
}

void TestCodecs::tiffLeftToQt_data()
{
    QTest::addColumn<QByteArray>("tiff");
    const qsizetype whole = makeTiff({}).size();
    TiffPlan p;
    // 8 + 105 / 2 = 60 bytes: the header and about half of the pixels. The directory lies behind
    // the pixels, so it is gone as well. The next cut keeps it and takes 3 bytes off the values at
    // the end.
    p.cutAt = 8 + 7 * 5 * 3 / 2;
    QTest::newRow("cut in the pixels") << makeTiff(p);
    p.cutAt = whole - 3;
    QTest::newRow("cut in the values") << makeTiff(p);
    // Each entry list replaces or adds tags in an otherwise good file of 7 x 5 pixels, whose
    // strips have 42, 42 and 21 bytes at 8, 50 and 92. So 20 and 22 are one byte off, 5000 lies
    // past the end, and two strips leave the last row out.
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
        p = {};
        p.entries = entries;
        QTest::newRow(name) << makeTiff(p);
    }
}

void TestCodecs::tiffLeftToQt()
{
    QFETCH(QByteArray, tiff);
    leftToQt(readCleanTiff, "tif", tiff, true);
}

void TestCodecs::deflatePiecesJoin_data()
{
    QTest::addColumn<Deflater>("deflater");
    QTest::addColumn<QList<QByteArray>>("pieces");
    // The writer's three ways (libdeflate at 8 in pieces, zlib's run-length matching and
    // its full search), and the other block kinds: libdeflate's stored blocks at 0, its
    // greedy and near-optimal parsing, zlib's fixed Huffman blocks and Huffman only.
    const QList<std::pair<const char *, Deflater>> deflaters = {
        {"libdeflate 0", {false, 0}},
        {"libdeflate 1", {false, 1}},
        {"libdeflate 6", {false, 6}},
        {"libdeflate 8", {false, 8}},
        {"libdeflate 12", {false, 12}},
        {"zlib 9 rle", {true, 9, 9, Z_RLE}},
        {"zlib 9 filtered", {true, 9, 8, Z_FILTERED}},
        {"zlib 1", {true, 1, 8, Z_DEFAULT_STRATEGY}},
        {"zlib 6 fixed", {true, 6, 8, Z_FIXED}},
        {"zlib 9 huffman only", {true, 9, 8, Z_HUFFMAN_ONLY}},
    };
    // Each pattern: how big a piece is and what it holds, for 2 to 9 pieces.
    using Pattern = std::function<QByteArray(QRandomGenerator &)>;
    auto any = [](QRandomGenerator &r) { return PieceKind(r.bounded(3)); };
    const QList<std::pair<const char *, Pattern>> patterns = {
        {"empty and 1-byte", [&](QRandomGenerator &r) { return pieceOf(any(r), r.bounded(2), r); }},
        {"noise", [](QRandomGenerator &r) { return pieceOf(PieceKind::Noise, r.bounded(1, 100000), r); }},
        {"runs", [](QRandomGenerator &r) { return pieceOf(PieceKind::Runs, r.bounded(1, 200000), r); }},
        {"text", [](QRandomGenerator &r) { return pieceOf(PieceKind::Text, r.bounded(1, 100000), r); }},
        {"mixed", [&](QRandomGenerator &r) {
             const qsizetype sizes[] = {0, 1, 2, r.bounded(3, 1000), r.bounded(1000, 150000)};
             return pieceOf(any(r), sizes[r.bounded(5)], r);
         }},
    };
    // Each row has a seed of its own, 1 to 50 for 10 compressors with 5 patterns, so the pieces
    // are the same in every run. A row put in the middle shifts the seeds, and with them the data,
    // of the rows after it.
    quint32 seed = 1;
    for (const auto &[deflaterName, deflater] : deflaters)
        for (const auto &[patternName, pattern] : patterns) {
            QRandomGenerator random(seed++);
            // The upper bound is not included: 2 to 9 pieces.
            QList<QByteArray> pieces(random.bounded(2, 10));
            for (QByteArray &piece : pieces)
                piece = pattern(random);
            QTest::addRow("%s, %s", deflaterName, patternName) << deflater << pieces;
        }
}

// Pieces deflated one by one and joined inflate, as one zlib stream, to all of their
// data, whatever compressor made them and however small they are.
void TestCodecs::deflatePiecesJoin()
{
    QFETCH(Deflater, deflater);
    QFETCH(QList<QByteArray>, pieces);
    // The joined stream is built by hand around the pieces: the 2-byte zlib header first, the
    // pieces one after another, then the checksum.
    QByteArray data, stream(reinterpret_cast<const char *>(zlibHeader), 2);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        data += pieces[i];
        QByteArray deflated = deflater.compress(pieces[i]);
        size_t size = size_t(deflated.size());
        // Each piece but the last is changed so that deflate data can follow it. The last one is
        // left as its compressor made it, because its final block is what ends the whole stream.
        if (i + 1 < pieces.size()) {
            // makeContinuable may write up to continuationRoom bytes past the end of the piece and
            // gives the new length back through size. The array therefore grows first, and
            // afterwards only size bytes of it are taken.
            deflated.resize(deflated.size() + qsizetype(continuationRoom));
            QVERIFY(makeContinuable(reinterpret_cast<uchar *>(deflated.data()), size));
            QVERIFY(size <= size_t(deflated.size()));
        }
        stream += deflated.left(qsizetype(size));
    }
    const auto *in = reinterpret_cast<const uchar *>(data.constData());
    // The Adler-32 of a zlib stream is that of all the uncompressed data in order, not of the
    // pieces or of their compressed bytes, so it is computed once at the end.
    const std::optional<quint32> adler = adler32Of(in, size_t(data.size()));
    QVERIFY(adler);
    const std::array<uchar, 4> trailer = zlibTrailer(*adler);
    stream += QByteArray(reinterpret_cast<const char *>(trailer.data()), 4);

    QString message;
    const std::optional<QByteArray> out = inflated(stream, data.size(), message);
    QVERIFY2(out, qPrintable(message));
    QVERIFY(*out == data);
}

// The writer's own loop over pieces: three of them, the last of 1 byte.
void TestCodecs::deflateInPiecesJoins()
{
    // Collects what deflateInPieces hands out. The array starts with the zlib header, since the
    // function writes deflate data only; the trailer is added after it returns.
    struct Collected final : ByteSink
    {
        QByteArray bytes{reinterpret_cast<const char *>(zlibHeader), 2};
        bool append(const uchar *data, size_t size) override
        {
            bytes.append(reinterpret_cast<const char *>(data), qsizetype(size));
            return true;
        }
    } stream;
    QRandomGenerator random(7);
    QByteArray data;
    // Adds random pieces until there is enough and then cuts to two whole pieces and one byte, so
    // that the loop under test has to deal with a last piece of the smallest size.
    while (data.size() < qsizetype(2 * deflatePieceSize) + 1)
        data += pieceOf(PieceKind(random.bounded(3)), random.bounded(1, 100000), random);
    data.truncate(qsizetype(2 * deflatePieceSize) + 1);
    const auto *in = reinterpret_cast<const uchar *>(data.constData());

    libdeflate_compressor *compressor = libdeflate_alloc_compressor(8);
    const bool written = deflateInPieces(compressor, in, size_t(data.size()), stream);
    libdeflate_free_compressor(compressor);
    QVERIFY(written);
    const std::array<uchar, 4> trailer = zlibTrailer(*adler32Of(in, size_t(data.size())));
    stream.bytes += QByteArray(reinterpret_cast<const char *>(trailer.data()), 4);

    QString message;
    const std::optional<QByteArray> out = inflated(stream.bytes, data.size(), message);
    QVERIFY2(out, qPrintable(message));
    QVERIFY(*out == data);
}

void TestCodecs::xpmSameBytesAsQt_data()
{
    QTest::addColumn<QImage>("image");

    QImage halfTransparent = testPattern({5, 4}, true);
    // Half transparent pixels are written with their plain colour, as XPM knows only opaque or
    // None. The fully transparent pixel below has a colour of its own, so it is a different value
    // from the other transparent ones and gets an entry of its own.
    halfTransparent.setPixel(3, 3, qRgba(10, 20, 30, 128));
    halfTransparent.setPixel(4, 3, qRgba(99, 99, 99, 0)); // a second "None" entry
    QTest::newRow("1 x 1") << testPattern({1, 1});
    QTest::newRow("odd width, 7 x 3") << testPattern({7, 3});
    QTest::newRow("alpha: None") << testPattern({8, 6}, true);
    QTest::newRow("alpha: None twice, half transparent as opaque") << halfTransparent;
    QTest::newRow("premultiplied alpha")
        << testPattern({6, 3}, true).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("indexed, written as RGB32") << testPattern({9, 5}).convertToFormat(QImage::Format_Indexed8);
    // The symbols use 64 characters, so one is enough for 64 colours, and 65 need two. Two
    // characters reach 64 * 64 = 4096, and the case of 4097 steps over that.
    QTest::newRow("64 colours, 1 character") << distinctColours(64, 8);
    QTest::newRow("65 colours, 2 characters") << distinctColours(65, 13);
    // The writer swaps the symbols of colours 0 and 2837 ("Qt" and "..").
    QTest::newRow("3000 colours, 2 characters") << distinctColours(3000, 61);
    QTest::newRow("4097 colours, 3 characters") << distinctColours(4097, 64);
    QTest::newRow("262145 colours, 4 characters") << distinctColours(262145, 1024);
    QTest::newRow("noise, repeated colours") << noisy({37, 23}, 3);
    // Transparent black is the value empty hash slots hold.
    QImage manyAndTransparentBlack = distinctColours(5000, 100).convertToFormat(QImage::Format_ARGB32);
    // The last pixel of the picture (99, 49) and one in the middle, so the value turns up both
    // among other colours and at the very end.
    manyAndTransparentBlack.setPixel(99, 49, 0);
    manyAndTransparentBlack.setPixel(0, 20, 0);
    QTest::newRow("5000 colours and transparent black") << manyAndTransparentBlack;
}

void TestCodecs::xpmSameBytesAsQt()
{
    QFETCH(QImage, image);
    QCOMPARE(programXpm(image), qtWrite(image, "xpm"));
}

void TestCodecs::xpmReadsBackExactly_data()
{
    QTest::addColumn<QImage>("image");

    QImage transparent(1, 1, QImage::Format_ARGB32);
    transparent.fill(Qt::transparent);
    QTest::newRow("1 x 1") << testPattern({1, 1});
    QTest::newRow("1 x 1 transparent") << transparent;
    QTest::newRow("odd width, 7 x 3") << testPattern({7, 3});
    QTest::newRow("1 x 9") << testPattern({1, 9});
    QTest::newRow("with alpha") << testPattern({9, 7}, true);
    QTest::newRow("2 characters") << distinctColours(300, 17);
    QTest::newRow("3 characters") << distinctColours(5000, 99);
    QTest::newRow("4 characters") << distinctColours(262145, 1023);
    QTest::newRow("noise") << noisy({64, 48}, 6);
}

// What the writer writes the reader reads, pixel for pixel: fully transparent pixels
// as transparent black, all others opaque.
void TestCodecs::xpmReadsBackExactly()
{
    QFETCH(QImage, image);
    QImage expected = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
            // Brings the source to what XPM can hold: 0x800a141e becomes 0xff0a141e, while a pixel
            // of alpha 0 loses its colour and becomes 0.
            const QRgb p = expected.pixel(x, y);
            expected.setPixel(x, y, qAlpha(p) == 0 ? 0 : p | 0xff000000);
        }
    const QByteArray bytes = programXpm(image);
    QCOMPARE(programReadXpm(bytes), expected);
    QCOMPARE(decodeImage(*findFormat("xpm"), bytes).hasAlphaChannel(), image.hasAlphaChannel());

    // And through the program's own paths, which write RGB32.
    const QImage opaque = image.convertToFormat(QImage::Format_RGB32);
    const QByteArray encoded = encodeImage(image, *findFormat("xpm"), "xpm");
    QCOMPARE(decodeImage(*findFormat("xpm"), encoded).convertToFormat(QImage::Format_RGB32), opaque);
}

void TestCodecs::xpmReadsAsQtDoes_data()
{
    QTest::addColumn<QByteArray>("text");

    const QList<QByteArray> ab{"abba", "baab"};
    // Most cases need only two colour lines: this makes a picture of 4 x 2 pixels, 2 colours and 1
    // character a pixel, whose rows use both symbols, so both colours take part in the comparison.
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
        // Two letters for each colour: number 27 is Bb and the last, 299, is Ln. The row names
        // each symbol once, so pixel i shows colour i.
        const QByteArray symbol = QByteArray(1, char('A' + i / 26)) + char('a' + i % 26);
        // Starting from 0x100000 keeps the number at six hex digits for all 300 colours; a shorter
        // one would be another kind of colour value.
        many << symbol + " c #" + QByteArray::number(0x100000 + i * 4567, 16);
        manyRows[0] += symbol;
    }
    QTest::newRow("300 colours") << xpm("300 1 300 2", many, manyRows);
    // Keeps the symbol, the first two characters, and replaces the colour, so that one pixel of
    // the large picture becomes transparent.
    many[7] = many[7].left(2) + " c None";
    QTest::newRow("300 colours, one None") << xpm("300 1 300 2", many, manyRows);
}

void TestCodecs::xpmReadsAsQtDoes()
{
    QFETCH(QByteArray, text);
    const QImage qt = qtRead(text, "xpm");
    // A row that Qt refuses says nothing about our reader and belongs in xpmRefused_data, so it
    // fails with its own message before the pictures are compared.
    QVERIFY2(!qt.isNull(), "Qt's reader refuses this row");
    const QImage ours = decodeImage(*findFormat("xpm"), text);
    QCOMPARE(ours.convertToFormat(QImage::Format_ARGB32), qt.convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(ours.hasAlphaChannel(), qt.hasAlphaChannel());
}

// Every name the reader knows, written as files are, with spaces between words.
void TestCodecs::xpmColourNamesAsQt()
{
    QList<QByteArray> colours;
    QByteArray row;
    const int n = int(std::size(x11Colours));
    for (int i = 0; i < n; ++i) {
        // Two characters counted from '0' up, 64 values each, so the quote that would end the
        // string does not occur. Name 70 gets 1 and 6. This has room for 4096 names.
        const QByteArray symbol = QByteArray(1, char('0' + i / 64)) + char('0' + i % 64);
        colours << symbol + " c " + x11Colours[i].name;
        row += symbol;
    }
    const QByteArray text = xpm(QByteArray::number(n) + " 1 " + QByteArray::number(n) + " 2", colours, {row});
    const QImage qt = qtRead(text, "xpm");
    const QImage ours = programReadXpm(text);
    QCOMPARE(ours.size(), qt.size());
    // One pixel a name, compared one at a time, so that a failure gives the colour's name and not
    // just a position.
    for (int i = 0; i < n; ++i)
        QVERIFY2(ours.pixel(i, 0) == qt.pixel(i, 0), x11Colours[i].name);
}

void TestCodecs::xpmRefused_data()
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
    // 16777217 is 64^4 + 1, the first count over the limit. The file lists two colours only, so it
    // is wrong in that way as well.
    QTest::newRow("colour count past 64^4") << xpm("2 1 16777217 1", colours, {"ab"}) << false;
    QTest::newRow("0 characters a pixel") << xpm("2 1 2 0", colours, {"ab"}) << false;
    QTest::newRow("16 characters a pixel") << xpm("1 1 1 16", {"0123456789abcdef c red"}, {"0123456789abcdef"}) << false;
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

void TestCodecs::xpmRefused()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, qtAccepts);
    // Holds the table to Qt's real behaviour, so the rows marked true stay known as the places
    // where our reader is stricter than Qt's.
    QCOMPARE(!qtRead(text, "xpm").isNull(), qtAccepts);
    try {
        const QImage image = decodeImage(*findFormat("xpm"), text);
        QFAIL(qPrintable(QStringLiteral("read as %1 x %2").arg(image.width()).arg(image.height())));
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

// Sizes past the limit are refused before the colours are read, others load.
void TestCodecs::xpmPixelLimit()
{
    const QByteArray fits = programXpm(testPattern({64, 64}));
    const QByteArray tooTall = programXpm(testPattern({64, 65}));
    // 64 x 64 pixels at 4 bytes, 16384 in all. One more row makes 16640 and must be refused with a
    // message that gives the size of the picture.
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
        // The picture alone would take 32767 * 32767 * 4 = 4,294,705,156 bytes, which is within
        // the 1 TiB allowed here. So the limit does not stop this file; the refusal has to come
        // from the missing lines.
        decodeImage(*findFormat("xpm"), xpm("32767 32767 16777216 15", {}, {}), qint64(1) << 40);
        QFAIL("loaded");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Wrong image format");
    }
}

void TestCodecs::xpmShortWrites()
{
    const QImage image = noisy({300, 200}, 6);
    const qint64 whole = programXpm(image).size();
    // Nothing taken, a cut near the start, one in the middle and one before the last byte. The
    // last one catches a writer that does not look at the result of its final write.
    for (const qint64 limit : {qint64(0), qint64(10), whole / 2, whole - 1}) {
        FullDevice full(limit);
        QVERIFY2(!writeXpm(image, full), qPrintable(QString::number(limit)));
    }
    FullDevice enough(whole);
    QVERIFY(writeXpm(image, enough));
    FullDevice half(whole / 2);
    QString error;
    QVERIFY(!writeEncoding(prepareEncoding(image, *findFormat("xpm"), "xpm"), half, &error));
    QCOMPARE(error, "Unable to encode the image as XPM: Device error");
}

namespace {

// This process's peak resident memory in KiB, counted from the last resetPeakMemory().
qint64 peakKiB()
{
    // Linux only. The line reads like "VmHWM: 1234 kB": the name is cut off, the spaces trimmed
    // and the first word taken as the number. -1 means that the file or the line is not there.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// Gives the memory freed so far back to the system first: a reader's allocations then
// count, not taken from memory freed but still held.
bool resetPeakMemory()
{
    malloc_trim(0);
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to this file makes Linux set the process's peak back to what it holds now. Without
    // it, the peak of earlier tests would hide what the reader takes.
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// A 1000 x 1000 grey PNG whose image data comes a byte an IDAT chunk.
QByteArray pngOfTinyChunks()
{
    PngPlan p;
    p.colourType = 0;
    p.width = p.height = 1000;
    const QByteArray stream = zlibCompressed(pngRows(p));
    // As many parts as the stream has bytes gives one byte a chunk. Each of them costs 12 bytes of
    // framing, so a reader that kept a record for each chunk would hold far more than the image
    // data.
    return makePng(p, stream, int(stream.size()));
}

// A TIFF of 7 x 5 pixels whose strip tags list strips strips of a row each (as SHORTs,
// all the same row), though the picture has only 3.
QByteArray tiffOfManyStrips(quint32 strips)
{
    TiffPlan p;
    // Both lists have strips values. Each offset is 8, the start of the pixels, and each count is
    // 21, one row of 7 pixels, so every strip is valid by itself and only their number is out of
    // proportion.
    p.entries = {{273, 3, strips, QList<quint32>(strips, 8), {}}, {279, 3, strips, QList<quint32>(strips, 21), {}}};
    return makeTiff(p);
}

// The XPM symbol of colour number i, of 9 characters.
QByteArray xpmSymbol(int i)
{
    // Writes i in base 26 into the last five characters and leaves the first four as a: number 27
    // is aaaaaaabb. Symbols differ only near their ends, and 26^5 = 11,881,376 numbers fit.
    QByteArray symbol(9, 'a');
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
    // Defines symbol 3 a second time at the end, so a reader that keeps only the colours the
    // pixels use must still let the last definition win. The count in the values line is colours +
    // 1 because of this line.
    lines << xpmSymbol(3) + " c #123456";
    return xpm("2 1 " + QByteArray::number(colours + 1) + " 9", lines, {xpmSymbol(3) + xpmSymbol(colours - 1)});
}

} // namespace

// A reader holds no more than the picture can need, whatever counts the file claims:
// the peak this process reaches while it reads stays near the picture's size. Each
// outcome is Qt's.
void TestCodecs::readersTakeWhatThePictureNeeds_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");

    // Each file claims many chunks, strips or colours for a small picture: two million strips for
    // 7 x 5 pixels, or 300000 colours for two pixels. Memory that grows with these counts shows in
    // the peak.
    QTest::newRow("png of 1000 x 1000, a byte an IDAT chunk") << "png" << pngOfTinyChunks();
    QTest::newRow("tiff of 7 x 5 listing 2 million strips") << "tif" << tiffOfManyStrips(2000000);
    // The colour lines are missing: the file holds only the room they would take.
    QTest::newRow("xpm of 1000 x 1000 claiming a million colours")
        << "xpm" << "/* XPM */\n\"1000 1000 1000000 9\"" + QByteArray(24000000, ' ');
    QTest::newRow("xpm of 2 x 1 listing 300000 colours") << "xpm" << xpmOfUnusedColours(300000);
}

void TestCodecs::readersTakeWhatThePictureNeeds()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    // The reader and the file's bytes exist before the peak is reset, so they are part of the
    // starting value and do not count as growth.
    PixelReader reader(*findFormat(ext), bytes);
    QImage image;
    QVERIFY(resetPeakMemory());
    const qint64 before = peakKiB();
    const bool read = reader.read(&image);
#if !defined(__SANITIZE_ADDRESS__) // its quarantine keeps what is freed: the peak counts every allocation
    // What the peak rose by, less the picture itself, in KiB. The 6 MiB allowed cover working
    // buffers, but not a table that grows with the counts in the file.
    const qint64 grownKiB = peakKiB() - before - image.sizeInBytes() / 1024;
    QVERIFY2(grownKiB < 6 * 1024, qPrintable(QString::number(grownKiB) + " KiB more than the picture"));
#else
    Q_UNUSED(before);
#endif
    // Qt reads the file only after the peak has been taken, or its own memory would be counted
    // too.
    const QtRead qt = qtReadWithLimit(bytes, ext.toLatin1());
    QCOMPARE(read, qt.read);
    if (read)
        QCOMPARE(image.convertToFormat(QImage::Format_ARGB32), qt.image.convertToFormat(QImage::Format_ARGB32));
}

// Supplies the main function that runs the slots above. The moc file is included here because the
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(TestCodecs)
#include "tst_codecs.moc"
