// "Открыть" through the window's command, as a user who starts the program and opens one
// photograph waits for it: pictures made like a camera's, each open and each floor (the
// least an open can cost) in a process of its own, step by step, with the memory the
// editor and the helper touch and their peak. Prints RESULT lines op=window-open; every
// figure is a median of interleaved runs.
//   bench_window_open [runs [format...]]   (formats: bmp png ppm jpg tif xpm gif, all by
//                                           default; "small" the 400 x 400 pictures)
#include "photolike.h"
#include "support/benchfiles.h"
#include "support/benchmain.h"
#include "support/children.h"
#include "support/measuring.h"
#include "support/synthetic.h"
#include "support/windowsteps.h"
#include "widgets/application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QImageWriter>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

namespace {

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

// The photograph as a camera gives it (JPEG at quality 90) and as it is kept in the
// other formats, written with Qt's defaults; the window's opens of each.
void addCameraOpens(std::vector<WindowOpenCase> &cases, const BenchArguments &arguments, const QString &folder)
{
    const QImage camera = cameraLike(photoSize);
    for (const Format &format : formats) {
        if (!arguments.selected(format.ext) || format.ext == "gif" || format.ext == "xpm")
            continue;
        const QString path = folder + "/camera." + format.ext;
        QImageWriter writer(path, format.qtFormat);
        if (format.ext == "jpg")
            writer.setQuality(90);
        writer.write(camera);
        cases.push_back({format.ext, path, format.qtFormat, std::max(arguments.runs, 5), {}, {}});
    }
}

} // namespace

int main(int argc, char **argv)
{
    return benchMain(argc, argv, [](const BenchArguments &arguments, const QString &self) {
        QTemporaryDir folder;
        std::vector<WindowOpenCase> windowOpens, drawnOpens;
        if (arguments.selected("small")) {
            // The everyday case: the drawing area's own size.
            const QImage small = photoLike({400, 400});
            for (const Format &format : {formats[0], formats[1]}) {
                const QString path = folder.filePath("small." + format.ext);
                qtWriteFile(format, small, path);
                windowOpens.push_back({format.ext + "-400x400", path, format.qtFormat, arguments.runs * 2, {}, {}});
            }
        }
        // No camera writes these: the window opens the pictures made here.
        const QImage photo = photoLike(photoSize), crop = photo.copy(QRect(QPoint(0, 0), xpmSize));
        for (const Format &format : formats)
            if (arguments.selected(format.ext) && (format.ext == "gif" || format.ext == "xpm"))
                drawnOpens.push_back({format.ext, writePhoto(format, format.ext == "xpm" ? crop : photo, folder.path()),
                                      format.qtFormat, format.ext == "xpm" ? 1 : arguments.runs, {}, {}});
        addCameraOpens(windowOpens, arguments, folder.path());
        windowOpens.insert(windowOpens.end(), drawnOpens.begin(), drawnOpens.end());
        benchWindowOpens(windowOpens, self);
    });
}
