// Writes the fuzzers' starting corpus: small, valid files of every readable format,
// in the layouts the readers branch on (palette, grey, alpha, compression, odd sizes).
// Qt writes what it can; the rest is assembled here byte by byte.
//
// Usage: make_seeds OUTDIR    (files go to OUTDIR/<fuzzer extension>/)
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QList>
#include <QRegularExpression>
#include <QtEndian>

#include "support/codecbytes.h"
#include "support/decodeimage.h"
#include "support/filebuilders.h"
#include "support/oddstreams.h"
#include "work/failure.h"
#include "formats/formats.h"

#include <cstdio>
#include <functional>

namespace {

QDir outDir;
int written = 0;

// refused: a seed made for the editor (and Qt) to refuse.
void save(const char *folder, const QString &name, const QByteArray &bytes, bool refused = false)
{
    if (bytes.isEmpty()) {
        std::fprintf(stderr, "make_seeds: nothing to write for %s/%s\n", folder,
                     qPrintable(name));
        return;
    }
    outDir.mkpath(QString::fromLatin1(folder));
    QFile file(outDir.filePath(QString::fromLatin1(folder) + QLatin1Char('/') + name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "make_seeds: cannot write %s\n", qPrintable(file.fileName()));
        std::exit(1);
    }
    ++written;
    // A seed the editor refuses only teaches the fuzzer the way out, but where the way
    // out is what it is made for.
    try {
        if (decodeImage(*findFormat(QString::fromLatin1(folder)), bytes).isNull())
            std::fprintf(stderr, "make_seeds: %s/%s loads as nothing\n", folder, qPrintable(name));
        else if (refused)
            std::fprintf(stderr, "make_seeds: %s/%s loads\n", folder, qPrintable(name));
    } catch (const Failure &failure) {
        if (!refused)
            std::fprintf(stderr, "make_seeds: %s/%s does not load: %s\n", folder, qPrintable(name),
                         failure.what());
    }
}

// ---- Pixels ---------------------------------------------------------------------

// A pattern with edges, gradients and (for alpha formats) every kind of opacity, so
// that encoders produce more than one run or block type.
QImage pattern(int width, int height, QImage::Format format)
{
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int alpha = (x + y) % 3 == 0 ? 0 : (x % 2 ? 255 : 128);
            image.setPixel(x, y, qRgba((x * 255) / std::max(width - 1, 1),
                                       (y * 255) / std::max(height - 1, 1),
                                       ((x ^ y) & 1) * 255, alpha));
        }
    if (format == QImage::Format_Indexed8)
        return image.convertToFormat(format, Qt::ThresholdDither | Qt::AvoidDither);
    return image.convertToFormat(format);
}

// An image with exactly `colours` palette entries, used where the palette size matters.
QImage paletted(int width, int height, int colours)
{
    QImage image(width, height, QImage::Format_Indexed8);
    QList<QRgb> table;
    for (int i = 0; i < colours; ++i)
        table.append(qRgb(i * 37 % 256, i * 91 % 256, i * 13 % 256));
    image.setColorTable(table);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, uint((x + 3 * y) % colours));
    return image;
}

// ---- Byte assembly --------------------------------------------------------------

class Out
{
public:
    explicit Out(bool little = true) : m_little(little) {}
    Out &u8(quint64 v) { m_bytes.append(char(v & 0xff)); return *this; }
    Out &u16(quint64 v) { return put(v, 2); }
    Out &u32(quint64 v) { return put(v, 4); }
    Out &u64(quint64 v) { return put(v, 8); }
    Out &raw(const QByteArray &b) { m_bytes.append(b); return *this; }
    Out &text(const char *s) { m_bytes.append(s); return *this; }
    Out &pad(qsizetype alignment)
    {
        while (m_bytes.size() % alignment)
            m_bytes.append('\0');
        return *this;
    }
    qsizetype size() const { return m_bytes.size(); }
    const QByteArray &bytes() const { return m_bytes; }
    void patch32(qsizetype at, quint32 v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes[at + i] = char(v >> (m_little ? 8 * i : 8 * (3 - i)));
    }

private:
    Out &put(quint64 v, int size)
    {
        for (int i = 0; i < size; ++i)
            m_bytes.append(char(v >> (m_little ? 8 * i : 8 * (size - 1 - i))));
        return *this;
    }
    bool m_little;
    QByteArray m_bytes;
};

// ---- BMP ------------------------------------------------------------------------

struct BmpLayout
{
    int headerSize = 40;       // 12 is the old OS/2 header
    qint32 width = 0, height = 0; // negative height: rows top down
    int bitsPerPixel = 8;
    quint32 compression = 0;   // 0 none, 1 RLE8, 2 RLE4, 3 bit fields
    QList<QRgb> palette;
    QList<quint32> masks;      // red, green, blue for bit fields
};

QByteArray bmpFile(const BmpLayout &l, const QByteArray &pixels)
{
    const int paletteEntry = l.headerSize == 12 ? 3 : 4;
    const quint32 dataOffset = 14 + l.headerSize + quint32(l.masks.size()) * 4
                               + quint32(l.palette.size()) * paletteEntry;
    Out o;
    o.text("BM").u32(dataOffset + pixels.size()).u16(0).u16(0).u32(dataOffset);
    o.u32(l.headerSize);
    if (l.headerSize == 12) {
        o.u16(l.width).u16(l.height).u16(1).u16(l.bitsPerPixel);
    } else {
        o.u32(quint32(l.width)).u32(quint32(l.height)).u16(1).u16(l.bitsPerPixel);
        o.u32(l.compression).u32(pixels.size()).u32(2835).u32(2835);
        o.u32(l.palette.size()).u32(0);
    }
    for (quint32 mask : l.masks)
        o.u32(mask);
    for (QRgb c : l.palette) {
        o.u8(qBlue(c)).u8(qGreen(c)).u8(qRed(c));
        if (paletteEntry == 4)
            o.u8(0);
    }
    return o.raw(pixels).bytes();
}

// A 108 or 124-byte info header, uncompressed, with the masks those headers carry and
// the sRGB colour space.
QByteArray bmpLongHeaderFile(int headerSize, qint32 width, qint32 height, int bitsPerPixel, quint32 alphaMask,
                             const QByteArray &pixels)
{
    const quint32 dataOffset = 14 + quint32(headerSize);
    Out o;
    o.text("BM").u32(dataOffset + pixels.size()).u16(0).u16(0).u32(dataOffset);
    o.u32(headerSize).u32(quint32(width)).u32(quint32(height)).u16(1).u16(bitsPerPixel);
    o.u32(0).u32(pixels.size()).u32(2835).u32(2835).u32(0).u32(0);
    o.u32(0xff0000).u32(0xff00).u32(0xff).u32(alphaMask).u32(0x73524742);
    while (o.size() < qsizetype(dataOffset))
        o.u8(0);
    return o.raw(pixels).bytes();
}

QList<QRgb> greyPalette(int n)
{
    QList<QRgb> p;
    for (int i = 0; i < n; ++i)
        p.append(qRgb(i * 255 / (n - 1), i * 255 / (n - 1), 255 - i * 255 / (n - 1)));
    return p;
}

void bmpSeeds()
{
    for (const auto &[name, image] : std::initializer_list<std::pair<const char *, QImage>>{
             {"rgb-1x1", pattern(1, 1, QImage::Format_RGB32)},
             {"rgb-17x5", pattern(17, 5, QImage::Format_RGB32)},
             {"argb-8x8", pattern(8, 8, QImage::Format_ARGB32)},
             {"mono-9x3", pattern(9, 3, QImage::Format_Mono)},
             {"pal4-7x3", paletted(7, 3, 4)},
             {"pal256-16x2", paletted(16, 2, 256)},
             {"rgb888-5x4", pattern(5, 4, QImage::Format_RGB888)},
         })
        save("bmp", QString::fromLatin1(name) + QStringLiteral(".bmp"), qtWrite(image, "bmp"));

    // RLE8, 8 x 4, rows bottom up: runs, an absolute run, end of line, end of bitmap.
    // Every pixel written: streams that skip some (delta, early end) are refused.
    {
        Out rle;
        rle.u8(4).u8(1).u8(4).u8(2).u8(0).u8(0);            // run, run, end of line
        rle.u8(0).u8(4).u8(3).u8(4).u8(5).u8(6).u8(4).u8(7).u8(0).u8(0); // absolute 4, run 4
        rle.u8(0).u8(3).u8(1).u8(2).u8(3).u8(0).u8(5).u8(6).u8(0).u8(0); // absolute 3 padded, run 5
        rle.u8(8).u8(5).u8(0).u8(1);                         // run, end of bitmap
        save("bmp", QStringLiteral("rle8-8x4.bmp"),
             bmpFile({40, 8, 4, 8, 1, greyPalette(8), {}}, rle.bytes()));
    }
    // RLE4, 8 x 2: a run of alternating nibbles, an absolute run padded to a word.
    {
        Out rle;
        rle.u8(8).u8(0x12).u8(0).u8(0);
        rle.u8(0).u8(5).u8(0x34).u8(0x56).u8(0x70).u8(0).u8(3).u8(0x11).u8(0).u8(1);
        save("bmp", QStringLiteral("rle4-8x2.bmp"),
             bmpFile({40, 8, 2, 4, 2, greyPalette(16), {}}, rle.bytes()));
    }
    // 16 bits per pixel with 5-6-5 bit fields, 3 x 2 (rows padded to 8 bytes).
    {
        Out px;
        for (int y = 0; y < 2; ++y) {
            px.u16(0xf800).u16(0x07e0).u16(0x001f * (y + 1));
            px.pad(4);
        }
        save("bmp", QStringLiteral("bitfields565-3x2.bmp"),
             bmpFile({40, 3, 2, 16, 3, {}, {0xf800, 0x07e0, 0x001f}}, px.bytes()));
        Out px555; // 16 bits without fields means 5-5-5
        for (int y = 0; y < 2; ++y)
            px555.u16(0x7c00).u16(0x03e0).u16(0x001f).pad(4);
        save("bmp", QStringLiteral("rgb555-3x2.bmp"), bmpFile({40, 3, 2, 16, 0, {}, {}}, px555.bytes()));
    }
    // Old 12-byte header, 24 bits; top-down 24 bits; 4-bit palette, uncompressed.
    {
        Out px;
        for (int y = 0; y < 2; ++y)
            px.u8(255).u8(0).u8(y * 100).u8(0).u8(255).u8(0).pad(4);
        save("bmp", QStringLiteral("os2-2x2.bmp"), bmpFile({12, 2, 2, 24, 0, {}, {}}, px.bytes()));
        save("bmp", QStringLiteral("topdown-2x2.bmp"), bmpFile({40, 2, -2, 24, 0, {}, {}}, px.bytes()));
        Out nib;
        nib.u8(0x01).u8(0x23).u8(0x40).u8(0).u8(0xfe).u8(0xdc).u8(0xb0).u8(0);
        save("bmp", QStringLiteral("pal16-5x2.bmp"), bmpFile({40, 5, 2, 4, 0, greyPalette(16), {}}, nib.bytes()));
    }
    // The longer headers: 32 bits with alpha in the top byte, rows top down; 24 bits.
    {
        Out argb;
        for (int i = 0; i < 6; ++i)
            argb.u8(i * 40).u8(255 - i * 40).u8(i * 7).u8(i * 50);
        save("bmp", QStringLiteral("v5-argb-3x2.bmp"), bmpLongHeaderFile(124, 3, -2, 32, 0xff000000u, argb.bytes()));
        Out bgr;
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 5; ++x)
                bgr.u8(x * 50).u8(y * 200).u8(255 - x * 50);
            bgr.pad(4);
        }
        save("bmp", QStringLiteral("v4-rgb-5x2.bmp"), bmpLongHeaderFile(108, 5, 2, 24, 0, bgr.bytes()));
    }
}

// ---- XPM, PNG, PNM, JPEG --------------------------------------------------------

void xpmSeeds()
{
    save("xpm", QStringLiteral("argb-6x4.xpm"), qtWrite(pattern(6, 4, QImage::Format_ARGB32), "xpm"));
    save("xpm", QStringLiteral("pal4-5x3.xpm"), qtWrite(paletted(5, 3, 4), "xpm"));
    save("xpm", QStringLiteral("mono-9x2.xpm"), qtWrite(pattern(9, 2, QImage::Format_Mono), "xpm"));
    // Enough colours that the writer needs two characters per pixel.
    save("xpm", QStringLiteral("pal103-100x2.xpm"), qtWrite(paletted(100, 2, 200), "xpm"));
    save("xpm", QStringLiteral("named-3x2.xpm"),
         "/* XPM */\nstatic char *x[] = {\n/* width height colours chars */\n"
         "\"3 2 3 2\",\n\"  c None\",\n\".a c red\",\n\"#b c #00FF0080\",\n"
         "\"  .a#b\",\n\"#b  .a\"\n};\n");
}

void pngSeeds()
{
    for (const auto &[name, image] : std::initializer_list<std::pair<const char *, QImage>>{
             {"rgb-1x1", pattern(1, 1, QImage::Format_RGB32)},
             {"argb-7x5", pattern(7, 5, QImage::Format_ARGB32)},
             {"mono-10x3", pattern(10, 3, QImage::Format_Mono)},
             {"pal4-5x5", paletted(5, 5, 4)},
             {"pal256-16x4", paletted(16, 4, 256)},
             {"grey8-6x3", pattern(6, 3, QImage::Format_Grayscale8)},
             {"grey16-4x3", pattern(4, 3, QImage::Format_Grayscale16)},
             {"rgba64-3x3", pattern(3, 3, QImage::Format_RGBA64)},
         })
        save("png", QString::fromLatin1(name) + QStringLiteral(".png"), qtWrite(image, "png"));
    save("png", QStringLiteral("text-4x4.png"),
         qtWrite(pattern(4, 4, QImage::Format_RGB32), "png", {.compression = 0, .text = QStringLiteral("seed")}));
    QImage indexedAlpha = paletted(4, 4, 3);
    indexedAlpha.setColor(1, qRgba(10, 20, 30, 0));
    save("png", QStringLiteral("pal-trns-4x4.png"), qtWrite(indexedAlpha, "png"));
    // As image editors write them: gamma, sRGB's primaries and dates as text after the header.
    const QByteArray plain = qtWrite(pattern(5, 4, QImage::Format_RGB32), "png");
    const QByteArray primaries = QByteArray::fromHex("00007a2600008084" "0000fa00000080e8" "000075300000ea60"
                                                     "00003a9800001770");
    save("png", QStringLiteral("editor-5x4.png"),
         plain.left(33) + pngChunk("gAMA", QByteArray::fromHex("0000b18f")) + pngChunk("cHRM", primaries)
             + pngChunk("tEXt", QByteArray("date:create\0" "2026-12-17", 22)) + plain.mid(33));
    // Deflate blocks with Huffman codes zlib's compressor never writes: incomplete ones,
    // which Qt refuses, and the one incomplete code zlib takes.
    for (const OddPng &odd : oddDeflatePngs()) {
        const QString name = QString::fromLatin1(odd.name).replace(QRegularExpression(QStringLiteral("[^a-z0-9]+")),
                                                                   QStringLiteral("-"));
        save("png", QStringLiteral("deflate-%1.png").arg(name), odd.png, !odd.zlibTakes);
    }
}

void pnmSeeds()
{
    save("ppm", QStringLiteral("raw-5x3.pbm"), qtWrite(pattern(5, 3, QImage::Format_Mono), "pbm"));
    save("ppm", QStringLiteral("raw-9x2.pgm"), qtWrite(pattern(9, 2, QImage::Format_Grayscale8), "pgm"));
    save("ppm", QStringLiteral("raw-4x4.ppm"), qtWrite(pattern(4, 4, QImage::Format_RGB32), "ppm"));
    Out commented; // comments where Qt's reader takes them, the last ending the maximum
    commented.text("P6\n# seed\n3 2 # size\n255# pixels next\n");
    for (int i = 0; i < 18; ++i)
        commented.u8(i * 14);
    save("ppm", QStringLiteral("raw-comments-3x2.ppm"), commented.bytes());
    save("ppm", QStringLiteral("ascii-3x2.pbm"), "P1\n# comment\n3 2\n1 0 1\n0 1 0\n");
    save("ppm", QStringLiteral("ascii-3x2.pgm"), "P2\n3 2\n15\n0 7 15\n15 7 0\n");
    save("ppm", QStringLiteral("ascii-2x2.ppm"), "P3 2 2 255 255 0 0 0 255 0 0 0 255 9 9 9\n");
    Out grey16;
    grey16.text("P5\n2 2\n1000\n");
    for (int v : {0, 250, 999, 1000})
        grey16.u8(v >> 8).u8(v & 0xff);
    save("ppm", QStringLiteral("raw16-2x2.pgm"), grey16.bytes());
    Out rgb16;
    rgb16.text("P6 1 2 65535\n");
    for (int v : {65535, 0, 32768, 1, 2, 3})
        rgb16.u8(v >> 8).u8(v & 0xff);
    save("ppm", QStringLiteral("raw16-1x2.ppm"), rgb16.bytes());
}

void jpegSeeds()
{
    const QImage rgb = pattern(17, 9, QImage::Format_RGB32);
    save("jpg", QStringLiteral("q75-17x9.jpg"), qtWrite(rgb, "jpeg", {.quality = 75}));
    save("jpg", QStringLiteral("q5-17x9.jpg"), qtWrite(rgb, "jpeg", {.quality = 5}));
    save("jpg", QStringLiteral("q100-1x1.jpg"), qtWrite(pattern(1, 1, QImage::Format_RGB32), "jpeg", {.quality = 100}));
    save("jpg", QStringLiteral("progressive-17x9.jpg"), qtWrite(rgb, "jpeg", {.quality = 75, .progressive = true}));
    save("jpg", QStringLiteral("optimized-17x9.jpg"), qtWrite(rgb, "jpeg", {.quality = 75, .optimized = true}));
    save("jpg", QStringLiteral("grey-8x8.jpg"), qtWrite(pattern(8, 8, QImage::Format_Grayscale8), "jpeg"));
    save("jpg", QStringLiteral("comment-4x4.jpg"),
         qtWrite(pattern(4, 4, QImage::Format_RGB32), "jpeg", {.quality = 50, .text = QStringLiteral("seed")}));
}

// ---- TIFF -----------------------------------------------------------------------

struct TiffEntry
{
    quint16 tag;
    quint16 type; // 3 SHORT, 4 LONG, 16 LONG8
    QList<quint64> values;
};

// One directory after the pixel data. Strip and tile offsets are given relative to
// the data and moved past the header here.
QByteArray tiffFile(bool little, bool bigTiff, QList<TiffEntry> entries, const QByteArray &data)
{
    const quint64 headerSize = bigTiff ? 16 : 8;
    for (TiffEntry &e : entries)
        if (e.tag == 273 || e.tag == 324)
            for (quint64 &v : e.values)
                v += headerSize;
    Out o(little);
    o.text(little ? "II" : "MM").u16(bigTiff ? 43 : 42);
    if (bigTiff)
        o.u16(8).u16(0);
    const qsizetype directoryField = o.size();
    bigTiff ? o.u64(0) : o.u32(0);
    o.raw(data).pad(bigTiff ? 8 : 2);
    const quint64 directory = quint64(o.size());
    const quint64 entrySize = bigTiff ? 20 : 12, inlineSize = bigTiff ? 8 : 4;
    quint64 extra = directory + (bigTiff ? 8 : 2) + entries.size() * entrySize + inlineSize;
    QByteArray outOfLine;
    Out dir(little);
    bigTiff ? dir.u64(entries.size()) : dir.u16(entries.size());
    Out spill(little);
    for (const TiffEntry &e : entries) {
        const int size = e.type == 3 ? 2 : e.type == 4 ? 4 : 8;
        dir.u16(e.tag).u16(e.type);
        bigTiff ? dir.u64(e.values.size()) : dir.u32(e.values.size());
        Out values(little);
        for (quint64 v : e.values)
            size == 2 ? values.u16(v) : size == 4 ? values.u32(v) : values.u64(v);
        if (quint64(values.size()) <= inlineSize) {
            dir.raw(values.bytes());
            for (quint64 i = values.size(); i < inlineSize; ++i)
                dir.u8(0);
        } else {
            const quint64 at = extra + quint64(spill.size());
            bigTiff ? dir.u64(at) : dir.u32(at);
            spill.raw(values.bytes()).pad(2);
        }
    }
    bigTiff ? dir.u64(0) : dir.u32(0);
    o.raw(dir.bytes()).raw(spill.bytes());
    QByteArray bytes = o.bytes();
    Out field(little);
    bigTiff ? field.u64(directory) : field.u32(directory);
    bytes.replace(directoryField, field.size(), field.bytes());
    return bytes;
}

void tiffSeeds()
{
    for (const auto &[name, image] : std::initializer_list<std::pair<const char *, QImage>>{
             {"rgb-5x3", pattern(5, 3, QImage::Format_RGB32)},
             {"argb-4x4", pattern(4, 4, QImage::Format_ARGB32)},
             {"mono-11x2", pattern(11, 2, QImage::Format_Mono)},
             {"pal4-3x3", paletted(3, 3, 4)},
             {"grey8-5x2", pattern(5, 2, QImage::Format_Grayscale8)},
             {"grey16-3x2", pattern(3, 2, QImage::Format_Grayscale16)},
             {"rgba64-2x2", pattern(2, 2, QImage::Format_RGBA64)},
         }) {
        save("tif", QString::fromLatin1(name) + QStringLiteral(".tif"), qtWrite(image, "tiff", {.compression = 0}));
        save("tif", QString::fromLatin1(name) + QStringLiteral("-lzw.tif"), qtWrite(image, "tiff", {.compression = 1}));
    }

    // 4 x 4 grey in two strips, big-endian; the same as BigTIFF.
    QByteArray grey;
    for (int i = 0; i < 16; ++i)
        grey.append(char(i * 16));
    const QList<TiffEntry> stripped{
        {256, 3, {4}}, {257, 3, {4}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
        {273, 4, {0, 8}}, {277, 3, {1}}, {278, 3, {2}}, {279, 4, {8, 8}},
    };
    save("tif", QStringLiteral("grey-strips-be.tif"), tiffFile(false, false, stripped, grey));
    QList<TiffEntry> big = stripped;
    big[5].type = 16;
    big[8].type = 16;
    save("tif", QStringLiteral("grey-strips-bigtiff.tif"), tiffFile(true, true, big, grey));

    // 20 x 20 grey in four 16 x 16 tiles.
    QByteArray tiles;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 256; ++i)
            tiles.append(char(t * 60 + i % 16));
    save("tif", QStringLiteral("grey-tiled.tif"),
         tiffFile(true, false,
                  {{256, 3, {20}}, {257, 3, {20}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}},
                   {277, 3, {1}}, {322, 3, {16}}, {323, 3, {16}},
                   {324, 4, {0, 256, 512, 768}}, {325, 4, {256, 256, 256, 256}}},
                  tiles));

    // 8 x 2 RGB, PackBits: one repeated run and one literal run per row.
    Out packed;
    for (int row = 0; row < 2; ++row) {
        packed.u8(quint8(-4)).u8(200);                     // 5 copies of one byte
        packed.u8(18);                                      // 19 literal bytes follow
        for (int i = 0; i < 19; ++i)
            packed.u8(i * 13);
    }
    save("tif", QStringLiteral("rgb-packbits.tif"),
         tiffFile(true, false,
                  {{256, 3, {8}}, {257, 3, {2}}, {258, 3, {8, 8, 8}}, {259, 3, {32773}},
                   {262, 3, {2}}, {273, 4, {0}}, {277, 3, {3}}, {278, 3, {2}},
                   {279, 4, {quint64(packed.size())}}},
                  packed.bytes()));
}

// ---- ICO and CUR ----------------------------------------------------------------

struct IconImage
{
    int width, height; // 256 is written as 0
    QByteArray data;   // a BMP without file header, or a whole PNG
    quint16 planesOrHotX = 1, bitsOrHotY = 32;
};

QByteArray iconFile(quint16 type, const QList<IconImage> &images)
{
    Out o;
    o.u16(0).u16(type).u16(images.size());
    quint32 offset = 6 + 16 * quint32(images.size());
    for (const IconImage &i : images) {
        o.u8(i.width & 0xff).u8(i.height & 0xff).u8(0).u8(0);
        o.u16(i.planesOrHotX).u16(i.bitsOrHotY).u32(i.data.size()).u32(offset);
        offset += quint32(i.data.size());
    }
    for (const IconImage &i : images)
        o.raw(i.data);
    return o.bytes();
}

// The image data of a one-image icon Qt wrote.
IconImage qtIconImage(const QImage &image)
{
    const QByteArray ico = qtWrite(image, "ico");
    if (ico.size() < 22)
        return {image.width(), image.height(), {}};
    const quint32 offset = qFromLittleEndian<quint32>(ico.constData() + 18);
    const quint16 bits = qFromLittleEndian<quint16>(ico.constData() + 12);
    return {image.width(), image.height(), ico.mid(offset), 1, bits};
}

// Qt's icon writer always writes 32 bits, so palette icons are made from its BMP
// writer: the bitmap without its file header, twice the height, then the AND mask.
IconImage paletteIconImage(const QImage &image)
{
    QByteArray dib = qtWrite(image, "bmp").mid(14);
    if (dib.size() < 40)
        return {image.width(), image.height(), {}};
    qToLittleEndian<qint32>(2 * image.height(), dib.data() + 8);
    const quint16 bits = qFromLittleEndian<quint16>(dib.constData() + 14);
    const int maskRow = (image.width() + 31) / 32 * 4;
    QByteArray mask(qsizetype(maskRow) * image.height(), '\0');
    mask[0] = char(0x80); // one transparent pixel
    return {image.width(), image.height(), dib + mask, 1, bits};
}

void iconSeeds()
{
    const IconImage argb16 = qtIconImage(pattern(16, 16, QImage::Format_ARGB32));
    const IconImage rgb32 = qtIconImage(pattern(32, 32, QImage::Format_RGB32));
    const IconImage pal8 = paletteIconImage(paletted(8, 8, 16));
    const IconImage mono = paletteIconImage(pattern(16, 16, QImage::Format_Mono));
    const IconImage png{24, 24, qtWrite(pattern(24, 24, QImage::Format_ARGB32), "png")};
    const QList<std::pair<const char *, QList<IconImage>>> icons{
        {"argb-16", {argb16}},  {"rgb-32", {rgb32}},  {"pal16-8", {pal8}},
        {"mono-16", {mono}},    {"png-24", {png}},    {"three", {argb16, rgb32, png}},
    };
    for (const auto &[name, images] : icons) {
        save("ico", QString::fromLatin1(name) + QStringLiteral(".ico"), iconFile(1, images));
        // A cursor is an icon with type 2 and a hot spot where planes and bits were.
        QList<IconImage> cursor = images;
        for (IconImage &i : cursor)
            i.planesOrHotX = 3, i.bitsOrHotY = 5;
        save("cur", QString::fromLatin1(name) + QStringLiteral(".cur"), iconFile(2, cursor));
    }
    // Qt's own files as they are, and one with only the type changed.
    const QByteArray whole = qtWrite(pattern(16, 16, QImage::Format_ARGB32), "ico");
    save("ico", QStringLiteral("qt-16.ico"), whole);
    QByteArray asCursor = whole;
    if (asCursor.size() > 2)
        asCursor[2] = 2;
    save("cur", QStringLiteral("qt-16-type2.cur"), asCursor);
}

// ---- ICNS -----------------------------------------------------------------------

QByteArray icnsElement(const char *type, const QByteArray &data)
{
    Out o(false);
    return o.text(type).u32(8 + data.size()).raw(data).bytes();
}

QByteArray icnsFile(const QList<QByteArray> &elements, bool withToc)
{
    QByteArray body;
    if (withToc) {
        Out toc(false);
        toc.text("TOC ").u32(8 + 8 * elements.size());
        for (const QByteArray &e : elements)
            toc.raw(e.left(8));
        body = toc.bytes();
    }
    for (const QByteArray &e : elements)
        body.append(e);
    Out o(false);
    return o.text("icns").u32(8 + body.size()).raw(body).bytes();
}

// The legacy run-length scheme: a byte below 0x80 starts n + 1 literals, one from
// 0x80 up repeats the next byte n - 125 times.
QByteArray icnsRuns(const QList<std::pair<int, quint8>> &runs)
{
    QByteArray out;
    for (const auto &[count, value] : runs) {
        out.append(char(count + 125));
        out.append(char(value));
    }
    return out;
}

void icnsSeeds()
{
    for (int size : {16, 32, 128})
        save("icns", QStringLiteral("qt-%1.icns").arg(size),
             qtWrite(pattern(size, size, QImage::Format_ARGB32), "icns"));

    // 16 x 16 in the old layouts: 1-bit icon and mask, 8-bit palette, RLE RGB + mask.
    QByteArray oneBit;
    for (int i = 0; i < 32; ++i)
        oneBit.append(char(i % 2 ? 0xf0 : 0x0f));
    for (int i = 0; i < 32; ++i)
        oneBit.append(char(0xff));
    QByteArray eightBit;
    for (int i = 0; i < 256; ++i)
        eightBit.append(char(i));
    QByteArray rgb; // each channel 256 bytes, 130 + 126 repeats
    for (quint8 value : {200, 100, 50})
        rgb.append(icnsRuns({{130, value}, {126, quint8(value / 2)}}));
    QByteArray mask(256, char(0xff));
    for (int i = 0; i < 64; ++i)
        mask[i] = 0;
    QByteArray literalRgb; // one literal run of 3 bytes, then repeats
    for (int channel = 0; channel < 3; ++channel)
        literalRgb.append(QByteArray("\x02\x10\x20\x30", 4)).append(icnsRuns({{130, 9}, {123, 7}}));

    const QByteArray icsMono = icnsElement("ics#", oneBit);
    const QByteArray ics8 = icnsElement("ics8", eightBit);
    const QByteArray is32 = icnsElement("is32", rgb);
    const QByteArray s8mk = icnsElement("s8mk", mask);
    save("icns", QStringLiteral("ics-mono.icns"), icnsFile({icsMono}, false));
    save("icns", QStringLiteral("ics8.icns"), icnsFile({ics8, icsMono}, false));
    save("icns", QStringLiteral("is32-mask.icns"), icnsFile({is32, s8mk}, false));
    save("icns", QStringLiteral("is32-mask-toc.icns"), icnsFile({is32, s8mk}, true));
    save("icns", QStringLiteral("is32-literal.icns"), icnsFile({icnsElement("is32", literalRgb)}, false));
    // A PNG element beside the old ones, with a table of contents.
    save("icns", QStringLiteral("mixed-toc.icns"),
         icnsFile({icsMono, icnsElement("ic07", qtWrite(pattern(128, 128, QImage::Format_ARGB32), "png"))},
                  true));
}

// ---- GIF ------------------------------------------------------------------------

// LZW with a clear code before the table would grow a bit wider, so every code has
// the starting width: valid, if never smaller than the pixels.
QByteArray gifLzw(const QByteArray &indices, int minCodeSize)
{
    const int clear = 1 << minCodeSize, end = clear + 1, width = minCodeSize + 1;
    const int perClear = (1 << width) - (clear + 2) - 1;
    QByteArray packed;
    quint32 accumulator = 0;
    int bits = 0;
    auto put = [&](int code) {
        accumulator |= quint32(code) << bits;
        bits += width;
        while (bits >= 8) {
            packed.append(char(accumulator & 0xff));
            accumulator >>= 8;
            bits -= 8;
        }
    };
    for (qsizetype i = 0; i < indices.size(); ++i) {
        if (i % perClear == 0)
            put(clear);
        put(quint8(indices[i]));
    }
    put(end);
    if (bits > 0)
        packed.append(char(accumulator & 0xff));
    QByteArray blocks; // sub-blocks of at most 255 bytes, then an empty one
    blocks.append(char(minCodeSize));
    for (qsizetype at = 0; at < packed.size(); at += 255) {
        const QByteArray part = packed.mid(at, 255);
        blocks.append(char(part.size())).append(part);
    }
    return blocks.append('\0');
}

struct GifFrame
{
    int left = 0, top = 0, width = 0, height = 0;
    QByteArray indices;
    QList<QRgb> localTable;    // empty: the global one
    bool interlaced = false;
    int transparent = -1;
    int delay = 0;
};

QByteArray gifFile(int width, int height, const QList<QRgb> &globalTable,
                   const QList<GifFrame> &frames, bool loop)
{
    auto tableBits = [](qsizetype n) { int b = 1; while ((1 << b) < n) ++b; return b; };
    auto table = [&](Out &o, const QList<QRgb> &colours) {
        for (int i = 0; i < (1 << tableBits(colours.size())); ++i) {
            const QRgb c = i < colours.size() ? colours[i] : 0;
            o.u8(qRed(c)).u8(qGreen(c)).u8(qBlue(c));
        }
    };
    Out o;
    o.text("GIF89a").u16(width).u16(height);
    o.u8(globalTable.isEmpty() ? 0 : 0x80 | 0x70 | (tableBits(globalTable.size()) - 1)).u8(0).u8(0);
    if (!globalTable.isEmpty())
        table(o, globalTable);
    if (loop)
        o.u8(0x21).u8(0xff).u8(11).text("NETSCAPE2.0").u8(3).u8(1).u16(0).u8(0);
    for (const GifFrame &f : frames) {
        if (f.transparent >= 0 || f.delay)
            o.u8(0x21).u8(0xf9).u8(4).u8(f.transparent >= 0 ? 0x09 : 0x04).u16(f.delay)
                .u8(std::max(f.transparent, 0)).u8(0);
        o.u8(0x2c).u16(f.left).u16(f.top).u16(f.width).u16(f.height);
        const int bitsUsed = tableBits(f.localTable.isEmpty() ? globalTable.size() : f.localTable.size());
        o.u8((f.localTable.isEmpty() ? 0 : 0x80 | (bitsUsed - 1)) | (f.interlaced ? 0x40 : 0));
        if (!f.localTable.isEmpty())
            table(o, f.localTable);
        QByteArray rows = f.indices;
        if (f.interlaced) { // rows stored in passes 0/8, 4/8, 2/4, 1/2
            rows.clear();
            for (auto [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}})
                for (int y = start; y < f.height; y += step)
                    rows.append(f.indices.mid(qsizetype(y) * f.width, f.width));
        }
        o.raw(gifLzw(rows, std::max(bitsUsed, 2)));
    }
    o.raw(QByteArray("\x21\xfe\x04seed\x00", 8)); // a comment block
    return o.u8(0x3b).bytes();
}

QByteArray indexRamp(int width, int height, int colours)
{
    QByteArray indices;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            indices.append(char((x + 2 * y) % colours));
    return indices;
}

void gifSeeds()
{
    // The smallest: one white pixel, as a reader would expect byte for byte.
    save("gif", QStringLiteral("1x1.gif"),
         QByteArray("GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00"
                    "\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b", 35));
    const QList<QRgb> four{qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 255)};
    const QList<QRgb> many = greyPalette(256);
    save("gif", QStringLiteral("4col-5x3.gif"), gifFile(5, 3, four, {{.width = 5, .height = 3, .indices = indexRamp(5, 3, 4)}}, false));
    save("gif", QStringLiteral("256col-trans-16x16.gif"),
         gifFile(16, 16, many, {{.width = 16, .height = 16, .indices = indexRamp(16, 16, 256), .transparent = 7}}, false));
    save("gif", QStringLiteral("interlaced-6x11.gif"),
         gifFile(6, 11, four, {{.width = 6, .height = 11, .indices = indexRamp(6, 11, 4), .interlaced = true}}, false));
    save("gif", QStringLiteral("local-table-4x4.gif"),
         gifFile(4, 4, {}, {{.width = 4, .height = 4, .indices = indexRamp(4, 4, 8), .localTable = greyPalette(8)}}, false));
    save("gif", QStringLiteral("animated-8x8.gif"),
         gifFile(8, 8, four,
                 {{.width = 8, .height = 8, .indices = indexRamp(8, 8, 4), .delay = 10},
                  {.left = 2, .top = 3, .width = 4, .height = 2, .indices = indexRamp(4, 2, 3),
                   .transparent = 1, .delay = 10}},
                 true));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv); // Qt finds its image plugins through it
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    outDir = QDir(QString::fromLocal8Bit(argv[1]));
    if (!outDir.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "make_seeds: cannot create %s\n", argv[1]);
        return 1;
    }
    for (const auto &make : {bmpSeeds, xpmSeeds, pngSeeds, pnmSeeds, jpegSeeds, tiffSeeds,
                             iconSeeds, icnsSeeds, gifSeeds})
        make();
    std::printf("make_seeds: %d files in %s\n", written, argv[1]);
    return 0;
}
