// Start-up to an idle window and its resident memory once idle, against a bare Qt main
// window, each run in a process of its own. Prints RESULT lines op=startup and op=idle;
// every figure is a median of interleaved runs.
//   bench_window_startup [runs]
#include "support/benchfiles.h"
#include "support/benchmain.h"
#include "support/children.h"
#include "support/measuring.h"
#include "widgets/application.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <cstdio>

namespace {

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
    return benchMain(argc, argv, [](const BenchArguments &arguments, const QString &self) {
        benchStartup(self, arguments.runs);
    });
}
