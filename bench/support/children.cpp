#include "support/children.h"
#include "support/measuring.h"
#include "support/procstatus.h"
#include "support/windowsteps.h"
#include "files/picturefiles.h"
#include "memory/largememory.h"
#include "widgets/application.h"
#include "work/failure.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenuBar>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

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
    std::printf("%ld\n", long(statusKiB("VmHWM")) + helper.ru_maxrss);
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
    QTimer::singleShot(300, [] { std::printf("%ld\n", long(statusKiB("VmRSS"))); QCoreApplication::quit(); });
    return app.exec();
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
    std::printf("%ld\n", long(statusKiB("VmHWM")) + children.ru_maxrss);
    return 0;
}

} // namespace

std::optional<int> runChildMode(int argc, char **argv)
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
    return std::nullopt;
}

FloorRun floorInChild(const QString &self, const QString &path, const QByteArray &qtFormat)
{
    QProcess child;
    child.start(self, {"--floor", path, QString::fromLatin1(qtFormat)});
    child.waitForFinished(-1);
    const QList<QByteArray> words = child.readAllStandardOutput().trimmed().split('\n').last().split(' ');
    return {words.value(0).toDouble(), words.value(1) == "1"};
}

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
