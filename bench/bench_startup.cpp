// Start-up as the user waits for it, next to a bare Qt program: from the start of a new
// process until its main window's first paint. The editor's side is this program run
// as a child (--child: the editor's application object and main window, as project1
// makes them); the bare side is bench_startup_bare, a main window with a menu bar
// linked only with Qt's widgets. Runs alternate, each in a new process; medians.
// Then the window made again and again in one running program: the window's own work
// without Qt's first-time costs, which the start-up pays once.
//   bench_startup [runs]
#include "firstpaint.h"
#include "widgets/application.h"
#include "unit1.h"

#include <QElapsedTimer>
#include <QFile>
#include <QMenuBar>
#include <QProcess>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template<typename Make>
double medianMilliseconds(Make make, int runs)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer timer;
        timer.start();
        auto window = make();
        window->show();
        QApplication::processEvents();
        times.push_back(timer.nsecsElapsed() / 1e6);
    }
    return median(times);
}

int editorChild(int argc, char **argv, const QElapsedTimer &sinceMain)
{
    Application app(argc, argv);
    const double appMs = double(sinceMain.nsecsElapsed()) / 1e6;
    TForm1 form;
    const FirstPaint painted(form, sinceMain, appMs, double(sinceMain.nsecsElapsed()) / 1e6 - appMs);
    form.show();
    return app.exec();
}

struct Started
{
    double toPaintMs = 0; // from the start of the process
    double appMs = 0, windowMs = 0, mainToPaintMs = 0; // as the child counted from main()
};

Started startOne(const QString &program, const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer timer;
    timer.start();
    child.start(program, arguments);
    QByteArray line;
    while (!line.contains('\n') && child.waitForReadyRead(30000))
        line += child.readAllStandardOutput();
    Started started;
    started.toPaintMs = double(timer.nsecsElapsed()) / 1e6;
    child.waitForFinished(30000);
    const QList<QByteArray> words = line.trimmed().split(' ');
    if (words.value(0) != "painted")
        std::printf("no paint from %s\n", qPrintable(program));
    started.appMs = words.value(1).toDouble();
    started.windowMs = words.value(2).toDouble();
    started.mainToPaintMs = words.value(3).toDouble();
    return started;
}

void printSide(const char *name, const std::vector<Started> &runs)
{
    std::vector<double> total, app, window, main;
    for (const Started &run : runs) {
        total.push_back(run.toPaintMs);
        app.push_back(run.appMs);
        window.push_back(run.windowMs);
        main.push_back(run.mainToPaintMs);
    }
    std::printf("%-7s start to first paint: %8.3f ms (from main: %.3f ms; application object %.3f, window %.3f)\n", name,
                median(total), median(main), median(app), median(window));
}

double loadAverage()
{
    QFile load(QStringLiteral("/proc/loadavg"));
    return load.open(QIODevice::ReadOnly) ? load.readAll().split(' ').value(0).toDouble() : -1;
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer sinceMain;
    sinceMain.start();
    if (argc > 1 && QByteArray(argv[1]) == "--child")
        return editorChild(argc, argv, sinceMain);

    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 21;
    {
        QCoreApplication probe(argc, argv);
        const QString self = QCoreApplication::applicationFilePath();
        const QString bare = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_bare");
        std::vector<Started> editorRuns, bareRuns;
        // One of each first, not counted: the libraries into the page cache.
        startOne(self, {"--child"});
        startOne(bare, {});
        const double loadBefore = loadAverage();
        for (int run = 0; run < runs; ++run) {
            editorRuns.push_back(startOne(self, {"--child"}));
            bareRuns.push_back(startOne(bare, {}));
        }
        std::printf("start-up, each a new process (median of %d, alternating; load average %.2f before, %.2f after):\n",
                    runs, loadBefore, loadAverage());
        printSide("bare", bareRuns);
        printSide("editor", editorRuns);
        std::vector<double> editorTotal, bareTotal, editorMain, bareMain;
        for (int run = 0; run < runs; ++run) {
            editorTotal.push_back(editorRuns[size_t(run)].toPaintMs);
            bareTotal.push_back(bareRuns[size_t(run)].toPaintMs);
            editorMain.push_back(editorRuns[size_t(run)].mainToPaintMs);
            bareMain.push_back(bareRuns[size_t(run)].mainToPaintMs);
        }
        std::printf("editor / bare (start-up):  %8.2f\n", median(editorTotal) / median(bareTotal));
        std::printf("editor / bare (from main): %8.2f\n", median(editorMain) / median(bareMain));
    }

    Application app(argc, argv);
    const int again = 50;
    const double bare = medianMilliseconds([] {
        auto window = std::make_unique<QMainWindow>();
        window->menuBar()->addMenu(QStringLiteral("Файл"));
        window->setCentralWidget(new QWidget);
        window->resize(626, 593);
        return window;
    }, again);
    const double editor = medianMilliseconds([] { return std::make_unique<TForm1>(); }, again);
    std::printf("window made again in a running program (median of %d):\n", again);
    std::printf("bare main window shown:    %8.3f ms\n", bare);
    std::printf("editor main window shown:  %8.3f ms\n", editor);
    std::printf("editor / bare (again):     %8.2f\n", editor / bare);
    return 0;
}
