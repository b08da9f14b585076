// Big pictures through the program's whole save path against Qt's own writer on the
// same pixels, and against Qt's writer whose file is then handed to the disk. Prints
// RESULT lines op=save; every figure is a median of interleaved runs.
//   bench_save [runs [format...]]   (formats: bmp png ppm jpg tif xpm, all by default;
//                                    "small" the 400 x 400 pictures)
#include "photolike.h"
#include "support/benchfiles.h"
#include "support/benchmain.h"
#include "support/children.h"
#include "support/measuring.h"
#include "drawing/picture.h"
#include "files/picturefiles.h"
#include "widgets/application.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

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
        qt.push_back(msOf([&] { qtWriteFile(format, qtPixels, qtPath); }));
        durable.push_back(msOf([&] { qtWriteDurably(format, qtPixels, qtPath); }));
    }
    result("save", label.isEmpty() ? format.ext : label, median(program), median(qt),
           QStringLiteral(" qt_durable_ms=%1 durable_ratio=%2 program_bytes=%3 qt_bytes=%4")
               .arg(median(durable), 0, 'f', 0)
               .arg(median(program) / median(durable), 0, 'f', 2)
               .arg(QFileInfo(programPath).size())
               .arg(QFileInfo(qtPath).size()));
}

} // namespace

int main(int argc, char **argv)
{
    return benchMain(argc, argv, [](const BenchArguments &arguments, const QString &) {
        QTemporaryDir folder;
        if (arguments.selected("small")) {
            // The everyday case: the drawing area's own size.
            const QImage small = photoLike({400, 400});
            for (const Format &format : {formats[0], formats[1]})
                benchSave(format, small, folder.path(), arguments.runs * 4, format.ext + "-400x400");
        }
        const QImage photo = photoLike(photoSize), crop = photo.copy(QRect(QPoint(0, 0), xpmSize));
        for (const Format &format : formats)
            if (arguments.selected(format.ext) && format.writable)
                benchSave(format, format.ext == "xpm" ? crop : photo, folder.path(), format.ext == "xpm" ? 1 : arguments.runs);
    });
}
