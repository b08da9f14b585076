// Hostile picture files against the load path: what the editor says and how long it
// takes, with the header checks (the whole load) and without them (the helper's
// limits alone), and the helper's peak memory. Then the header checks alone over
// 256 MiB of filler each. Last, PNG files our reader gives up on after every row
// (Qt's decodes them), against the clean one: the peak of editor and helper together.
// And how long the window's thread goes without a step of its progress while a small
// file of a giant picture is saved and first drawn on, which a window manager's ping
// would wait.
#include "headerchecks/headerchecks.h"
#include "support/decodeimage.h"
#include "support/filebuilders.h"
#include "support/procstatus.h"
#include "drawing/picture.h"
#include "files/offthread.h"
#include "files/picturefiles.h"
#include "work/failure.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <QtEndian>
#include <atomic>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <zlib.h>

namespace {

QByteArray be32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

QByteArray png(quint32 width, quint32 height, int depth, const QByteArray &extraChunks, const QByteArray &rows)
{
    const QByteArray header = be32(width) + be32(height) + char(depth) + QByteArray("\x02\0\0\0", 4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + extraChunks
           + pngChunk("IDAT", qCompress(rows).mid(4)) + pngChunk("IEND", {});
}

// A 1 x 1 PNG with texts that each inflate to 8 MB.
QByteArray pngWithTexts(int count)
{
    const QByteArray text = pngChunk("zTXt", QByteArray("Comment\0\0", 9) + qCompress(QByteArray(8000000, ' '), 9).mid(4));
    return png(1, 1, 8, text.repeated(count), QByteArray(4, '\0'));
}

QByteArray progressiveGreyJpegWithEmptyScans(int scans)
{
    QImage image(4096, 4096, QImage::Format_Grayscale8);
    image.fill(128);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    // AC refinement scans of bit 1 over coefficients 1-63, with no data.
    const QByteArray scan = QByteArray::fromHex("ffda0008010100013f10");
    return bytes.insert(bytes.size() - 2, scan.repeated(scans));
}

QByteArray le16(quint16 v) { QByteArray b(2, '\0'); qToLittleEndian(v, b.data()); return b; }
QByteArray le32(quint32 v) { QByteArray b(4, '\0'); qToLittleEndian(v, b.data()); return b; }

// 33 x 767, 16-bit grey that claims 65283 samples a pixel, one PackBits strip.
QByteArray tiffWithManySamples()
{
    QByteArray tiff = QByteArray("II*\0", 4) + le32(8) + le16(9);
    auto entry = [](quint16 tag, quint16 type, quint32 value) {
        return le16(tag) + le16(type) + le32(1) + (type == 3 ? le16(quint16(value)) + le16(0) : le32(value));
    };
    tiff += entry(256, 3, 33) + entry(257, 3, 767) + entry(258, 3, 16) + entry(259, 3, 32773) + entry(262, 3, 1)
            + entry(273, 4, 134) + entry(277, 3, 65283) + entry(278, 3, 767) + entry(279, 4, 256) + le32(0);
    return tiff + QByteArray(256, '\x81');
}

// head, then unit repeated up to size bytes (the last one cut), then tail.
QByteArray filler(const QByteArray &head, const QByteArray &unit, qint64 size, const QByteArray &tail = {})
{
    QByteArray bytes;
    bytes.reserve(size);
    bytes += head;
    while (bytes.size() + unit.size() <= size - tail.size())
        bytes += unit;
    bytes += unit.left(size - tail.size() - bytes.size());
    return bytes + tail;
}

struct Case
{
    const char *name;
    const char *ext;
    QByteArray bytes;
};

QString outcomeOf(const std::function<void()> &load, double &ms)
{
    QElapsedTimer timer;
    timer.start();
    QString outcome = QStringLiteral("loaded");
    try {
        load();
    } catch (const Failure &failure) {
        outcome = failure.message();
    }
    ms = double(timer.nsecsElapsed()) / 1e6;
    return outcome;
}

// An 8-bit RGB PNG of width x height, its rows made and deflated one at a time (a
// 16384-square one is 805 MB of rows), its zlib stream's last four bytes, the Adler-32,
// in an IDAT of their own. spoil: none, "adler" (the check value wrong) or "junk"
// (bytes after the stream); Qt's reader forgives both, ours gives up after the last row.
QByteArray rgbPng(int width, int height, const QByteArray &spoil)
{
    z_stream zlib{};
    deflateInit(&zlib, 1);
    QByteArray stream, row(1 + 3 * width, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            row[1 + 3 * x] = char(y); // runs of 64 pixels, which deflate well
            row[2 + 3 * x] = char(y >> 8);
            row[3 + 3 * x] = char(x >> 6);
        }
        zlib.next_in = reinterpret_cast<Bytef *>(row.data());
        zlib.avail_in = uInt(row.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            char out[1 << 16];
            zlib.next_out = reinterpret_cast<Bytef *>(out);
            zlib.avail_out = sizeof out;
            deflate(&zlib, flush);
            stream.append(out, qsizetype(sizeof out - zlib.avail_out));
        } while (zlib.avail_out == 0);
    }
    deflateEnd(&zlib);
    QByteArray check = stream.right(4);
    if (spoil == "adler")
        check[3] = char(check[3] ^ 1);
    if (spoil == "junk")
        check += "junk";
    const QByteArray header = be32(quint32(width)) + be32(quint32(height)) + QByteArray("\x08\x02\0\0\0", 5);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", stream.chopped(4))
           + pngChunk("IDAT", check) + pngChunk("IEND", {});
}

// What this process and its children (the helper) hold now.
qint64 treeKiB()
{
    qint64 total = statusKiB("VmRSS");
    for (const pid_t child : childProcesses())
        total += statusKiB("VmRSS", QString::number(child));
    return total;
}

// The peak of treeKiB() over an open through the whole load path, sampled every 2 ms.
qint64 treePeakKiB(const QString &path, QString &outcome)
{
    std::atomic<bool> done{false};
    std::atomic<qint64> peak{0};
    std::thread sampler([&] {
        while (!done) {
            peak = std::max<qint64>(peak, treeKiB());
            usleep(2000);
        }
    });
    double ms = 0;
    outcome = outcomeOf([&] { PictureFiles().open(path); }, ms);
    done = true;
    sampler.join();
    return peak;
}

QString kindName(DecoderClient::Outcome::Kind kind)
{
    static const char *names[] = {"decoded", "rejected", "too large", "crashed", "timed out", "not started"};
    return QString::fromLatin1(names[int(kind)]);
}

// Our PNG reader giving up after telling every row, as the whole load path has it: the
// tree's peak (editor and helper, sampled) for the clean file and the spoilt ones.
void giveUpsAfterTelling(const QTemporaryDir &folder, int side)
{
    for (const QByteArray &spoil : {QByteArray(), QByteArray("adler"), QByteArray("junk")}) {
        const QByteArray bytes = rgbPng(side, side, spoil);
        const QString path = folder.filePath(QStringLiteral("giveup.png"));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        file.close();
        QString outcome;
        const qint64 peakKiB = treePeakKiB(path, outcome);
        std::printf("RESULT case=png-%dx%d-rgb%s bytes=%lld pixels_mib=%lld tree_peak_mib=%lld load=\"%s\"\n", side, side,
                    spoil.isEmpty() ? "" : qPrintable("-" + spoil), static_cast<long long>(bytes.size()),
                    static_cast<long long>(qint64(side) * side * 4 >> 20), static_cast<long long>(peakKiB >> 10),
                    qPrintable(outcome));
        std::fflush(stdout);
    }
}

// The longest the calling thread went between two looks at its progress.
class StallWatch : public Progress
{
public:
    StallWatch() { m_since.start(); }
    qint64 longestMs()
    {
        mark();
        return m_longest;
    }
    void begin(Work) override { mark(); }
    void step() override { mark(); }
    void end() override { mark(); }

private:
    void mark() { m_longest = std::max(m_longest, m_since.restart()); }
    QElapsedTimer m_since;
    qint64 m_longest = 0;
};

// A 16384 x 16384 picture of 1 bit a pixel: its file is small, its 32-bit pixels 1 GiB.
void stallsOnGiantPictures(const QTemporaryDir &folder)
{
    QImage mono(16384, 16384, QImage::Format_Mono);
    mono.fill(0);
    const Graphic graphic{findFormat("png"), mono, std::nullopt};
    {
        StallWatch watch;
        PictureFiles files;
        files.setProgress(&watch);
        files.save(graphic, folder.filePath(QStringLiteral("giant.bmp")));
        std::printf("RESULT case=save-16384x16384-mono-as-bmp gui_stall_ms=%lld\n", watch.longestMs());
    }
    {
        StallWatch watch;
        Picture picture;
        picture.setGraphic(Graphic(graphic));
        picture.setLongWorkRunner([&watch](const Picture::LongWork &work) { runOffThread(work, watch, OnCancel::WaitForWork); });
        picture.canvas();
        std::printf("RESULT case=first-stroke-16384x16384-mono gui_stall_ms=%lld\n", watch.longestMs());
    }
    std::fflush(stdout);
}

} // namespace

// bench_hostile [giveup [side] | stall]: giveup runs only the give-ups after telling, on
// pictures side pixels square (16384 unless given); stall only the giant picture's save
// and first stroke.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir folder;
    const int side = argc > 2 ? std::atoi(argv[2]) : 16384;
    if (argc > 1 && QByteArray(argv[1]) == "giveup") {
        giveUpsAfterTelling(folder, side);
        return 0;
    }
    if (argc > 1 && QByteArray(argv[1]) == "stall") {
        stallsOnGiantPictures(folder);
        return 0;
    }
    const std::vector<Case> cases = {
        {"png-24-ztxt", "png", pngWithTexts(24)},
        {"png-100-ztxt", "png", pngWithTexts(100)},
        {"jpeg-40000-scans", "jpg", progressiveGreyJpegWithEmptyScans(40000)},
        {"gif-1x1-1MB-codes", "gif", gifWithCodes(1 << 20)},
        {"tiff-65283-samples", "tif", tiffWithManySamples()},
        {"png-12000x12000-16bit", "png", png(12000, 12000, 16, {}, QByteArray(12000 * 6 + 1, '\0'))},
    };
    for (const Case &c : cases) {
        const QString path = folder.filePath(QStringLiteral("hostile.") + QLatin1String(c.ext));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(c.bytes);
        file.close();

        double wholeMs = 0, helperMs = 0;
        const QString whole = outcomeOf([&] { PictureFiles().open(path); }, wholeMs);
        const FileBytes bytes(c.bytes);
        DecoderClient::Outcome helperOutcome;
        const QString helper = outcomeOf([&] { helperOutcome = decodeInHelper(DecoderClient(), *findFormat(QLatin1String(c.ext)), bytes); }, helperMs);
        rusage children{};
        getrusage(RUSAGE_CHILDREN, &children);
        std::printf("RESULT case=%s bytes=%lld load_ms=%.0f load=\"%s\" helper_alone_ms=%.0f helper_alone=\"%s\" helper_peak_mib_so_far=%ld\n",
                    c.name, static_cast<long long>(c.bytes.size()), wholeMs, qPrintable(whole), helperMs,
                    qPrintable(kindName(helperOutcome.kind)), children.ru_maxrss / 1024);
        std::fflush(stdout);
        (void)helper;
    }

    // Filler the checks must cross before they know the file: fill bytes after a JPEG's
    // start, a GIF image (whose size lets it carry all the codes) in 1-byte sub-blocks,
    // a PNM comment that never ends.
    const qint64 fillerSize = qint64(256) << 20;
    const std::vector<std::function<Case()>> fillers = {
        [=] { return Case{"jpeg-soi-then-ff-fill", "jpg", filler(QByteArray("\xff\xd8", 2), QByteArray(4096, '\xff'), fillerSize)}; },
        [=] { return Case{"gif-1-byte-sub-blocks", "gif",
                          filler(QByteArray("GIF89a\x01\0\x01\0\0\0\0\x2c\0\0\0\0\xff\xff\xff\xff\0\x02", 24),
                                 QByteArray("\x01\x44", 2), fillerSize, QByteArray("\0\x3b", 2))}; },
        [=] { return Case{"pnm-endless-comment", "pgm", filler("P5\n#", QByteArray(4096, 'c'), fillerSize)}; },
    };
    for (const auto &make : fillers) {
        const Case c = make();
        double best = 0;
        QString outcome;
        for (int run = 0; run < 3; ++run) {
            double ms = 0;
            outcome = outcomeOf([&] { checkHeader(*findFormat(QLatin1String(c.ext)), c.bytes); }, ms);
            best = run == 0 ? ms : std::min(best, ms);
        }
        std::printf("RESULT case=%s bytes=%lld header_check_ms=%.0f header_check=\"%s\"\n", c.name,
                    static_cast<long long>(c.bytes.size()), best,
                    qPrintable(outcome == QLatin1String("loaded") ? QStringLiteral("accepted") : outcome));
        std::fflush(stdout);
    }
    stallsOnGiantPictures(folder);
    // Last: its helpers' peaks would stand in the ones above, counted so far.
    giveUpsAfterTelling(folder, side);
    return 0;
}
