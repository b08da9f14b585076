// Big pictures through the program's whole load and save paths (decoding helper
// included, started as the window starts it: when the file dialog comes up) against Qt's own reader and writer on the same files and pixels, plus
// start-up time and idle memory against a bare Qt main window. Prints RESULT lines;
// every figure is a median of interleaved runs.
//   bench_pictures [runs [format...]]   (formats: bmp png ppm jpg tif xpm gif, all by default)
#include "picture/codecs.h"
#include "picture/failure.h"
#include "picture/picture.h"
#include "widgets/application.h"
#include "unit1.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <sys/resource.h>

namespace {

constexpr QSize photoSize{6000, 4000};
constexpr QSize xpmSize{2000, 2000}; // Qt's XPM handler needs minutes for the whole photo

// Smooth gradients with noise: compresses like a photograph, not like a drawing.
QImage photoLike(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 noise = 12345;
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = int(noise >> 28) - 8;
            line[x] = qRgb(std::clamp(x * 255 / size.width() + n, 0, 255), std::clamp(y * 255 / size.height() + n, 0, 255),
                           std::clamp(128 + ((x + y) % 512 - 256) / 4 + n, 0, 255));
        }
    }
    return image;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    try {
        work();
    } catch (const Failure &failure) {
        std::printf("failed: %s\n", qPrintable(failure.message()));
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

long statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLong();
    return 0;
}

// A GIF whose codes are all literals (a clear code every 250 pixels keeps them at 9
// bits): Qt has no GIF writer, and this is what a simple encoder produces.
QByteArray literalGif(const QImage &indexed)
{
    QByteArray gif("GIF89a");
    auto le16 = [&](int v) { gif += char(v & 0xFF); gif += char(v >> 8); };
    le16(indexed.width());
    le16(indexed.height());
    gif += QByteArray("\xF7\0\0", 3);
    const QList<QRgb> table = indexed.colorTable();
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < table.size() ? table[i] : 0;
        gif += char(qRed(c)), gif += char(qGreen(c)), gif += char(qBlue(c));
    }
    gif += ',';
    le16(0), le16(0), le16(indexed.width()), le16(indexed.height());
    gif += QByteArray("\0\x08", 2);
    QByteArray codes;
    quint32 bits = 0, count = 0;
    auto put = [&](int code) {
        bits |= quint32(code) << count;
        for (count += 9; count >= 8; count -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    int sinceClear = 0;
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x) {
            if (sinceClear++ % 250 == 0)
                put(256);
            put(indexed.constScanLine(y)[x]);
        }
    put(257);
    if (count)
        codes += char(bits & 0xFF);
    for (qsizetype at = 0; at < codes.size(); at += 255) {
        const QByteArray block = codes.mid(at, 255);
        gif += char(block.size());
        gif += block;
    }
    return gif + QByteArray("\0;", 2);
}

struct Format
{
    QString ext;
    QByteArray qtFormat;
    bool writable;
};

const std::vector<Format> formats{
    {"bmp", "bmp", true}, {"png", "png", true}, {"ppm", "ppm", true}, {"jpg", "jpeg", true},
    {"tif", "tiff", true}, {"xpm", "xpm", true}, {"gif", "gif", false},
};

// Qt's writer with the settings the program writes with, on the same pixels.
bool qtWrite(const Format &format, const QImage &image, const QString &path)
{
    QImageWriter writer(path, format.qtFormat);
    if (format.ext == "png")
        writer.setQuality(0);
    if (format.ext == "jpg") {
        writer.setQuality(75);
        writer.setProgressiveScanWrite(false);
    }
    if (format.ext == "tif")
        writer.setCompression(0);
    return writer.write(image);
}

// Where a process's memory is counted with its children's: a memory cgroup of its own
// (as root), whose peak is the two processes' combined peak. Empty when there is none.
QString memoryCgroup()
{
    for (const QString &root : {QStringLiteral("/sys/fs/cgroup/memory"), QStringLiteral("/sys/fs/cgroup")}) {
        const QString path = root + QStringLiteral("/bench-open-%1").arg(QCoreApplication::applicationPid());
        if (QDir().mkdir(path)) {
            if (QFile::exists(path + "/memory.max_usage_in_bytes") || QFile::exists(path + "/memory.peak"))
                return path;
            QDir().rmdir(path);
        }
    }
    return {};
}

double cgroupPeakMiB(const QString &cgroup)
{
    for (const char *name : {"/memory.max_usage_in_bytes", "/memory.peak"}) {
        QFile peak(cgroup + name);
        if (peak.open(QIODevice::ReadOnly))
            return peak.readAll().trimmed().toDouble() / (1 << 20);
    }
    return 0;
}

// Peak memory of one open, in a process of its own: the editor's and the helper's.
int childOpen(const QString &path, const QString &cgroup)
{
    if (!cgroup.isEmpty()) {
        QFile procs(cgroup + "/cgroup.procs");
        if (procs.open(QIODevice::WriteOnly))
            procs.write(QByteArray::number(QCoreApplication::applicationPid()));
    }
    try {
        Picture().loadFromFile(path);
    } catch (const Failure &) {
    }
    rusage helper{};
    getrusage(RUSAGE_CHILDREN, &helper);
    std::printf("%ld\n", statusKiB("VmHWM:") + helper.ru_maxrss);
    return 0;
}

// Start-up to an idle window, editor or bare; prints its resident memory once idle.
int childIdle(int argc, char **argv, bool editor)
{
    Application app(argc, argv);
    std::unique_ptr<QMainWindow> window;
    if (editor) {
        window = std::make_unique<TForm1>();
    } else {
        window = std::make_unique<QMainWindow>();
        window->menuBar()->addMenu(QStringLiteral("Файл"));
        window->setCentralWidget(new QWidget);
        window->resize(626, 593);
    }
    window->show();
    QTimer::singleShot(0, [] { std::printf("shown\n"); std::fflush(stdout); });
    QTimer::singleShot(300, [] { std::printf("%ld\n", statusKiB("VmRSS:")); QCoreApplication::quit(); });
    return app.exec();
}

void result(const char *op, const QString &format, double program, double qt, const QString &extra = {})
{
    std::printf("RESULT op=%s format=%s program_ms=%.0f qt_ms=%.0f ratio=%.2f%s\n", op, qPrintable(format), program, qt,
                program / qt, qPrintable(extra));
    std::fflush(stdout);
}

void benchOpen(const Format &format, const QString &path, int runs, const QString &self, const QString &label = {})
{
    std::vector<double> program, cold, qt;
    QImage kept;
    QImageReader(path, format.qtFormat).read(&kept);
    for (int run = 0; run < runs; ++run) {
        // As the window opens: its helper starts when the file dialog comes up, and
        // choosing a file takes a user longer than that start.
        Picture prepared;
        prepared.prepareLoad();
        QThread::msleep(300);
        program.push_back(msOf([&] { prepared.loadFromFile(path); }));
        Picture unprepared;
        cold.push_back(msOf([&] { unprepared.loadFromFile(path); }));
        qt.push_back(msOf([&] { QImageReader(path, format.qtFormat).read(&kept); }));
    }
    // The cgroup's peak is the two processes' together; without one, the sum of their
    // own peaks, which counts what each held at different moments as held at once.
    const QString cgroup = memoryCgroup();
    QProcess child;
    child.start(self, {"--open", path, cgroup});
    child.waitForFinished(-1);
    const double peakMiB = cgroup.isEmpty() ? child.readAllStandardOutput().trimmed().toDouble() / 1024 : cgroupPeakMiB(cgroup);
    if (!cgroup.isEmpty())
        QDir().rmdir(cgroup);
    const double budgetMiB = double(QFileInfo(path).size() + kept.sizeInBytes()) / (1 << 20) + 64;
    result("open", label.isEmpty() ? format.ext : label, median(program), median(qt),
           QStringLiteral(" peak_mib=%1 budget_mib=%2 peak_of=%3 unprepared_ms=%4")
               .arg(peakMiB, 0, 'f', 0)
               .arg(budgetMiB, 0, 'f', 0)
               .arg(cgroup.isEmpty() ? "sum" : "cgroup")
               .arg(median(cold), 0, 'f', 0));
}

void benchSave(const Format &format, const QImage &image, const QString &folder, int runs, const QString &label = {})
{
    Picture picture;
    picture.setGraphic(Graphic{&bitmapFormat(), image, std::nullopt});
    const QString programPath = folder + "/program." + format.ext, qtPath = folder + "/qt." + format.ext;
    // TIFF is written with alpha: Qt's writer gets its pixels already in that layout.
    const QImage qtPixels = format.ext == "tif" ? image.convertToFormat(QImage::Format_ARGB32) : image;
    std::vector<double> program, qt;
    for (int run = 0; run < runs; ++run) {
        program.push_back(msOf([&] { picture.saveToFile(programPath); }));
        qt.push_back(msOf([&] { qtWrite(format, qtPixels, qtPath); }));
    }
    result("save", label.isEmpty() ? format.ext : label, median(program), median(qt),
           QStringLiteral(" program_bytes=%1 qt_bytes=%2").arg(QFileInfo(programPath).size()).arg(QFileInfo(qtPath).size()));
}

void benchStartup(const QString &self, int runs)
{
    std::vector<double> startup[2], idle[2];
    for (int run = 0; run < runs; ++run)
        for (int editor : {1, 0}) {
            QProcess child;
            QElapsedTimer timer;
            timer.start();
            child.start(self, {"--idle", editor ? "editor" : "bare"});
            child.waitForReadyRead(-1);
            startup[editor].push_back(double(timer.nsecsElapsed()) / 1e6);
            child.waitForFinished(-1);
            idle[editor].push_back(child.readAllStandardOutput().split('\n').value(1).toDouble() / 1024);
        }
    result("startup", "window", median(startup[1]), median(startup[0]));
    std::printf("RESULT op=idle format=window program_mib=%.1f qt_mib=%.1f ratio=%.2f\n", median(idle[1]), median(idle[0]),
                median(idle[1]) / median(idle[0]));
}

} // namespace

int main(int argc, char **argv)
{
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--idle")
        return childIdle(argc, argv, argc > 2 && QByteArray(argv[2]) == "editor");
    QGuiApplication app(argc, argv);
    if (mode == "--open")
        return childOpen(QString::fromLocal8Bit(argv[2]), argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QString self = QCoreApplication::applicationFilePath();

    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);
    QTemporaryDir folder;
    if (only.isEmpty()) {
        benchStartup(self, runs);
        // The everyday case: the drawing area's own size.
        const QImage small = photoLike({400, 400});
        for (const Format &format : {formats[0], formats[1]}) {
            const QString path = folder.filePath("small." + format.ext);
            qtWrite(format, small, path);
            benchOpen(format, path, runs * 4, self, format.ext + "-400x400");
            benchSave(format, small, folder.path(), runs * 4, format.ext + "-400x400");
        }
    }
    const QImage photo = photoLike(photoSize), crop = photo.copy(QRect(QPoint(0, 0), xpmSize));
    for (const Format &format : formats) {
        if (!only.isEmpty() && !only.contains(format.ext))
            continue;
        const QImage &pixels = format.ext == "xpm" ? crop : photo;
        const QString path = folder.filePath("photo." + format.ext);
        if (format.ext == "gif") {
            QFile file(path);
            file.open(QIODevice::WriteOnly);
            file.write(literalGif(pixels.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither)));
        } else {
            qtWrite(format, pixels, path);
        }
        benchOpen(format, path, format.ext == "xpm" ? 1 : runs, self);
        if (format.writable)
            benchSave(format, pixels, folder.path(), format.ext == "xpm" ? 1 : runs);
    }
    return 0;
}
