#include "support/codecbytes.h"
#include "support/decodeimage.h"
#include "support/fixtures.h"
#include "writers/deflatejoin.h"
#include "writers/encoding.h"
#include "writers/pngwriter.h"
#include "writers/xpmwriter.h"
#include "formats/formats.h"

#include <QBuffer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>
#include <QtEndian>

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>

// The program's PNG and XPM writers and its deflate joining, held against Qt's and
// zlib's: what they write Qt reads back pixel for pixel, the XPM writer writes Qt's
// bytes, and joined pieces inflate as one stream.
namespace {

// Smooth colours with noise of +-noise in every channel, from a fixed seed.
QImage noisy(QSize size, int noise, QImage::Format format = QImage::Format_RGB32)
{
    QImage image(size, format);
    quint32 state = 2463534242u;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int n = noise ? int(state % quint32(2 * noise + 1)) - noise : 0;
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
            const double u = x / 70.0, v = y / 50.0;
            const int r = int(120 + 90 * std::sin(u + 0.3 * v)) + noise();
            const int g = int(110 + 70 * std::sin(0.7 * u - v)) + noise();
            const int b = int(100 + 80 * std::cos(0.5 * u + 0.8 * v)) + noise();
            image.setPixel(x, y, qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255)));
        }
    return image;
}

QImage drawing(QSize size)
{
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
    QImage image(width, (n + width - 1) / width, QImage::Format_RGB32);
    image.fill(Qt::black);
    for (int i = 0; i < n; ++i)
        image.setPixel(i % width, i / width, qRgb(i * 7 & 255, (i * 7 >> 8) & 255, (i * 131) & 255));
    return image;
}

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
    for (qsizetype at = 8; at + 12 <= png.size();) {
        const quint32 length = qFromBigEndian<quint32>(png.constData() + at);
        if (length > png.size() - at - 12)
            break;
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
    explicit FullDevice(qint64 limit) : m_limit(limit) { open(QIODevice::WriteOnly); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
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
    StoppingDevice(StopFlag &stop, qint64 stopAfter) : m_stop(stop), m_stopAfter(stopAfter)
    {
        open(QIODevice::WriteOnly);
    }
    qint64 takenAfterStop() const { return m_takenAfterStop; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *, qint64 size) override
    {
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

// ---------------------------------------------------------------------------------
// Joining deflate pieces

// A compressor of whole raw deflate streams: libdeflate at a level, or zlib at a level,
// memory level and strategy.
struct Deflater
{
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
        if (deflateInit2(&z, level, Z_DEFLATED, -15, memLevel, strategy) != Z_OK)
            qFatal("zlib cannot start");
        QByteArray out(qsizetype(deflateBound(&z, uLong(size)) + continuationRoom), '\0');
        z.next_in = const_cast<uchar *>(in);
        z.avail_in = uInt(size);
        z.next_out = reinterpret_cast<uchar *>(out.data());
        z.avail_out = uInt(out.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END)
            qFatal("zlib made no whole stream");
        out.resize(qsizetype(z.total_out));
        deflateEnd(&z);
        return out;
    }
};

enum class PieceKind { Noise, Runs, Text };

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
    QByteArray out(expected + 1, '\0'); // room for one byte too many
    z.next_in = reinterpret_cast<uchar *>(const_cast<char *>(stream.constData()));
    z.avail_in = uInt(stream.size());
    z.next_out = reinterpret_cast<uchar *>(out.data());
    z.avail_out = uInt(out.size());
    const int status = inflate(&z, Z_FINISH);
    message = QStringLiteral("inflate: %1 (%2), %3 bytes left").arg(status).arg(z.msg ? z.msg : "").arg(z.avail_in);
    const bool whole = status == Z_STREAM_END && z.avail_in == 0;
    out.resize(qsizetype(z.total_out));
    inflateEnd(&z);
    return whole ? std::optional(out) : std::nullopt;
}

} // namespace

class TestWriters : public QObject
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
    void deflatePiecesJoin_data();
    void deflatePiecesJoin();
    void deflateInPiecesJoins();
    void xpmSameBytesAsQt_data();
    void xpmSameBytesAsQt();
    void xpmReadsBackExactly_data();
    void xpmReadsBackExactly();
    void xpmShortWrites();
};

void TestWriters::pngReadsBackExactly_data()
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

void TestWriters::pngReadsBackExactly()
{
    QFETCH(QImage, image);
    const QByteArray png = programPng(image);

    const QImage back = qtRead(png, "png").convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(back.size(), image.size());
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
    QCOMPARE(chunks[1].data, QByteArray::fromHex("00000ec400000ec401"));
    const qsizetype rawSize = qsizetype(image.height()) * (3 * image.width() + 1);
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
    QByteArray stream;
    for (const Chunk &chunk : chunksOf(png))
        if (chunk.type == "IDAT")
            stream += chunk.data;
    QByteArray prefixed(4, '\0');
    qToBigEndian<quint32>(quint32(image.height() * (3 * image.width() + 1)), prefixed.data());
    return {stream, qUncompress(prefixed + stream)};
}

void TestWriters::pngNoLargerThanQts_data()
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
void TestWriters::pngNoLargerThanQts()
{
    QFETCH(QImage, image);
    QByteArray qt;
    QBuffer buffer(&qt);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setQuality(0);
    QImage plain = image;
    plain.setDotsPerMeterX(3780);
    plain.setDotsPerMeterY(3780);
    QVERIFY(writer.write(plain));
    const QByteArray ours = programPng(image);
    QVERIFY2(ours.size() <= qt.size(), qPrintable(QStringLiteral("%1 > %2").arg(ours.size()).arg(qt.size())));
}

void TestWriters::pngDrawingAsZlibsBest_data()
{
    QTest::addColumn<QImage>("image");
    QTest::newRow("drawing") << drawing({400, 300});
    QTest::newRow("drawing with marks") << drawingWithMarks({500, 450});
    QTest::newRow("drawing with marks, 1 MiB of rows") << drawingWithMarks({600, 582});
}

// A small drawing's stream is no larger than zlib's best (level 9, either strategy) makes
// of the same filtered rows: drawings keep the full search.
void TestWriters::pngDrawingAsZlibsBest()
{
    QFETCH(QImage, image);
    const auto [stream, rows] = pngStreamAndRows(programPng(image), image);
    QCOMPARE(rows.size(), qsizetype(image.height()) * (3 * image.width() + 1));
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
        z_stream z{};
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

void TestWriters::pngShortWrites_data()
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
    FullDevice enough(whole);
    QVERIFY(writePng(noisy({1000, 400}, 100), enough, 3780));
}

// A device that takes fewer bytes than written fails the write, with the format's
// message when it goes through writeEncoding.
void TestWriters::pngShortWrites()
{
    QFETCH(qint64, limit);
    const QImage image = noisy({1000, 400}, 100);
    FullDevice full(limit);
    QVERIFY(!writePng(image, full, 3780));

    FullDevice again(limit);
    QString error;
    QVERIFY(!writeEncoding(prepareEncoding(image, *findFormat("png"), "png"), again, &error));
    QCOMPARE(error, "Unable to encode the image as PNG: Device error");
}

void TestWriters::writersStop_data()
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
    for (const auto &[name, ext, image] : pictures) {
        QTest::addRow("%s, stopped before", name) << ext << image << false << qint64(0);
        // PNG's header chunks follow its signature unasked; XPM's first write is 1 MiB.
        QTest::addRow("%s, stopped at the first write", name) << ext << image << true << qint64(ext == "png" ? 46 : 0);
    }
}

// A writer told to stop ends with failure and writes no more than the header it was
// writing: the pixels' part is where it looks at stop.
void TestWriters::writersStop()
{
    QFETCH(QString, ext);
    QFETCH(QImage, image);
    QFETCH(bool, stopAtFirstWrite);
    QFETCH(qint64, mostAfterStop);
    const Encoding encoding = prepareEncoding(image, *findFormat(ext), ext);
    QVERIFY(encodeImage(image, *findFormat(ext), ext).size() > 1000 + (qint64(1) << 20) * (ext == "xpm"));
    StopFlag stop = !stopAtFirstWrite;
    StoppingDevice device(stop, 0);
    QVERIFY(!writeEncoding(encoding, device, nullptr, stop));
    QVERIFY2(device.takenAfterStop() <= mostAfterStop, qPrintable(QString::number(device.takenAfterStop())));
}

void TestWriters::deflatePiecesJoin_data()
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
    quint32 seed = 1;
    for (const auto &[deflaterName, deflater] : deflaters)
        for (const auto &[patternName, pattern] : patterns) {
            QRandomGenerator random(seed++);
            QList<QByteArray> pieces(random.bounded(2, 10));
            for (QByteArray &piece : pieces)
                piece = pattern(random);
            QTest::addRow("%s, %s", deflaterName, patternName) << deflater << pieces;
        }
}

// Pieces deflated one by one and joined inflate, as one zlib stream, to all of their
// data, whatever compressor made them and however small they are.
void TestWriters::deflatePiecesJoin()
{
    QFETCH(Deflater, deflater);
    QFETCH(QList<QByteArray>, pieces);
    QByteArray data, stream(reinterpret_cast<const char *>(zlibHeader), 2);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        data += pieces[i];
        QByteArray deflated = deflater.compress(pieces[i]);
        size_t size = size_t(deflated.size());
        if (i + 1 < pieces.size()) {
            deflated.resize(deflated.size() + qsizetype(continuationRoom));
            QVERIFY(makeContinuable(reinterpret_cast<uchar *>(deflated.data()), size));
            QVERIFY(size <= size_t(deflated.size()));
        }
        stream += deflated.left(qsizetype(size));
    }
    const auto *in = reinterpret_cast<const uchar *>(data.constData());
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
void TestWriters::deflateInPiecesJoins()
{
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

void TestWriters::xpmSameBytesAsQt_data()
{
    QTest::addColumn<QImage>("image");

    QImage halfTransparent = testPattern({5, 4}, true);
    halfTransparent.setPixel(3, 3, qRgba(10, 20, 30, 128));
    halfTransparent.setPixel(4, 3, qRgba(99, 99, 99, 0)); // a second "None" entry
    QTest::newRow("1 x 1") << testPattern({1, 1});
    QTest::newRow("odd width, 7 x 3") << testPattern({7, 3});
    QTest::newRow("alpha: None") << testPattern({8, 6}, true);
    QTest::newRow("alpha: None twice, half transparent as opaque") << halfTransparent;
    QTest::newRow("premultiplied alpha")
        << testPattern({6, 3}, true).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QTest::newRow("indexed, written as RGB32") << testPattern({9, 5}).convertToFormat(QImage::Format_Indexed8);
    QTest::newRow("64 colours, 1 character") << distinctColours(64, 8);
    QTest::newRow("65 colours, 2 characters") << distinctColours(65, 13);
    // The writer swaps the symbols of colours 0 and 2837 ("Qt" and "..").
    QTest::newRow("3000 colours, 2 characters") << distinctColours(3000, 61);
    QTest::newRow("4097 colours, 3 characters") << distinctColours(4097, 64);
    QTest::newRow("262145 colours, 4 characters") << distinctColours(262145, 1024);
    QTest::newRow("noise, repeated colours") << noisy({37, 23}, 3);
    // Transparent black is the value empty hash slots hold.
    QImage manyAndTransparentBlack = distinctColours(5000, 100).convertToFormat(QImage::Format_ARGB32);
    manyAndTransparentBlack.setPixel(99, 49, 0);
    manyAndTransparentBlack.setPixel(0, 20, 0);
    QTest::newRow("5000 colours and transparent black") << manyAndTransparentBlack;
}

void TestWriters::xpmSameBytesAsQt()
{
    QFETCH(QImage, image);
    QCOMPARE(programXpm(image), qtWrite(image, "xpm"));
}

void TestWriters::xpmReadsBackExactly_data()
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
void TestWriters::xpmReadsBackExactly()
{
    QFETCH(QImage, image);
    QImage expected = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < expected.height(); ++y)
        for (int x = 0; x < expected.width(); ++x) {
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

void TestWriters::xpmShortWrites()
{
    const QImage image = noisy({300, 200}, 6);
    const qint64 whole = programXpm(image).size();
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

QTEST_MAIN(TestWriters)
#include "tst_writers.moc"
