/*
 * Writes the benchmark pictures, through QImageWriter or, for GIF, as bytes built by literalGif,
 * and turns the command line into a run count and a list of selected names. The writer's settings
 * are chosen by ext, while qtFormat picks the Qt plugin.
 */
#include "support/benchfiles.h"
#include "support/synthetic.h"
#include "widgets/application.h"

#include <QFile>
#include <QImageWriter>
#include <algorithm>
#include <cstdio>
#include <unistd.h>

const std::vector<Format> formats{
    {"bmp", "bmp", true}, {"png", "png", true}, {"ppm", "ppm", true}, {"jpg", "jpeg", true},
    {"tif", "tiff", true}, {"xpm", "xpm", true}, {"gif", "gif", false},
};

bool qtWriteFile(const Format &format, const QImage &image, const QString &path)
{
    QImageWriter writer(path, format.qtFormat);
    // PNG stays lossless whatever the quality: it only sets the compression effort.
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

bool qtWriteDurably(const Format &format, const QImage &image, const QString &path)
{
    if (!qtWriteFile(format, image, path))
        return false;
    QFile file(path);
    // A descriptor opened afresh will do: fdatasync flushes the file's data whichever descriptor
    // wrote it.
    return file.open(QIODevice::ReadOnly) && fdatasync(file.handle()) == 0;
}

QString writePhoto(const Format &format, const QImage &pixels, const QString &folder)
{
    const QString path = folder + "/photo." + format.ext;
    if (format.ext == "gif") {
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        // literalGif reads one palette index per byte, hence the conversion to Indexed8.
        file.write(literalGif(pixels.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither)));
    } else {
        qtWriteFile(format, pixels, path);
    }
    return path;
}

BenchArguments benchArguments(int argc, char **argv)
{
    BenchArguments arguments;
    // No argument gives 5 runs; "0" or a word that is no number gives 1.
    arguments.runs = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    for (int i = 2; i < argc; ++i)
        arguments.only << QString::fromLocal8Bit(argv[i]);
    return arguments;
}

void printFailures(Application &app)
{
    app.setErrorPrompt([](const QString &message) {
        std::printf("failed: %s\n", qPrintable(message));
        return true;
    });
}
