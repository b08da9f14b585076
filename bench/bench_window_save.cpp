// "Сохранить" through the window's command of a JPEG opened through the window and drawn
// on, as PNG: from the save dialog's accept until the file is complete, next to the
// picture's own save. Prints RESULT lines op=window-save; every figure is a median.
//   bench_window_save [runs [format...]]   (small: the 500 x 450 JPEG; jpg: the
//                                           6000 x 4000 one; both by default)
#include "photolike.h"
#include "support/benchfiles.h"
#include "support/benchmain.h"
#include "support/children.h"
#include "support/measuring.h"
#include "support/windowsteps.h"
#include "widgets/application.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileInfo>
#include <QProgressDialog>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

namespace {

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

} // namespace

int main(int argc, char **argv)
{
    return benchMain(argc, argv, [](const BenchArguments &arguments, const QString &) {
        QTemporaryDir folder;
        if (arguments.selected("small")) {
            const QString smallJpeg = folder.filePath("small.jpg");
            qtWriteFile(formats[3], photoLike({500, 450}), smallJpeg);
            benchWindowSave(smallJpeg, "jpg-500x450-to-png", folder.path(), arguments.runs * 4);
        }
        if (arguments.selected("jpg")) {
            const QString path = writePhoto(formats[3], photoLike(photoSize), folder.path());
            benchWindowSave(path, "jpg-6000x4000-to-png", folder.path(), std::min(arguments.runs, 3));
        }
    });
}
