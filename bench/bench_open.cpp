// Big pictures through the program's whole load path (decoding helper included, started
// as the window starts it: when the file dialog comes up) against Qt's own reader on the
// same files, next to the least an open can cost, and the peak memory of an open. Prints
// RESULT lines op=open; every figure is a median of interleaved runs.
//   bench_open [runs [format...]]   (formats: bmp png ppm jpg tif xpm gif, all by default;
//                                    "small" the 400 x 400 pictures)
#include "photolike.h"
#include "support/benchfiles.h"
#include "support/benchmain.h"
#include "support/children.h"
#include "support/measuring.h"
#include "files/picturefiles.h"
#include "widgets/application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QTemporaryDir>
#include <QThread>

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    return benchMain(argc, argv, [](const BenchArguments &arguments, const QString &self) {
        QTemporaryDir folder;
        if (arguments.selected("small")) {
            // The everyday case: the drawing area's own size.
            const QImage small = photoLike({400, 400});
            for (const Format &format : {formats[0], formats[1]}) {
                const QString path = folder.filePath("small." + format.ext);
                qtWriteFile(format, small, path);
                benchOpen(format, path, arguments.runs * 4, self, format.ext + "-400x400");
            }
        }
        const QImage photo = photoLike(photoSize), crop = photo.copy(QRect(QPoint(0, 0), xpmSize));
        for (const Format &format : formats) {
            if (!arguments.selected(format.ext))
                continue;
            const QString path = writePhoto(format, format.ext == "xpm" ? crop : photo, folder.path());
            benchOpen(format, path, format.ext == "xpm" ? 1 : arguments.runs, self);
        }
    });
}
