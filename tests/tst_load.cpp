#include "support/decodeimage.h"
#include "support/filesystem.h"
#include "support/fixtures.h"
#include "support/procstatus.h"
#include "files/filereader.h"
#include "work/failure.h"
#include "work/loadstages.h"

#include <QBuffer>
#include <QDir>
#include <QImageWriter>
#include <QScopeGuard>
#include <QThread>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

Q_DECLARE_METATYPE(LoadStage)

namespace {

// Loads name into a picture that already holds a drawing; returns the failure's
// message (empty on success) and checks that a failure left the drawing alone.
QString loadOver(PictureAndFiles &picture, const QString &name)
{
    Canvas &canvas = picture.canvas();
    canvas.setPenWidth(3);
    canvas.setPenColor(0x0000FF);
    canvas.moveTo(1, 1);
    canvas.lineTo(30, 1);
    const QImage before = picture.graphic()->image;
    try {
        picture.loadFromFile(name);
        return {};
    } catch (const Failure &failure) {
        if (!picture.graphic()->isBitmap() || picture.graphic()->image != before)
            return QStringLiteral("picture changed by: ") + failure.message();
        return failure.message();
    }
}

// Stops the load at its first step after a given stage, as a user's Cancel does, and
// notes the stages reached.
class StopAfter : public Progress
{
public:
    explicit StopAfter(LoadStage stage) : m_stage(stage)
    {
        current = this;
        loadStageWatcher = [](LoadStage reached) { current->m_reached << reached; };
    }
    ~StopAfter() override { loadStageWatcher = nullptr; }
    void step() override
    {
        if (!m_reached.isEmpty() && m_reached.last() == m_stage)
            throw Cancelled();
    }
    bool reached(LoadStage stage) const { return m_reached.contains(stage); }

private:
    static inline StopAfter *current = nullptr;
    LoadStage m_stage;
    QList<LoadStage> m_reached;
};

// A white 1-bit PNG: some KiB a million pixels, whatever its size at 32 bits.
QByteArray monoPng(QSize size)
{
    QImage image(size, QImage::Format_Mono);
    image.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    image.fill(0);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image))
        qFatal("cannot write the 1-bit PNG: %s", qPrintable(writer.errorString()));
    return bytes;
}

// Cancels the open as the user would once it has reached a stage on its thread, and
// holds it there until it has seen the stop: what it does next, it does stopped.
class CancelAt : public Progress
{
public:
    explicit CancelAt(LoadStage stage)
    {
        s_stage = stage;
        s_reached = 0;
        s_stop = nullptr;
        setBeforeEachReadForTests([](const StopFlag &stop) { s_stop = &stop; });
        loadStageWatcher = [](LoadStage reached) {
            s_reached |= 1u << int(reached);
            while (reached == s_stage && !*s_stop.load())
                QThread::msleep(1);
        };
    }
    ~CancelAt() override
    {
        loadStageWatcher = nullptr;
        setBeforeEachReadForTests({});
    }
    void step() override
    {
        if (reached(s_stage))
            throw Cancelled();
    }
    static bool reached(LoadStage stage) { return (s_reached & (1u << int(stage))) != 0; }

private:
    static inline std::atomic<LoadStage> s_stage;
    static inline std::atomic<unsigned> s_reached;
    static inline std::atomic<const StopFlag *> s_stop;
};

// The editor's kept copies of files now open: memory files it holds.
int keptCopies()
{
    int count = 0;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System))
        count += fd.symLinkTarget().startsWith(QLatin1String("/memfd:picture-file"));
    return count;
}

} // namespace

class TestLoad : public QObject
{
    Q_OBJECT

private slots:
    void everyFormat_data();
    void everyFormat();
    void failures_data();
    void failures();
    void emptyFileGivesEmptyImage();
    void fileWorkLeavesTheGuiThread();
    void keptBytesAndPixelsAreBothWhole();
    void keptCopyCannotBeChanged_data();
    void keptCopyCannotBeChanged();
    void longCopiesStop_data();
    void longCopiesStop();
    void pixelLimit_data();
    void pixelLimit();
    void limitCountsThirtyTwoBits_data();
    void limitCountsThirtyTwoBits();
    void helperCountsThirtyTwoBits();
    void oversizedFileRefusedByItsSize();
    void stoppedOpenLetsGo_data();
    void stoppedOpenLetsGo();
    void nonRegularFilesRefusedUnread_data();
    void nonRegularFilesRefusedUnread();

private:
    QTemporaryDir m_folder;
};

void TestLoad::everyFormat_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("description");
    QTest::addColumn<bool>("exactColours");

    QTest::newRow("bmp") << "bmp" << "a.bmp" << "Bitmaps" << true;
    QTest::newRow("xpm") << "xpm" << "a.xpm" << "Pixmap" << true;
    QTest::newRow("png, upper case") << "png" << "photo.PNG" << "Portable Network Graphic" << true;
    QTest::newRow("pbm") << "pbm" << "a.pbm" << "Portable PixMap" << false;
    QTest::newRow("pgm") << "pgm" << "a.pgm" << "Portable PixMap" << false;
    QTest::newRow("ppm") << "ppm" << "a.ppm" << "Portable PixMap" << true;
    QTest::newRow("ppm data named pgm") << "ppm" << "a.pgm" << "Portable PixMap" << true;
    QTest::newRow("ico") << "ico" << "a.ico" << "Icon" << true;
    QTest::newRow("icns") << "icns" << "a.icns" << "Mac OS X Icon" << true;
    QTest::newRow("cur") << "cur" << "a.cur" << "Cursor" << true;
    QTest::newRow("jpg") << "jpeg" << "a.jpg" << "Joint Picture Expert Group" << false;
    QTest::newRow("jpe") << "jpeg" << "a.jpe" << "Joint Picture Expert Group" << false;
    QTest::newRow("JFIF") << "jpeg" << "a.JFIF" << "Joint Picture Expert Group" << false;
    QTest::newRow("tif") << "tiff" << "a.tif" << "Tagged Image File Format" << true;
    QTest::newRow("tiff") << "tiff" << "a.tiff" << "Tagged Image File Format" << true;
    QTest::newRow("gif") << "gif" << "a.gif" << "Graphics Interchange Format" << true;
}

// The image keeps the file's bytes and the format the name gave it.
void TestLoad::everyFormat()
{
    QFETCH(QString, fixture);
    QFETCH(QString, name);
    QFETCH(QString, description);
    QFETCH(bool, exactColours);

    const QImage pattern = fixture == "gif" ? testPattern({2, 2}) : testPattern({16, 16});
    const QByteArray bytes = encodedFixture(fixture, pattern);
    const QString path = m_folder.filePath(name);
    writeFile(path, bytes);
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), QString());

    const Graphic *graphic = picture.graphic();
    QCOMPARE(QString::fromLatin1(graphic->format->description), description);
    QVERIFY(graphic->fileBytes);
    QCOMPARE(graphic->fileBytes->bytes(), bytes);
    QCOMPARE(graphic->image.size(), pattern.size());
    if (exactColours) {
        QCOMPARE(pixelAt(graphic->image, 0, 0), pixelAt(pattern, 0, 0));
        QCOMPARE(pixelAt(graphic->image, pattern.width() - 1, pattern.height() - 1),
                 pixelAt(pattern, pattern.width() - 1, pattern.height() - 1));
    }
}

void TestLoad::failures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes"); // null: no such file
    QTest::addColumn<QString>("message");

    const QByteArray png = encodedFixture("png");
    const QString missing = m_folder.filePath("missing.png");
    QTest::newRow("missing") << missing << QByteArray() << "Unable to open file \"" + missing + "\"";
    QTest::newRow("missing, unknown extension")
        << m_folder.filePath("missing.abc") << QByteArray() << "Unable to open file \"" + m_folder.filePath("missing.abc") + "\"";
    QTest::newRow("empty name") << "" << QByteArray() << "Unable to open file \"\"";
    QTest::newRow("a folder") << m_folder.path() + "/" << QByteArray() << "Unable to open file \"" + m_folder.path() + "/\"";
    QTest::newRow("unknown extension") << "a.jp" << png << "Unknown picture extension";
    QTest::newRow("no extension") << "my.folder.d/picture" << png << "Unknown picture extension";
    QTest::newRow("ends in a dot") << "picture." << png << "Unknown picture extension";
    QTest::newRow("png named jpg") << "x.jpg" << png << "JPEG error";
    QTest::newRow("png named bmp") << "x.bmp" << png << "Wrong image format";
    QTest::newRow("png named gif") << "x.gif" << png << "Wrong image format";
    QTest::newRow("png named tif") << "x.tif" << png << "Wrong image format";
    QTest::newRow("png named xpm") << "x.xpm" << png << "Wrong image format";
    QTest::newRow("bmp named png") << "x.png" << encodedFixture("bmp") << "Wrong image format";
    QTest::newRow("png named ico") << "x.ico" << png << "Stream is not an Icon type";
    QTest::newRow("icon of type 3") << "x.cur" << QByteArray("\0\0\3\0\1\0", 6) + QByteArray(40, '\0')
                                    << "Stream is not an Icon type";
    QTest::newRow("png named icns") << "x.icns" << png << "Stream is not an ICNS type";
    QTest::newRow("icns longer than its file") << "x.icns" << QByteArray("icns\0\0\1\0", 8) << "Stream is not an ICNS type";
    QTest::newRow("png named pgm") << "x.pgm" << png << "Not a valid PNM image.";
    QTest::newRow("pnm subtype 7") << "x.ppm" << QByteArray("P7 1 1 255\n") << "Unknown PNM subtype : 7";
    QTest::newRow("pnm subtype letter") << "x.ppm" << QByteArray("PX") << "Unknown PNM subtype : X";
    QTest::newRow("pnm zero width") << "x.ppm" << QByteArray("P6 0 5 255\n") << "Invalid PNM header data";
    QTest::newRow("pnm no height") << "x.pbm" << QByteArray("P4 5\n") << "Invalid PNM header data";
    QTest::newRow("pnm maximum too large") << "x.pgm" << QByteArray("P5 1 1 70000\n\1\1") << "Invalid PNM header data";
    QTest::newRow("pnm pixels missing") << "x.ppm" << QByteArray("P6 2 2 255\n012345678") << "Invalid PNM header data";
    QTest::newRow("truncated bmp") << "x.bmp" << encodedFixture("bmp").chopped(1) << "Wrong image format";
    QTest::newRow("bmp claiming more rows")
        << "x.bmp" << encodedFixture("bmp").replace(22, 1, "\x60") << "Wrong image format";
    QTest::newRow("truncated png") << "x.png" << png.left(png.size() / 2) << "Wrong image format";
    QTest::newRow("truncated tif") << "x.tif" << encodedFixture("tiff").chopped(20) << "Wrong image format";
    QTest::newRow("truncated gif header") << "x.gif" << encodedFixture("gif").left(12) << "Wrong image format";
    QTest::newRow("not a jpeg") << "x.jpeg" << QByteArray("\xFF\xD8 nothing") << "JPEG error";
}

void TestLoad::failures()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);

    QString path = name;
    if (!bytes.isNull()) {
        path = m_folder.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        writeFile(path, bytes);
    }
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), message);
}

// Reading the file, checking its header and waiting for the helper run off the GUI
// thread: a slow share or a header that takes long to walk never holds the window.
void TestLoad::fileWorkLeavesTheGuiThread()
{
    static QList<LoadStage> onGuiThread;
    onGuiThread.clear();
    loadStageWatcher = [](LoadStage stage) {
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            onGuiThread << stage;
    };
    const auto unwatched = qScopeGuard([] { loadStageWatcher = nullptr; });
    const QString path = m_folder.filePath("a.png");
    writeFile(path, encodedFixture("png"));
    PictureAndFiles picture;
    picture.loadFromFile(path);
    QCOMPARE(onGuiThread, (QList{LoadStage::Begun, LoadStage::HandedOver}));
}

void TestLoad::emptyFileGivesEmptyImage()
{
    const QString path = m_folder.filePath("empty.png");
    writeFile(path, {});
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), QString());
    QVERIFY(picture.graphic()->image.isNull());
    QCOMPARE(picture.graphic()->image.size(), QSize(0, 0));
    QVERIFY(picture.graphic()->fileBytes);
    QCOMPARE(picture.graphic()->fileBytes->size(), 0);
}

// The helper decodes the editor's kept copy and gives the pixels back as they are
// copied, slice by slice: the kept bytes and the pixels both come out whole.
void TestLoad::keptBytesAndPixelsAreBothWhole()
{
    const QImage source = testPattern({2400, 1800});
    const QByteArray encoded = encodedFixture("bmp", source);
    const QString path = m_folder.filePath("whole.bmp");
    writeFile(path, encoded);
    DecoderClient::Settings manySlices;
    manySlices.copySlice = 1 << 16;
    for (int run = 0; run < 2; ++run) {
        PictureAndFiles picture;
        picture.setDecoder(DecoderClient(manySlices));
        QCOMPARE(loadOver(picture, path), QString());
        QCOMPARE(picture.graphic()->fileBytes->bytes(), encoded);
        QCOMPARE(picture.graphic()->image.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32));
    }
    // The kept bytes decode again through the helper alone.
    PictureAndFiles picture;
    picture.loadFromFile(path);
    const DecoderClient::Outcome again = decodeInHelper(DecoderClient(), *findFormat("bmp"), *picture.graphic()->fileBytes);
    QCOMPARE(again.image.convertToFormat(QImage::Format_RGB32), source.convertToFormat(QImage::Format_RGB32));
}

// The descriptor handed to the helper is the kept copy itself: nothing done through it,
// or through a new opening of it, changes a byte. Where the kernel refuses a shared
// mapping of the sealed copy, it is mapped privately.
void TestLoad::keptCopyCannotBeChanged_data()
{
    QTest::addColumn<bool>("sharedRefused");
    QTest::newRow("mapped shared") << false;
    QTest::newRow("shared mapping refused") << true;
}

void TestLoad::keptCopyCannotBeChanged()
{
    QFETCH(bool, sharedRefused);
    refuseSharedSealedMappingsForTests(sharedRefused);
    const auto allowed = qScopeGuard([] { refuseSharedSealedMappingsForTests(false); });
    const QByteArray encoded = encodedFixture("bmp", testPattern({64, 64}));
    const QString path = m_folder.filePath("sealed.bmp");
    writeFile(path, encoded);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const FileBytes kept = readFileBytes(file.handle(), encoded.size(), QString(), StopFlag(false));
    const int reopened = open(qPrintable(QStringLiteral("/proc/self/fd/%1").arg(kept.fd())), O_RDWR);
    QVERIFY(reopened >= 0);
    const auto closed = qScopeGuard([reopened] { close(reopened); });
    for (const int fd : {kept.fd(), reopened}) {
        QCOMPARE(pwrite(fd, "x", 1, 0), -1);
        QCOMPARE(ftruncate(fd, 0), -1);
        QCOMPARE(ftruncate(fd, encoded.size() * 2), -1);
        QCOMPARE(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096), -1);
        QCOMPARE(mmap(nullptr, size_t(encoded.size()), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
        QCOMPARE(fcntl(fd, F_ADD_SEALS, 0), -1); // no seal can be taken off or added
    }
    QCOMPARE(kept.view(), QByteArrayView(encoded));
}

// Reading the kept bytes of a big file and copying many pixels out of the helper both
// look at the stop flag as they go, so that the user can stop them midway.
void TestLoad::longCopiesStop_data()
{
    QTest::addColumn<bool>("keptBytes");
    QTest::newRow("kept bytes") << true;
    QTest::newRow("pixels") << false;
}

void TestLoad::longCopiesStop()
{
    QFETCH(bool, keptBytes);
    const QString path = m_folder.filePath("long.png");
    writeFile(path, encodedFixture("png", testPattern({256, 256})));
    // A small PNG padded with zeros to many MiB, which its decoders ignore.
    QVERIFY(QFile::resize(path, qint64(40) << 20));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    StopFlag stop = false;
    if (keptBytes) {
        int reads = 0;
        setBeforeEachReadForTests([&](const StopFlag &) { stop = ++reads == 2; });
        const auto unhooked = qScopeGuard([] { setBeforeEachReadForTests({}); });
        QVERIFY_THROWS_EXCEPTION(Cancelled, readFileBytes(file.handle(), qint64(1) << 30, QString(), stop));
        QCOMPARE(reads, 2);
        return;
    }
    StopAfter watch(LoadStage::Decoded);
    DecoderClient::Settings manySlices;
    manySlices.copySlice = 1 << 16;
    const FileBytes bytes = readFileBytes(file.handle(), qint64(1) << 30, QString(), stop);
    QVERIFY_THROWS_EXCEPTION(Cancelled, decodeInHelper(DecoderClient(manySlices), *findFormat("png"), bytes, [&] { watch.step(); }));
    QVERIFY(watch.reached(LoadStage::Decoded));
    QVERIFY(!watch.reached(LoadStage::PixelsCopied));
}

// Images are refused before their pixels are allocated once they pass the limit.
void TestLoad::pixelLimit_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("fits");
    QTest::addColumn<QByteArray>("tooLarge");
    QTest::addColumn<qint64>("limit");

    const qint64 limit = 64 * 64 * 4;
    const QImage fits = testPattern({64, 64}), tooTall = testPattern({64, 65});
    for (const QString ext : {"bmp", "png", "tif", "jpg", "ppm"}) {
        const QString qtFormat = ext == "tif" ? "tiff" : ext == "jpg" ? "jpeg" : ext;
        QTest::newRow(qPrintable(ext)) << ext << encodedFixture(qtFormat, fits) << encodedFixture(qtFormat, tooTall) << limit;
    }
    // The 2 x 2 GIF's height field says 65.
    QTest::newRow("gif") << "gif" << encodedFixture("gif") << encodedFixture("gif").replace(8, 1, "\x41") << qint64(2 * 64 * 4);
}

void TestLoad::pixelLimit()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, fits);
    QFETCH(QByteArray, tooLarge);
    QFETCH(qint64, limit);

    const PictureFormat &format = *findFormat(ext);
    QVERIFY(!decodeImage(format, fits, limit).isNull());
    try {
        decodeImage(format, tooLarge, limit);
        QFAIL("an image past the limit was loaded");
    } catch (const Failure &failure) {
        QVERIFY2(failure.message().startsWith("Image is too large to load"), qPrintable(failure.message()));
    }
}

// The first stroke makes every picture 32 bits a pixel: a picture small as a file and
// at 1 bit is refused when it would pass the limit there, and one within it draws.
void TestLoad::limitCountsThirtyTwoBits_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("message"); // empty: opened

    QTest::newRow("32768 x 32768, 4 GiB at 32 bits") << QSize(32768, 32768)
                                                   << "Image is too large to load (32768 x 32768 pixels)";
    QTest::newRow("16384 x 16384, the limit itself") << QSize(16384, 16384) << "";
}

void TestLoad::limitCountsThirtyTwoBits()
{
    QFETCH(QSize, size);
    QFETCH(QString, message);

    const QString path = m_folder.filePath("mono.png");
    writeFile(path, monoPng(size));
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), message);
    if (!message.isEmpty())
        return;
    QCOMPARE(picture.graphic()->image.size(), size);
    Canvas &canvas = picture.canvas();
    canvas.setPenColor(0x0000FF);
    canvas.moveTo(0, size.height() - 1);
    canvas.lineTo(size.width() - 1, size.height() - 1);
    QCOMPARE(pixelAt(picture.graphic()->image, size.width() / 2, size.height() - 1), TColor(0x0000FF));
    QCOMPARE(pixelAt(picture.graphic()->image, size.width() / 2, 0), TColor(0xFFFFFF));
    QVERIFY(picture.hasUnsavedChanges());
}

// The helper holds the same bound for its own sake, though it hands a 1-bit picture
// over at 1 bit.
void TestLoad::helperCountsThirtyTwoBits()
{
    const FileBytes bytes(monoPng({32768, 32768}));
    const DecoderClient::Outcome outcome = decodeInHelper(DecoderClient(), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::TooLarge);
    QCOMPARE(outcome.declaredSize, QSize(32768, 32768));
}

// A file past the size limit is refused by its size: nothing of it is read, no helper
// starts, and the editor takes no memory for it.
void TestLoad::oversizedFileRefusedByItsSize()
{
    const QString path = m_folder.filePath("huge.png");
    writeFile(path, encodedFixture("png"));
    QVERIFY(QFile::resize(path, qint64(3) << 30)); // sparse: takes no disk
    // Earlier tests' helpers are reaped off their open's path: gone first.
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty(), 30000);
    PictureAndFiles picture;
    // The stages are reached on the open's own thread.
    static std::atomic<unsigned> reached;
    reached = 0;
    loadStageWatcher = [](LoadStage stage) { reached |= 1u << int(stage); };
    const auto unwatched = qScopeGuard([] { loadStageWatcher = nullptr; });
    const auto wasReached = [](LoadStage stage) { return (reached & (1u << int(stage))) != 0; };
    std::atomic_int reads = 0;
    setBeforeEachReadForTests([&](const StopFlag &) { ++reads; });
    const auto unhooked = qScopeGuard([] { setBeforeEachReadForTests({}); });
    QVERIFY(resetPeakMemory());
    const qint64 peakBefore = statusKiB("VmHWM");

    QCOMPARE(loadOver(picture, path), "Image is too large to load (the file is larger than 2048 MiB)");

    const qint64 grownKiB = statusKiB("VmHWM") - peakBefore;
    QVERIFY2(grownKiB < 64 * 1024, qPrintable(QString::number(grownKiB) + " KiB more"));
    QCOMPARE(reads.load(), 0);
    QVERIFY(wasReached(LoadStage::FileOpened));
    QVERIFY(!wasReached(LoadStage::BytesKept));
    QVERIFY(!wasReached(LoadStage::Ordered));
    QVERIFY(childProcesses().isEmpty());
}

// A cancelled open looks at the stop as it walks the header and before it orders the
// helper: it goes no further, and its kept copy and its prepared helper go with it.
void TestLoad::stoppedOpenLetsGo_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<LoadStage>("cancelledAt");
    QTest::addColumn<LoadStage>("neverReached");

    // 16 MiB of empty elements: a header walk of two million steps.
    const int elements = 2 << 20;
    const QByteArray icns = "icns" + QByteArray::fromHex("01000000") + QByteArray::fromHex("7878787800000008").repeated(elements - 1);
    QTest::newRow("stopped in the header walk") << "walk.icns" << icns << LoadStage::BytesKept << LoadStage::HeaderChecked;
    QTest::newRow("stopped after the header walk") << "small.png" << encodedFixture("png") << LoadStage::HeaderChecked
                                                   << LoadStage::Ordered;
}

void TestLoad::stoppedOpenLetsGo()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(LoadStage, cancelledAt);
    QFETCH(LoadStage, neverReached);

    const QString path = m_folder.filePath(name);
    writeFile(path, bytes);
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty() && keptCopies() == 0, 30000);
    PictureAndFiles picture;
    picture.prepareLoad();
    QVERIFY(!childProcesses().isEmpty());
    CancelAt cancel(cancelledAt);
    picture.setProgress(&cancel);

    QVERIFY_THROWS_EXCEPTION(Cancelled, picture.loadFromFile(path));
    // The open was left to end on its own thread: it lets both go as it ends.
    QTRY_VERIFY_WITH_TIMEOUT(childProcesses().isEmpty() && keptCopies() == 0, 30000);
    QVERIFY(CancelAt::reached(cancelledAt));
    QVERIFY(!CancelAt::reached(neverReached));
    QVERIFY(!CancelAt::reached(LoadStage::Ordered));
}

// What is not a regular file is refused as one that cannot be opened, before a read
// and without waiting: a FIFO would hold its open until a writer came (a hang fails
// this test by its time limit), a device gives bytes without end.
void TestLoad::nonRegularFilesRefusedUnread_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("linkTo"); // empty: a FIFO itself

    QTest::newRow("FIFO named fifo.png") << "fifo.png" << "";
    QTest::newRow("link zero.ppm to /dev/zero") << "zero.ppm" << "/dev/zero";
    QTest::newRow("link null.bmp to /dev/null") << "null.bmp" << "/dev/null";
    QTest::newRow("link linked.png to a FIFO") << "linked.png" << "a FIFO";
}

void TestLoad::nonRegularFilesRefusedUnread()
{
    QFETCH(QString, name);
    QFETCH(QString, linkTo);

    const QString path = m_folder.filePath(name);
    const QString fifo = linkTo.isEmpty() ? path : linkTo == "a FIFO" ? path + ".fifo" : QString();
    if (!fifo.isEmpty())
        QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (fifo != path)
        QVERIFY(QFile::link(fifo.isEmpty() ? linkTo : fifo, path));
    // Reading would copy a device's endless bytes: a read fails the test at once.
    setBeforeEachReadForTests([](const StopFlag &) { throw Failure(QStringLiteral("a read began")); });
    const auto unhooked = qScopeGuard([] { setBeforeEachReadForTests({}); });
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), "Unable to open file \"" + path + "\"");
}

QTEST_MAIN(TestLoad)
#include "tst_load.moc"
