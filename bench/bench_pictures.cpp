// Big pictures through the program's whole load and save paths (decoding helper
// included, started as the window starts it: when the file dialog comes up) against Qt's own reader and writer on the same files and pixels, plus
// the same opens and saves through the window's commands, step by step, and
// start-up time and idle memory against a bare Qt main window. Prints RESULT lines;
// every figure is a median of interleaved runs.
//   bench_pictures [runs [format...]]   (formats: bmp png ppm jpg tif xpm gif, all by default;
//                                        "small" the 400 x 400 pictures, "startup" start-up and idle
//                                        memory alone, "window-open" the window's opens alone)
// The window's opens (op=window-open) run on pictures made like a camera's, each open
// and each floor in a process of its own: what a user who starts the program and opens
// one photograph waits for.
#include "photolike.h"
#include "work/failure.h"
#include "memory/largememory.h"
#include "work/loadstages.h"
#include "drawing/picture.h"
#include "files/picturefiles.h"
#include "widgets/application.h"
#include "unit1.h"

#include <QBuffer>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QElapsedTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QMenuBar>
#include <QProcess>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr QSize photoSize{6000, 4000};
constexpr QSize xpmSize{2000, 2000}; // Qt's XPM handler needs minutes for the whole photo

quint32 hash32(quint32 x)
{
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    return x ^ (x >> 16);
}

// Random values every cell pixels, smoothly interpolated between: structure at that scale.
struct ValueNoise
{
    int cell, columns;
    std::vector<float> grid;

    ValueNoise(QSize size, int cell, quint32 seed) : cell(cell), columns(size.width() / cell + 2)
    {
        grid.resize(size_t(columns) * size_t(size.height() / cell + 2));
        for (size_t i = 0; i < grid.size(); ++i)
            grid[i] = float(hash32(quint32(i) * 2654435761u ^ seed) & 0xFFFF) / 32768.f - 1.f;
    }
    float at(int x, int y) const
    {
        float fx = float(x % cell) / float(cell), fy = float(y % cell) / float(cell);
        fx = fx * fx * (3 - 2 * fx);
        fy = fy * fy * (3 - 2 * fy);
        const float *r0 = &grid[size_t(y / cell) * size_t(columns) + size_t(x / cell)], *r1 = r0 + columns;
        return (r0[0] + (r0[1] - r0[0]) * fx) * (1 - fy) + (r1[0] + (r1[1] - r1[0]) * fx) * fy;
    }
};

// Like a camera's photograph: light and colour over large areas, hard-edged objects,
// texture down to a few pixels and sensor grain in every pixel. At 6000 x 4000 its JPEG
// at quality 90 is about 7 MB, as a 24-megapixel camera's; the same seeds every run.
QImage cameraLike(QSize size)
{
    constexpr float detail = 3, grain = 10;
    QImage image(size, QImage::Format_RGB32);
    const ValueNoise light(size, 700, 1), hue(size, 900, 2), warm(size, 350, 3), shapes(size, 120, 4),
        texture(size, 24, 5), fine(size, 5, 6);
    quint32 state = 0x2545F491u;
    const auto noise = [&state] { // -1..1, peaked at 0
        state = state * 1664525u + 1013904223u;
        const float a = float(state >> 24);
        state = state * 1664525u + 1013904223u;
        return (a + float(state >> 24)) / 255.f - 1.f;
    };
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x) {
            const bool object = shapes.at(x, y) > 0.1f;
            const float l = 120 + 70 * light.at(x, y) + (object ? 40.f : -10.f)
                            + detail * (18 * texture.at(x, y) + 12 * fine.at(x, y));
            const float h = 40 * hue.at(x, y), w = 30 * warm.at(x, y) + (object ? 25.f : 0.f);
            const float g = grain * noise();
            line[x] = qRgb(std::clamp(int(l + w + g + grain * 0.5f * noise()), 0, 255),
                           std::clamp(int(l + h * 0.3f + g), 0, 255),
                           std::clamp(int(l - w + h + g + grain * 0.5f * noise()), 0, 255));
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

long statusKiB(const char *field, const QString &file = QStringLiteral("/proc/self/status"))
{
    QFile status(file);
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

// Qt's writer, then the file handed to the disk: what a save that survives a power
// cut costs at least.
bool qtWriteDurably(const Format &format, const QImage &image, const QString &path)
{
    if (!qtWrite(format, image, path))
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && fdatasync(file.handle()) == 0;
}

// The least an open of the file can cost, in a process of its own so that its memory
// is as new as an open's: Qt's decode into a new image allocated as the program
// allocates its own (huge pages, not yet touched), then one copy of the pixels into
// another such image. The format's plugin is loaded first, as the helper loads it
// while the user chooses. --floor <file> <Qt format>; prints the milliseconds and
// whether Qt decoded into the image it was given (1) or made one of its own (0).
int childFloor(const QString &path, const QByteArray &qtFormat)
{
    {
        QBuffer nothing;
        nothing.open(QIODevice::ReadOnly);
        QImageReader plugin(&nothing, qtFormat);
        plugin.setAutoDetectImageFormat(false);
        plugin.canRead();
    }
    QElapsedTimer timer;
    timer.start();
    QImageReader reader(path, qtFormat);
    reader.setAutoDetectImageFormat(false);
    const QSize size = reader.size();
    const QImage::Format layout = reader.imageFormat();
    QImage decoded;
    if (size.isValid() && layout != QImage::Format_Invalid)
        decoded = largeImage(size.width(), size.height(),
                             qsizetype((qint64(size.width()) * QImage::toPixelFormat(layout).bitsPerPixel() + 31) / 32 * 4),
                             layout);
    const uchar *given = decoded.isNull() ? nullptr : decoded.constBits();
    if (!reader.read(&decoded)) {
        std::printf("-1 0\n");
        return 1;
    }
    QImage copy = largeImage(decoded.width(), decoded.height(), decoded.bytesPerLine(), decoded.format());
    std::memcpy(copy.bits(), decoded.constBits(), size_t(decoded.sizeInBytes()));
    std::printf("%.3f %d\n", double(timer.nsecsElapsed()) / 1e6, given && decoded.constBits() == given ? 1 : 0);
    return 0;
}

struct FloorRun
{
    double ms = 0;
    bool intoGiven = false;
};

FloorRun floorInChild(const QString &self, const QString &path, const QByteArray &qtFormat)
{
    QProcess child;
    child.start(self, {"--floor", path, QString::fromLatin1(qtFormat)});
    child.waitForFinished(-1);
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    return {words.value(0).toDouble(), words.value(1) == "1"};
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

void joinCgroup(const QString &cgroup)
{
    if (cgroup.isEmpty())
        return;
    QFile procs(cgroup + "/cgroup.procs");
    if (procs.open(QIODevice::WriteOnly))
        procs.write(QByteArray::number(getpid()));
}

// Peak memory of one open, in a process of its own: the editor's and the helper's.
int childOpen(const QString &path, const QString &cgroup)
{
    joinCgroup(cgroup);
    try {
        PictureFiles().open(path);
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

// Peak of a child's run in a memory cgroup of its own (or the sum of the child's
// processes' peaks, which it prints, without one), and how it was counted.
std::pair<double, QString> peakOfChild(const QString &self, const QStringList &arguments)
{
    const QString cgroup = memoryCgroup();
    QProcess child;
    child.start(self, arguments + QStringList{cgroup});
    child.waitForFinished(-1);
    const double peakMiB = cgroup.isEmpty() ? child.readAllStandardOutput().trimmed().split('\n').last().toDouble() / 1024
                                            : cgroupPeakMiB(cgroup);
    if (!cgroup.isEmpty())
        QDir().rmdir(cgroup);
    return {peakMiB, cgroup.isEmpty() ? "sum" : "cgroup"};
}

// ---- Through the window ----

// Stages are noted on the open's own thread while the window's thread watches for the paint.
std::mutex stagesLock;

// The moment an open reached each stage, from the open dialog's accept.
struct StageTimes
{
    QElapsedTimer sinceAccept;
    std::vector<std::pair<LoadStage, double>> reached;

    // When the stage was first reached; a paint counts only once the new image is in.
    std::optional<double> at(LoadStage stage) const
    {
        const std::lock_guard lock(stagesLock);
        bool handedOver = false;
        for (const auto &[reachedStage, ms] : reached) {
            handedOver = handedOver || reachedStage == LoadStage::HandedOver;
            if (reachedStage == stage && (stage != LoadStage::Painted || handedOver))
                return ms;
        }
        return std::nullopt;
    }
};

StageTimes *timedOpen = nullptr;
// Run as the open reaches a stage, before its time is noted; the memory count's.
std::function<void(LoadStage)> atStage;
// Run just before the dialog's Return, outside the time.
std::function<void()> atReturn;

void noteStage(LoadStage stage)
{
    if (atStage)
        atStage(stage);
    const std::lock_guard lock(stagesLock);
    if (timedOpen)
        timedOpen->reached.emplace_back(stage, double(timedOpen->sinceAccept.nsecsElapsed()) / 1e6);
}

// The steps of an open through the window, each from one stage to the next.
struct Step
{
    const char *name;
    std::optional<LoadStage> from; // none: the dialog's accept
    LoadStage to;
};

const std::vector<Step> openSteps{
    {"feedback", std::nullopt, LoadStage::Begun},
    {"file_open", LoadStage::Begun, LoadStage::FileOpened},
    {"kept_copy", LoadStage::FileOpened, LoadStage::BytesKept},
    {"header", LoadStage::BytesKept, LoadStage::HeaderChecked},
    {"order", LoadStage::HeaderChecked, LoadStage::Ordered},
    {"decode", LoadStage::Ordered, LoadStage::Decoded},
    {"pixel_copy", LoadStage::Decoded, LoadStage::PixelsCopied},
    {"helper_end", LoadStage::PixelsCopied, LoadStage::OutcomeTaken},
    {"hand_over", LoadStage::OutcomeTaken, LoadStage::HandedOver},
    {"repaint", LoadStage::HandedOver, LoadStage::Painted},
};

double stepMs(const StageTimes &times, const Step &step)
{
    const std::optional<double> from = step.from ? times.at(*step.from) : 0.0, to = times.at(step.to);
    return from && to ? *to - *from : 0.0;
}

void showWindow(TForm1 &form)
{
    form.show();
    QElapsedTimer waited;
    waited.start();
    while (!form.windowHandle()->isExposed() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

// Types the name into the file dialog that is up and presses Return, as a user does;
// the clock starts at the Return.
void answerFileDialog(const QString &path, QElapsedTimer &sinceAccept)
{
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    auto *nameEdit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
    if (!nameEdit) {
        QTimer::singleShot(10, [&] { answerFileDialog(path, sinceAccept); });
        return;
    }
    nameEdit->setFocus();
    nameEdit->setText(path);
    if (atReturn)
        atReturn();
    sinceAccept.start();
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
}

// "Открыть" as the user has it: the helper starts as the dialog comes up, the user
// takes a moment to choose, and the clock starts at the dialog's Return and stops at
// the end of the drawing area's first paint of the new picture.
StageTimes openThroughWindow(TForm1 &form, const QString &path, int choosingMs = 1000)
{
    StageTimes times;
    QTimer::singleShot(choosingMs, [&] { answerFileDialog(path, times.sinceAccept); });
    {
        const std::lock_guard lock(stagesLock);
        timedOpen = &times;
    }
    loadStageWatcher = noteStage;
    form.MenuItem3->trigger();
    while (!times.at(LoadStage::Painted) && times.sinceAccept.elapsed() < 60000)
        QCoreApplication::processEvents();
    loadStageWatcher = nullptr;
    const std::lock_guard lock(stagesLock);
    timedOpen = nullptr;
    return times;
}

// A process's page faults so far (its threads', living and ended) and its memory in
// huge pages now.
struct Faults
{
    long faults = 0;
    long hugeKiB = 0;
};

// Shared memory in the whole system: the kept copy of the file is a memory file filled
// by the kernel, which no page fault of the editor counts.
long shmemKiB()
{
    return statusKiB("Shmem:", QStringLiteral("/proc/meminfo"));
}

Faults faultsOf(pid_t pid)
{
    Faults counted;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray line = stat.readAll();
        // After the name in parentheses: state is field 3, minflt field 10.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        counted.faults = fields.value(10 - 3).toLong();
    }
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly))
        for (const QByteArray &line : rollup.readAll().split('\n'))
            if (line.startsWith("AnonHugePages:"))
                counted.hugeKiB = line.mid(14).trimmed().split(' ').first().toLong();
    return counted;
}

long hugePageKiB()
{
    QFile size(QStringLiteral("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size"));
    const long bytes = size.open(QIODevice::ReadOnly) ? size.readAll().trimmed().toLong() : 0;
    return bytes > 0 ? bytes / 1024 : 2048;
}

// The memory first touched between two counts: each fault brings in one page, a huge
// one for each huge page that came (nothing in huge pages is given back in between:
// the pixels and the file stay), a small one for the rest.
long freshKiB(const Faults &from, const Faults &to)
{
    const long hugeKiB = std::max(0L, to.hugeKiB - from.hugeKiB), hugeFaults = hugeKiB / hugePageKiB();
    return std::max(0L, to.faults - from.faults - hugeFaults) * (sysconf(_SC_PAGESIZE) / 1024) + hugeKiB;
}

// The editor's child: the helper started for the open dialog.
pid_t helperPid()
{
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (entry.toInt() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        if (line.mid(line.lastIndexOf(')') + 2).split(' ').value(1).toInt() == getpid())
            return entry.toInt();
    }
    return 0;
}

// One open through the window, in a process of its own that has just shown its window:
// --window-open <file> [<cgroup> [<ms the user takes to choose>]]. Prints the stages'
// times, the memory the open touched first (the editor's from the Return to the paint,
// with its kept copy of the file, the helper's from the Return until it was reaped), and
// last the two processes' peaks.
int childWindowOpen(int argc, char **argv)
{
    joinCgroup(argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    Application app(argc, argv);
    TForm1 form;
    showWindow(form);
    pid_t helper = 0;
    Faults editorAtReturn, helperAtReturn, helperAtDecoded;
    long shmemAtReturn = 0, shmemAtDecoded = 0;
    atReturn = [&] {
        shmemAtReturn = shmemKiB();
        helper = helperPid();
        helperAtReturn = faultsOf(helper);
        editorAtReturn = faultsOf(getpid());
    };
    // Once decoded, the helper hands its pixels back as they are copied: its huge
    // pages are counted before that.
    atStage = [&](LoadStage stage) {
        if (stage == LoadStage::Decoded && helper)
            helperAtDecoded = faultsOf(helper);
        if (stage == LoadStage::Decoded)
            shmemAtDecoded = shmemKiB();
    };
    const StageTimes times = openThroughWindow(form, QString::fromLocal8Bit(argv[2]), argc > 4 ? atoi(argv[4]) : 1000);
    const Faults editorAtPaint = faultsOf(getpid());
    atReturn = nullptr;
    atStage = nullptr;
    // The helper's faults after its pixels were decoded, once it is reaped.
    rusage children{};
    QElapsedTimer waited;
    waited.start();
    while ((getrusage(RUSAGE_CHILDREN, &children), children.ru_minflt == 0) && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const long helperKiB = freshKiB(helperAtReturn, helperAtDecoded)
                           + std::max(0L, children.ru_minflt - helperAtDecoded.faults) * (sysconf(_SC_PAGESIZE) / 1024);
    std::printf("OPEN %.1f", times.at(LoadStage::Painted).value_or(0));
    for (const Step &step : openSteps)
        std::printf(" %.1f", stepMs(times, step));
    const long keptKiB = std::max(0L, shmemAtDecoded - shmemAtReturn);
    std::printf(" %ld %ld\n", freshKiB(editorAtReturn, editorAtPaint) + keptKiB, helper ? helperKiB : -1);
    std::printf("%ld\n", statusKiB("VmHWM:") + children.ru_maxrss);
    return 0;
}

struct WindowOpenRun
{
    double totalMs = 0;
    std::vector<double> stepMs;
    double editorFreshMiB = 0, helperFreshMiB = 0;
};

WindowOpenRun windowOpenInChild(const QString &self, const QString &path)
{
    QProcess child;
    child.start(self, {"--window-open", path});
    child.waitForFinished(-1);
    WindowOpenRun run;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (!line.startsWith("OPEN "))
            continue;
        const QList<QByteArray> words = line.mid(5).trimmed().split(' ');
        run.totalMs = words.value(0).toDouble();
        for (size_t i = 0; i < openSteps.size(); ++i)
            run.stepMs.push_back(words.value(qsizetype(i) + 1).toDouble());
        run.editorFreshMiB = words.value(qsizetype(openSteps.size()) + 1).toDouble() / 1024;
        run.helperFreshMiB = words.value(qsizetype(openSteps.size()) + 2).toDouble() / 1024;
    }
    return run;
}

// The window's opens of one file, each in a new process, next to the floor, each in a
// new process too.
struct WindowOpenCase
{
    QString label, path;
    QByteArray qtFormat;
    int runs;
    std::vector<WindowOpenRun> opens;
    std::vector<FloorRun> floors;
};

void windowOpenResult(const WindowOpenCase &opened, const QString &self)
{
    std::vector<double> total, floor, editorFresh, helperFresh, fresh;
    int intoGiven = 0;
    for (const WindowOpenRun &run : opened.opens) {
        total.push_back(run.totalMs);
        editorFresh.push_back(run.editorFreshMiB);
        helperFresh.push_back(run.helperFreshMiB);
        fresh.push_back(run.editorFreshMiB + run.helperFreshMiB);
    }
    for (const FloorRun &run : opened.floors) {
        floor.push_back(run.ms);
        intoGiven += run.intoGiven;
    }
    QString steps;
    for (size_t i = 0; i < openSteps.size(); ++i) {
        std::vector<double> ms;
        for (const WindowOpenRun &run : opened.opens)
            ms.push_back(run.stepMs.size() > i ? run.stepMs[i] : 0.0);
        steps += QStringLiteral(" %1_ms=%2").arg(openSteps[i].name).arg(median(ms), 0, 'f', 1);
    }
    const auto [peakMiB, peakOf] = peakOfChild(self, {"--window-open", opened.path});
    // Both processes together may hold 4 bytes a pixel, the file and 32 MiB besides.
    const QSize size = QImageReader(opened.path).size();
    const double fileMiB = double(QFileInfo(opened.path).size()) / (1 << 20);
    const double budgetMiB = 4.0 * size.width() * size.height() / (1 << 20) + fileMiB + 32;
    std::printf("RESULT op=window-open format=%s program_ms=%.0f floor_ms=%.0f ratio=%.2f fresh_mib=%.0f "
                "editor_fresh_mib=%.0f helper_fresh_mib=%.0f fresh_of=faults+shmem peak_mib=%.0f budget_mib=%.0f "
                "peak_of=%s file_mib=%.1f runs=%zu floor_into_given=%d/%zu%s\n",
                qPrintable(opened.label), median(total), median(floor), median(total) / median(floor), median(fresh),
                median(editorFresh), median(helperFresh), peakMiB, budgetMiB, qPrintable(peakOf), fileMiB,
                total.size(), intoGiven, floor.size(), qPrintable(steps));
    std::fflush(stdout);
}

// Floors and opens interleaved: run after run, each case in turn.
void benchWindowOpens(std::vector<WindowOpenCase> &cases, const QString &self)
{
    int runs = 0;
    for (const WindowOpenCase &opened : cases)
        runs = std::max(runs, opened.runs);
    for (int run = 0; run < runs; ++run)
        for (WindowOpenCase &opened : cases)
            if (run < opened.runs) {
                opened.floors.push_back(floorInChild(self, opened.path, opened.qtFormat));
                opened.opens.push_back(windowOpenInChild(self, opened.path));
            }
    for (const WindowOpenCase &opened : cases)
        windowOpenResult(opened, self);
}

// "Сохранить" of a picture opened through the window and drawn on: from the save
// dialog's accept until the file is complete. picture_ms is the picture's own save.
void benchWindowSave(const QString &openedPath, const QString &label, const QString &folder, int runs)
{
    TForm1 form;
    showWindow(form);
    openThroughWindow(form, openedPath);
    form.Image1->canvas().moveTo(10, 10);
    form.Image1->canvas().lineTo(300, 200);
    bool progressWindowShown = false;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        progressWindowShown = progressWindowShown || qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
    });
    watch.start(5);
    const QString target = folder + "/window-" + label + ".png";
    std::vector<double> window, picture;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer sinceAccept;
        QTimer::singleShot(100, [&] { answerFileDialog(target, sinceAccept); });
        form.MenuItem4->trigger();
        window.push_back(double(sinceAccept.nsecsElapsed()) / 1e6);
        picture.push_back(msOf([&] { form.PictureFiles1.save(*form.Image1->picture().graphic(), folder + "/picture-" + label + ".png"); }));
    }
    std::printf("RESULT op=window-save format=%s program_ms=%.0f picture_ms=%.0f progress_window=%s bytes=%lld\n",
                qPrintable(label), median(window), median(picture), progressWindowShown ? "yes" : "no",
                QFileInfo(target).size());
    std::fflush(stdout);
}

void benchOpen(const Format &format, const QString &path, int runs, const QString &self, const QString &label = {})
{
    std::vector<double> program, cold, qt, floor;
    QImage kept;
    QImageReader(path, format.qtFormat).read(&kept);
    for (int run = 0; run < runs; ++run) {
        floor.push_back(floorInChild(self, path, format.qtFormat).ms);
        // Each open gives its memory back before the next: fresh memory costs far more
        // to fault in on some virtual machines, and would go to whichever came last.
        {
            // As the window opens: its helper starts when the file dialog comes up, and
            // choosing a file takes a user longer than that start.
            PictureFiles prepared;
            prepared.prepareOpen();
            QThread::msleep(300);
            program.push_back(msOf([&] { prepared.open(path); }));
        }
        cold.push_back(msOf([&] { PictureFiles().open(path); }));
        qt.push_back(msOf([&] { QImageReader(path, format.qtFormat).read(&kept); }));
    }
    // The cgroup's peak is the two processes' together; without one, the sum of their
    // own peaks, which counts what each held at different moments as held at once.
    const auto [peakMiB, peakOf] = peakOfChild(self, {"--open", path});
    const double budgetMiB = double(QFileInfo(path).size() + kept.sizeInBytes()) / (1 << 20) + 64;
    result("open", label.isEmpty() ? format.ext : label, median(program), median(qt),
           QStringLiteral(" floor_ms=%1 floor_ratio=%2 peak_mib=%3 budget_mib=%4 peak_of=%5 unprepared_ms=%6")
               .arg(median(floor), 0, 'f', 0)
               .arg(median(program) / median(floor), 0, 'f', 2)
               .arg(peakMiB, 0, 'f', 0)
               .arg(budgetMiB, 0, 'f', 0)
               .arg(peakOf)
               .arg(median(cold), 0, 'f', 0));
}

void benchSave(const Format &format, const QImage &image, const QString &folder, int runs, const QString &label = {})
{
    const Graphic graphic{&bitmapFormat(), image, std::nullopt};
    PictureFiles files;
    const QString programPath = folder + "/program." + format.ext, qtPath = folder + "/qt." + format.ext;
    // TIFF is written with alpha: Qt's writer gets its pixels already in that layout.
    const QImage qtPixels = format.ext == "tif" ? image.convertToFormat(QImage::Format_ARGB32) : image;
    std::vector<double> program, qt, durable;
    for (int run = 0; run < runs; ++run) {
        program.push_back(msOf([&] { files.save(graphic, programPath); }));
        qt.push_back(msOf([&] { qtWrite(format, qtPixels, qtPath); }));
        durable.push_back(msOf([&] { qtWriteDurably(format, qtPixels, qtPath); }));
    }
    result("save", label.isEmpty() ? format.ext : label, median(program), median(qt),
           QStringLiteral(" qt_durable_ms=%1 durable_ratio=%2 program_bytes=%3 qt_bytes=%4")
               .arg(median(durable), 0, 'f', 0)
               .arg(median(program) / median(durable), 0, 'f', 2)
               .arg(QFileInfo(programPath).size())
               .arg(QFileInfo(qtPath).size()));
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
    if (mode == "--window-open")
        return childWindowOpen(argc, argv);
    if (mode == "--floor" && argc > 3)
        return childFloor(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]));
    if (mode == "--open") {
        QGuiApplication app(argc, argv);
        return childOpen(QString::fromLocal8Bit(argv[2]), argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    }
    Application app(argc, argv);
    app.setErrorPrompt([](const QString &message) {
        std::printf("failed: %s\n", qPrintable(message));
        return true;
    });
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const QString self = QCoreApplication::applicationFilePath();

    QStringList only;
    for (int i = 2; i < argc; ++i)
        only << QString::fromLocal8Bit(argv[i]);
    const bool windowOpensOnly = only.removeAll(QStringLiteral("window-open")) > 0;
    const auto selected = [&only](const QString &name) { return only.isEmpty() || only.contains(name); };
    QTemporaryDir folder;
    std::vector<WindowOpenCase> windowOpens, drawnOpens;
    if ((only.isEmpty() && !windowOpensOnly) || only.contains("startup")) {
        benchStartup(self, runs);
        if (only == QStringList{"startup"})
            return 0;
    }
    if (selected("small")) {
        // The everyday case: the drawing area's own size.
        const QImage small = photoLike({400, 400});
        for (const Format &format : {formats[0], formats[1]}) {
            const QString path = folder.filePath("small." + format.ext);
            qtWrite(format, small, path);
            windowOpens.push_back({format.ext + "-400x400", path, format.qtFormat, runs * 2, {}, {}});
            if (windowOpensOnly)
                continue;
            benchOpen(format, path, runs * 4, self, format.ext + "-400x400");
            benchSave(format, small, folder.path(), runs * 4, format.ext + "-400x400");
        }
        const QString smallJpeg = folder.filePath("small.jpg");
        qtWrite(formats[3], photoLike({500, 450}), smallJpeg);
        if (!windowOpensOnly)
            benchWindowSave(smallJpeg, "jpg-500x450-to-png", folder.path(), runs * 4);
    }
    const QImage photo = photoLike(photoSize), crop = photo.copy(QRect(QPoint(0, 0), xpmSize));
    for (const Format &format : formats) {
        if (!selected(format.ext))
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
        // No camera writes these: the window opens the pictures made here.
        if (format.ext == "gif" || format.ext == "xpm")
            drawnOpens.push_back({format.ext, path, format.qtFormat, format.ext == "xpm" ? 1 : runs, {}, {}});
        if (windowOpensOnly)
            continue;
        benchOpen(format, path, format.ext == "xpm" ? 1 : runs, self);
        if (format.writable)
            benchSave(format, pixels, folder.path(), format.ext == "xpm" ? 1 : runs);
        if (format.ext == "jpg")
            benchWindowSave(path, "jpg-6000x4000-to-png", folder.path(), std::min(runs, 3));
    }
    // The photograph as a camera gives it (JPEG at quality 90) and as it is kept in the
    // other formats, written with Qt's defaults.
    const QImage camera = cameraLike(photoSize);
    for (const Format &format : formats) {
        if (!selected(format.ext) || format.ext == "gif" || format.ext == "xpm")
            continue;
        const QString path = folder.filePath("camera." + format.ext);
        QImageWriter writer(path, format.qtFormat);
        if (format.ext == "jpg")
            writer.setQuality(90);
        writer.write(camera);
        windowOpens.push_back({format.ext, path, format.qtFormat, std::max(runs, 5), {}, {}});
    }
    windowOpens.insert(windowOpens.end(), drawnOpens.begin(), drawnOpens.end());
    benchWindowOpens(windowOpens, self);
    return 0;
}
