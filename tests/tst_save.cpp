/*
 * Saves pictures under many names, to many formats and into failing places, and checks what ends
 * up on disk. Data tables give a source, a target and an expected text; makeSource draws or loads
 * the picture, saveToFile writes it, and factsOf boils the written bytes down to a few words, so
 * that outcomes compares files and failure messages as one string. A fresh temporary folder comes
 * from init before every row, and folder listings taken before and after a save reveal leftovers.
 * In the cancellation test the saving and stepping threads hand over to each other through the
 * semaphores of CancelMidway.
 */
#include "support/filesystem.h"
#include "support/fixtures.h"
#include "work/failure.h"

#include <QSemaphore>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

namespace {

// What a written file says of itself, in a few words to compare.
QString pngFacts(const QByteArray &bytes)
{
    if (!bytes.startsWith("\x89PNG\r\n\x1a\n"))
        return "not png";
    QStringList chunks;
    int zlibLevel = -1;
    // Chunks start after the 8-byte signature. Each has a 4-byte length, a 4-byte type, the data
    // and a 4-byte checksum, so the next one lies 12 + length further on.
    for (qsizetype at = 8; at + 8 <= bytes.size();) {
        const quint32 length = qFromBigEndian<quint32>(bytes.constData() + at);
        const QByteArray type = bytes.mid(at + 4, 4);
        // A type is listed once, at its first place, so the text does not depend on how many IDAT
        // chunks the encoder splits the pixels into.
        if (!chunks.contains(type))
            chunks << type;
        // The data starts at at + 8 with the two-byte zlib header; the top two bits of its second
        // byte tell the compression level class, 0 to 3. Only the first IDAT has this header,
        // since later ones continue the same stream.
        if (type == "IDAT" && zlibLevel < 0)
            zlibLevel = quint8(bytes[at + 9]) >> 6;
        at += 12 + length;
    }
    // IHDR comes first, so its fields have fixed places: data from byte 16, width and height in 8
    // bytes, then depth at 24, colour type at 25 and interlace at 28.
    return QStringLiteral("colour type %1, depth %2, interlace %3, zlib level bits %4, chunks %5")
        .arg(int(bytes[25])).arg(int(bytes[24])).arg(int(bytes[28])).arg(zlibLevel).arg(chunks.join(' '));
}

QString jpegFacts(const QByteArray &bytes)
{
    QString frame;
    int components = 0, firstQuantiser = -1;
    // Walks the marker segments after the two-byte start marker. A segment's length counts its own
    // two bytes but not the two of the marker, hence the step of 2 + length.
    for (qsizetype at = 2; at + 4 <= bytes.size();) {
        const quint8 marker = quint8(bytes[at + 1]);
        const quint16 length = qFromBigEndian<quint16>(bytes.constData() + at + 2);
        // C0 is a baseline frame header and C2 a progressive one. Past marker and length come
        // precision (1 byte), height (2) and width (2), which puts the component count at at + 9.
        if (marker == 0xC0 || marker == 0xC2) {
            frame = marker == 0xC0 ? "baseline" : "progressive";
            components = quint8(bytes[at + 9]);
        }
        // The first value of the first quantiser table, after the byte at at + 4 that holds the
        // table's precision and number. It stands in for the quality setting: a change of quality
        // normally changes it.
        if (marker == 0xDB && firstQuantiser < 0)
            firstQuantiser = quint8(bytes[at + 5]);
        // Compressed data follows the scan header without any length, so the walk cannot go on
        // past it.
        if (marker == 0xDA)
            break;
        at += 2 + length;
    }
    return QStringLiteral("%1, %2 components, first quantiser %3").arg(frame).arg(components).arg(firstQuantiser);
}

// Reads the first image directory into a map of tag number to value, in the byte order the file
// declares. Bytes 4 to 7 hold the offset of that directory.
QString tiffFacts(const QByteArray &bytes)
{
    const bool little = bytes.startsWith("II");
    auto u16 = [&](qsizetype at) { return little ? qFromLittleEndian<quint16>(bytes.constData() + at) : qFromBigEndian<quint16>(bytes.constData() + at); };
    auto u32 = [&](qsizetype at) { return little ? qFromLittleEndian<quint32>(bytes.constData() + at) : qFromBigEndian<quint32>(bytes.constData() + at); };
    const quint32 directory = u32(4);
    QMap<int, quint32> tags;
    for (int i = 0; i < u16(directory); ++i) {
        // A directory is a two-byte count followed by 12-byte entries: tag at 0, type at 2, value
        // count at 4, and the value or its offset at 8.
        const qsizetype entry = directory + 2 + 12 * i;
        // One or two shorts (type 3) fit into the four-byte value field and sit at its start. Read
        // as 32 bits, a big-endian 1 would come out as 65536, so these are read as 16 bits.
        const bool inlineShort = u16(entry + 2) == 3 && u32(entry + 4) <= 2;
        tags[u16(entry)] = inlineShort ? u16(entry + 8) : u32(entry + 8);
    }
    // Three or more 16-bit depths take at least 6 bytes and no longer fit into the entry, so tag
    // 258 then holds an offset. With 4 samples the first depth is read from there.
    const quint32 bits = tags[277] > 2 ? u16(tags[258]) : tags[258]; // the first of the per-sample list
    return QStringLiteral("compression %1, photometric %2, samples %3, bits %4, extra samples %5")
        .arg(tags[259]).arg(tags[262]).arg(tags[277]).arg(bits).arg(tags.contains(338) ? "yes" : "no");
}

// The file header takes 14 bytes; in the info header after it the bit depth is at 14 and the
// compression at 16, thus at 28 and 30 of the file.
QString bmpFacts(const QByteArray &bytes)
{
    return QStringLiteral("%1, %2 bits, compression %3")
        .arg(QString::fromLatin1(bytes.left(2)))
        .arg(qFromLittleEndian<quint16>(bytes.constData() + 28))
        .arg(qFromLittleEndian<quint32>(bytes.constData() + 30));
}

QString factsOf(const QByteArray &bytes)
{
    if (bytes.startsWith("BM"))
        return bmpFacts(bytes);
    if (bytes.startsWith("\x89PNG"))
        return pngFacts(bytes);
    if (bytes.startsWith("\xFF\xD8"))
        return jpegFacts(bytes);
    if (bytes.startsWith("II*") || bytes.startsWith("MM\0*"))
        return tiffFacts(bytes);
    if (bytes.startsWith("/* XPM */\n")) {
        // One colour line in this form is enough to match; the text is not checked line by line.
        const bool hexColours = QRegularExpression(" c #[0-9a-fA-F]{6}\",\n").match(QString::fromLatin1(bytes)).hasMatch();
        return hexColours ? "xpm, #rrggbb colours" : "xpm, other colours";
    }
    // For the anymaps these two bytes are the whole answer: P4, P5 or P6 names the binary bitmap,
    // greymap or pixmap.
    return QString::fromLatin1(bytes.left(2));
}

// The expected facts pin down encoder settings as well as the format, so a changed compression,
// depth or quality fails the rows that use them.
const QString bmp24 = "BM, 24 bits, compression 0";
const QString png = "colour type 2, depth 8, interlace 0, zlib level bits 3, chunks IHDR pHYs IDAT IEND";
const QString jpeg = "baseline, 3 components, first quantiser 8";
const QString tiff = "compression 1, photometric 2, samples 4, bits 8, extra samples yes";
const QString xpm = "xpm, #rrggbb colours";
const QString kept = "the loaded file's bytes";
QString conversion(const QString &from, const QString &to)
{
    return QStringLiteral("TODO: Conversion for vector or icon images of format \"%1\" to \"%2\"!").arg(from, to);
}

// Cancels a save as the user does, once the save is held midway: the first step after
// that throws. The runner sets the stop flag before it steps while the save winds down,
// so by the first of those steps stop is set, and the held save goes on from there.
class CancelMidway : public Progress
{
public:
    void step() override
    {
        // Taking the permit makes this throw once for one release. Without a permit it returns at
        // once, so steps before the hold let the save go on.
        if (held.tryAcquire())
            throw Cancelled();
    }
    void stepWhileStopping() override
    {
        // May be called many times while the save winds down; only the first call releases, so
        // stopIsSet never gathers spare permits.
        if (!m_released) {
            m_released = true;
            stopIsSet.release();
        }
    }
    QSemaphore held, stopIsSet;

private:
    bool m_released = false;
};

// Pixels no encoder makes short work of, so that each writes in many pieces.
QImage noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 state = 12345;
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
            // A linear congruential generator that wraps at 2^32. The fixed start value gives the
            // same picture on every run.
            state = state * 1664525u + 1013904223u;
            // Drops the lowest 8 bits, which repeat soonest in such a generator, and leaves 24
            // bits for red, green and blue.
            image.setPixel(x, y, state >> 8);
        }
    return image;
}

} // namespace

class TestSave : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void outcomes_data();
    void outcomes();
    void emptyPictureWritesNothing();
    void tooLongForXpmAndAnymap_data();
    void tooLongForXpmAndAnymap();
    void failingDisks_data();
    void failingDisks();
    void oddNames_data();
    void oddNames();
    void conversionWithoutMemory();
    void cancelledThroughQtWriters_data();
    void cancelledThroughQtWriters();

private:
    // A picture holding a drawing, or the fixture of the given format loaded from a file.
    void makeSource(PictureAndFiles &picture, const QString &source);

    std::unique_ptr<QTemporaryDir> m_folder;
};

void TestSave::initTestCase()
{
    // Root may write to read-only files and folders, so the read-only rows of failingDisks mean
    // something only where permission bits bind the process.
    honourFilePermissions();
}

void TestSave::init()
{
    // Qt Test calls this before every data row, and the assignment deletes the previous folder
    // with its files. The _data functions run earlier, so they cannot use the folder's path.
    m_folder = std::make_unique<QTemporaryDir>();
}

void TestSave::makeSource(PictureAndFiles &picture, const QString &source)
{
    if (source == "drawing") {
        Canvas &canvas = picture.canvas();
        canvas.setPenWidth(3);
        canvas.setPenColor(0x00FFFF);
        canvas.setBrushColor(0xFF0000);
        canvas.rectangle(10, 10, 300, 200);
        return;
    }
    const QString name = m_folder->filePath("source." + source);
    const QString qtFormat = source == "jpg" ? "jpeg" : source;
    // For "empty.png" a file of no bytes named source.empty.png is written; its extension is still
    // png, so it is loaded as one.
    writeFile(name, source == "empty.png" ? QByteArray() : encodedFixture(qtFormat, testPattern({16, 16}, source == "png")));
    picture.loadFromFile(name);
}

void TestSave::outcomes_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("outcome"); // facts of the written file, or the failure's message
    QTest::addColumn<bool>("samePixels"); // a lossless conversion: the corners load back alike

    // Names without an extension are written in the picture's own format, bmp for a drawing. The
    // dot in "dir.d" belongs to the folder and does not count as one.
    for (const QString name : {"a.bmp", "a.BMP", "dir.d/picture", "picture."})
        QTest::addRow("drawing to %s", qPrintable(name)) << "drawing" << name << bmp24 << false;
    QTest::newRow("drawing to png") << "drawing" << "a.png" << png << false;
    for (const QString name : {"a.jpg", "a.jpeg", "a.jpe", "a.jfif"})
        QTest::addRow("drawing to %s", qPrintable(name)) << "drawing" << name << jpeg << false;
    QTest::newRow("drawing to tif") << "drawing" << "a.tif" << tiff << false;
    QTest::newRow("drawing to tiff") << "drawing" << "a.tiff" << tiff << false;
    QTest::newRow("drawing to xpm") << "drawing" << "a.xpm" << xpm << false;
    QTest::newRow("drawing to pbm") << "drawing" << "a.pbm" << "P4" << false;
    QTest::newRow("drawing to pgm") << "drawing" << "a.pgm" << "P5" << false;
    QTest::newRow("drawing to ppm") << "drawing" << "a.ppm" << "P6" << false;
    QTest::newRow("drawing to gif") << "drawing" << "a.gif" << "Abstract method called" << false;
    QTest::newRow("drawing to ico") << "drawing" << "a.ico" << conversion("bmp", "ico") << false;
    QTest::newRow("drawing to ICNS") << "drawing" << "a.ICNS" << conversion("bmp", "icns") << false;
    QTest::newRow("drawing to cur") << "drawing" << "a.cur" << conversion("bmp", "cur") << false;
    QTest::newRow("drawing to unknown") << "drawing" << "a.jp" << "Unknown picture extension" << false;

    // Where source and target are one format the file's bytes are copied, not encoded again. Equal
    // bytes already imply equal pixels, so samePixels stays false in these rows.
    QTest::newRow("png to png") << "png" << "b.png" << kept << false;
    QTest::newRow("png to PNG") << "png" << "b.PNG" << kept << false;
    QTest::newRow("png, no extension") << "png" << "b" << kept << false;
    QTest::newRow("png to bmp") << "png" << "b.bmp" << bmp24 << true;
    QTest::newRow("png to jpg") << "png" << "b.jpg" << jpeg << false;
    QTest::newRow("png to gif") << "png" << "b.gif" << "Abstract method called" << false;
    QTest::newRow("png to cur") << "png" << "b.cur" << conversion("png", "cur") << false;
    // pgm and ppm count as one format, so the greymap's bytes land unchanged in a file named .ppm.
    QTest::newRow("pgm to ppm: one format") << "pgm" << "b.ppm" << kept << false;
    QTest::newRow("pgm to png") << "pgm" << "b.png" << png << true;
    QTest::newRow("gif to gif") << "gif" << "b.gif" << kept << false;
    QTest::newRow("gif to tif") << "gif" << "b.tif" << tiff << true;
    QTest::newRow("jpg to jpeg") << "jpg" << "b.jpeg" << kept << false;
    QTest::newRow("tiff to png") << "tiff" << "b.png" << png << true;
    QTest::newRow("xpm to bmp") << "xpm" << "b.bmp" << bmp24 << true;
    QTest::newRow("ico to ico") << "ico" << "b.ico" << kept << false;
    QTest::newRow("ico to png") << "ico" << "b.png" << conversion("ico", "png") << false;
    QTest::newRow("ico to cur") << "ico" << "b.cur" << conversion("ico", "cur") << false;
    QTest::newRow("cur, no extension") << "cur" << "b" << kept << false;
    QTest::newRow("icns to icns") << "icns" << "b.icns" << kept << false;
    QTest::newRow("icns to ico") << "icns" << "b.ico" << conversion("icns", "ico") << false;
    // No bytes are still bytes to copy, so png to png succeeds, while bmp needs an image to encode
    // and fails.
    QTest::newRow("empty png to png") << "empty.png" << "b.png" << kept << false;
    QTest::newRow("empty png to bmp") << "empty.png" << "b.bmp"
                                      << "Unable to encode the image as BMP: Image is empty" << false;
}

// The picture never changes; a failure writes no file at all.
void TestSave::outcomes()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, outcome);
    QFETCH(bool, samePixels);

    PictureAndFiles picture;
    makeSource(picture, source);
    // A copy taken before the save, against which format, file bytes and image are compared on
    // success and on failure alike.
    const Graphic before = *picture.graphic();
    // Made before the listing, or the new folder itself would show up as a difference when a save
    // fails.
    QDir(m_folder->path()).mkpath("dir.d");
    const QStringList entriesBefore = entriesOf(m_folder->path());
    const QString path = m_folder->filePath(target);

    QString result;
    try {
        picture.saveToFile(path);
        const QByteArray written = readFile(path);
        // Copied bytes are recognised first; otherwise a copied png would be described by its
        // facts and never match the expected text. A drawing has no file bytes and goes straight
        // to factsOf.
        result = before.fileBytes && written == before.fileBytes->bytes() ? kept : factsOf(written);
        if (samePixels) {
            const QImage back = QImage::fromData(written);
            const QPoint last(before.image.width() - 1, before.image.height() - 1);
            QCOMPARE(pixelAt(back, 0, 0), pixelAt(before.image, 0, 0));
            QCOMPARE(pixelAt(back, last.x(), last.y()), pixelAt(before.image, last.x(), last.y()));
        }
    } catch (const Failure &failure) {
        result = failure.message();
        QCOMPARE(entriesOf(m_folder->path()), entriesBefore);
    }
    QCOMPARE(result, outcome);
    QCOMPARE(picture.graphic()->format, before.format);
    QVERIFY(picture.graphic()->fileBytes == before.fileBytes);
    QCOMPARE(picture.graphic()->image, before.image);
}

void TestSave::emptyPictureWritesNothing()
{
    const QString path = m_folder->filePath("old.png");
    writeFile(path, "old");
    PictureAndFiles picture;
    // With nothing in the picture the save returns without a failure, and leaves an existing file
    // as it is instead of emptying or removing it.
    picture.saveToFile(path);
    picture.saveToFile(m_folder->filePath("new.png"));
    QCOMPARE(readFile(path), QByteArray("old"));
    QCOMPARE(entriesOf(m_folder->path()), QStringList{"old.png"});
}

void TestSave::tooLongForXpmAndAnymap_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("message"); // empty: saved

    // The limit is 32767, or 2^15 - 1, on either side: 32768 is refused for xpm and pgm, 32767
    // passes for ppm, and png takes 32768.
    QTest::newRow("xpm, wide") << QSize(32768, 1) << "a.xpm" << "Unable to encode the image as XPM: it is wider or taller than 32767 pixels";
    QTest::newRow("pgm, tall") << QSize(1, 32768) << "a.pgm" << "Unable to encode the image as PGM: it is wider or taller than 32767 pixels";
    QTest::newRow("ppm, longest readable") << QSize(32767, 1) << "a.ppm" << "";
    QTest::newRow("png, wide") << QSize(32768, 1) << "a.png" << "";
}

// Qt cannot read these back: refuse rather than write a file the editor cannot open.
void TestSave::tooLongForXpmAndAnymap()
{
    QFETCH(QSize, size);
    QFETCH(QString, target);
    QFETCH(QString, message);

    PictureAndFiles picture;
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::green);
    // Without file bytes there is nothing to copy, so the save has to encode the image and meets
    // the length check.
    picture.setGraphic(Graphic{&bitmapFormat(), image, std::nullopt});
    const QString path = m_folder->filePath(target);
    try {
        picture.saveToFile(path);
        PictureAndFiles loaded;
        loaded.loadFromFile(path);
        QCOMPARE(loaded.graphic()->image.size(), size);
        // Arriving here with a message expected means the refusal never came.
        QVERIFY(message.isEmpty());
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), message);
        QVERIFY(!QFile::exists(path));
    }
}

void TestSave::failingDisks_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("failure");

    const QList<std::pair<QString, QString>> saves{
        {"drawing", "bmp"}, {"drawing", "xpm"}, {"drawing", "png"}, {"drawing", "pbm"}, {"drawing", "pgm"},
        {"drawing", "ppm"}, {"drawing", "jpg"}, {"drawing", "tif"}, {"png", "png"}};
    // Nine saves times five failures make 45 rows. The png to png save copies loaded bytes where
    // the drawings are encoded, so both ways of writing meet every failure.
    for (const auto &[source, ext] : saves)
        for (const QString failure : {"read-only folder", "read-only file", "missing folder", "folder as target", "disk full"})
            QTest::addRow("%s to %s, %s", qPrintable(source), qPrintable(ext), qPrintable(failure))
                << source << ext << failure;
}

// The old file stays byte for byte and no temporary file is left behind.
void TestSave::failingDisks()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, failure);

    PictureAndFiles picture;
    makeSource(picture, source);
    const QString folder = m_folder->filePath("out");
    QDir().mkpath(folder);
    const QByteArray old(64 * 1024, 'o'); // larger than any of the pictures
    QString path = folder + "/old." + target;
    writeFile(path, old);
    QString expected = "Unable to create file \"" + path + "\"";
    std::unique_ptr<FileSizeLimit> limit;
    if (failure == "read-only folder") {
        // Without the write bit no entry can be made in the folder; the execute bit stays so that
        // the old file in it can still be reached.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
    } else if (failure == "read-only file") {
        // The folder remains writable here, so the old file could be replaced by a rename despite
        // its own permissions; the save is expected to refuse.
        QFile::setPermissions(path, QFile::ReadOwner);
    } else if (failure == "missing folder") {
        path = folder + "/missing/new." + target;
        expected = "Unable to create file \"" + path + "\"";
    } else if (failure == "folder as target") {
        path = folder + "/dir." + target;
        QDir().mkpath(path);
        expected = "Unable to create file \"" + path + "\"";
    } else {
        // Set only now, since the writes of the source and the old file above would otherwise fall
        // under the limit too.
        limit = std::make_unique<FileSizeLimit>(32);
        expected = source == "drawing" ? "Error while saving image." : "Error while saving bitmap.";
    }
    // Listed after the branches, so that the folder made as a target is counted in.
    const QStringList entries = entriesOf(folder);

    QString message;
    try {
        picture.saveToFile(path);
    } catch (const Failure &error) {
        message = error.message();
    }
    limit.reset();
    // Has to come before the checks, as a failed QCOMPARE leaves the function and the temporary
    // folder could not be deleted while "out" is read-only.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(message, expected);
    QCOMPARE(readFile(folder + "/old." + target), old);
    QCOMPARE(entriesOf(folder), entries);
}

void TestSave::oddNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("failure"); // empty: saved and loaded back

    QTest::newRow("cyrillic") << "рисунок.png" << "";
    QTest::newRow("spaces") << "my new picture.bmp" << "";
    QTest::newRow("several dots") << "a.b.c.tif" << "";
    QTest::newRow("folder with dots") << "v1.2.d/pic.jpg" << "";
    QTest::newRow("cyrillic folder") << "папка/снимок.ppm" << "";
    // The save succeeds as bmp, but loading does not fall back to a format, so the message comes
    // from the second half of the test.
    QTest::newRow("ends in a dot: bmp, unknown on load") << "picture." << "Unknown picture extension";
    // 246 + 4 = 250 characters stay within the 255 that common file systems allow in a name; 252 +
    // 4 = 256 in the next row do not.
    QTest::newRow("250 characters") << QString(246, 'x') + ".png" << "";
    QTest::newRow("256 characters: too long") << QString(252, 'x') + ".png" << "Unable to create file \"%1\"";
    // Only 134 characters, but this letter takes two bytes in UTF-8: 2 * 130 + 4 = 264 bytes,
    // above a limit of 255 bytes.
    QTest::newRow("long cyrillic: too many bytes") << QString(130, QChar(0x0436)) + ".xpm" << "Unable to create file \"%1\"";
}

void TestSave::oddNames()
{
    QFETCH(QString, name);
    QFETCH(QString, failure);

    const QString path = m_folder->filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    PictureAndFiles picture;
    makeSource(picture, "drawing");
    QString message;
    try {
        picture.saveToFile(path);
        PictureAndFiles loaded;
        loaded.loadFromFile(path);
        QCOMPARE(loaded.graphic()->image.size(), QSize(400, 400));
    } catch (const Failure &error) {
        message = error.message();
    }
    // The full path is known only here, so the tables hold %1 in its place. Calling arg on a text
    // without %1 would print a warning, hence the test for it.
    QCOMPARE(message, failure.contains("%1") ? failure.arg(path) : failure);
}

// Qt makes no 32-bit copy of a 1-bit picture 2^26 pixels wide, as it makes none when
// memory runs out: the save says so and writes nothing.
void TestSave::conversionWithoutMemory()
{
    // One bit per pixel makes this 8 MiB. At 32 bits the row would need 2^26 * 32 = 2^31 bits, one
    // more than an int can hold.
    QImage wide(QSize(1 << 26, 1), QImage::Format_Mono);
    // Makes sure the 1-bit image itself exists, so that the failure below comes from the
    // conversion.
    QVERIFY(!wide.isNull());
    wide.fill(0);
    PictureAndFiles picture;
    picture.setGraphic(Graphic{findFormat("png"), wide, std::nullopt});
    QString message;
    try {
        picture.saveToFile(m_folder->filePath("wide.bmp"));
    } catch (const Failure &failure) {
        message = failure.message();
    }
    QCOMPARE(message, "Out of memory");
    QCOMPARE(entriesOf(m_folder->path()), QStringList());
}

// Qt's writers leak their buffers when a write fails midway: a save cancelled there
// lets them run to their end on writes that are thrown away. The leak shows in the
// sanitizer build.
void TestSave::cancelledThroughQtWriters_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<bool>("overOldFile");

    for (const QString ext : {"bmp", "jpg", "tif", "pbm", "pgm", "ppm"}) {
        QTest::addRow("%s, new file", qPrintable(ext)) << ext << false;
        QTest::addRow("%s, over an old file", qPrintable(ext)) << ext << true;
    }
}

void TestSave::cancelledThroughQtWriters()
{
    QFETCH(QString, ext);
    QFETCH(bool, overOldFile);

    PictureAndFiles picture;
    picture.setGraphic(Graphic{&bitmapFormat(), noise({400, 300}), std::nullopt});
    // A change that has not been saved; the last check wants it still marked so after the
    // cancelled save.
    picture.canvas().lineTo(10, 10);
    const QString folder = m_folder->filePath("out");
    QDir().mkpath(folder);
    const QString path = folder + "/picture." + ext;

    // How many writes the whole save makes: the cancelled one is held at half of them.
    std::atomic_int writes = 0;
    picture.files.setSaveStageHook([&](PictureFiles::SaveStage stage) { writes += stage == PictureFiles::SaveStage::Writing; });
    // Calls the file layer directly, so the picture does not go through a save of its own before
    // the one to be cancelled.
    picture.files.save(*picture.graphic(), path);
    const int midway = writes / 2;
    // Fewer than four writes would leave no real middle to stop at.
    QVERIFY2(midway >= 2, qPrintable(QString::number(writes)));
    // The counting run left a file at this path, which the "new file" rows must not find.
    QFile::remove(path);

    const QByteArray old("the old file");
    if (overOldFile)
        writeFile(path, old);
    const QStringList entries = entriesOf(folder);
    CancelMidway cancel;
    picture.setProgress(&cancel);
    writes = 0;
    // With 10 writes midway is 5: the fifth releases held and waits, the next step() throws, the
    // first stepWhileStopping() releases stopIsSet, and the writer goes on. The two sides must run
    // on different threads, and held must be released before the wait, or neither could continue.
    // Comparing with == holds the save only once.
    picture.files.setSaveStageHook([&](PictureFiles::SaveStage stage) {
        if (stage == PictureFiles::SaveStage::Writing && ++writes == midway) {
            cancel.held.release();
            cancel.stopIsSet.acquire();
        }
    });

    QVERIFY_THROWS_EXCEPTION(Cancelled, picture.saveToFile(path));

    // The count stood at midway when the save was held, so a higher one proves that writes
    // followed the cancellation.
    QVERIFY(writes > midway); // the writer went on to its end
    QCOMPARE(entriesOf(folder), entries);
    if (overOldFile)
        QCOMPARE(readFile(path), old);
    QVERIFY(picture.hasUnsavedChanges());
}

// The class is declared in a source file, so the meta-object code that moc generates for it is
// included below, after the declaration.
QTEST_MAIN(TestSave)
#include "tst_save.moc"
