// How long the main window takes from construction until it is shown, next to a
// bare Qt main window with a menu bar: the editor's start-up should cost no more.
#include "widgets/application.h"
#include "unit1.h"

#include <QElapsedTimer>
#include <QMenuBar>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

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
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char *argv[])
{
    QElapsedTimer applicationTimer;
    applicationTimer.start();
    Application app(argc, argv);
    const double applicationMs = applicationTimer.nsecsElapsed() / 1e6;

    const int runs = 50;
    const double bare = medianMilliseconds([] {
        auto window = std::make_unique<QMainWindow>();
        window->menuBar()->addMenu(QStringLiteral("Файл"));
        window->setCentralWidget(new QWidget);
        window->resize(626, 593);
        return window;
    }, runs);
    const double editor = medianMilliseconds([] { return std::make_unique<TForm1>(); }, runs);

    std::printf("application object:        %8.3f ms\n", applicationMs);
    std::printf("bare main window shown:    %8.3f ms (median of %d)\n", bare, runs);
    std::printf("editor main window shown:  %8.3f ms (median of %d)\n", editor, runs);
    std::printf("editor / bare (window):    %8.2f\n", editor / bare);
    std::printf("editor / bare (start-up):  %8.2f\n", (applicationMs + editor) / (applicationMs + bare));
    return 0;
}
