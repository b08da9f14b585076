// The program's own PNG writer, XPM reader and writer, and BMP and PPM readers against
// Qt's, on pictures made here: a 6000 x 4000 photo-like picture (smooth gradients and
// noise), a drawing of the same size (flat background, lines, rectangles, ellipses) and
// a 2000 x 2000 crop of the photo for XPM. Prints one RESULT line per comparison:
// medians of interleaved runs, times in milliseconds, ratio = program / Qt. The BMP and
// PPM files are decoded from memory, as the decoding helper has them, into a new image
// (open) and into the image of the run before (open-reused), as the helper's
// preallocated image is reused.
//
// Usage: bench_codecs [RUNS]
//   RUNS  runs of each side (default 5); a Qt side whose first run takes longer than
//         10 s runs only once (qt_runs=1)
#include "support/codecbytes.h"
#include "support/decodeimage.h"
#include "writers/encoding.h"
#include "work/failure.h"
#include "writers/pngwriter.h"
#include "readers/rawreaders.h"
#include "readers/xpmreader.h"
#include "writers/xpmwriter.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <unordered_set>
#include <vector>

namespace {

QImage photo(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    quint32 state = 12345;
    auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return int(state % 13) - 6;
    };
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double u = x / 700.0, v = y / 500.0;
            const int r = int(120 + 90 * std::sin(u + 0.3 * v) + 20 * std::cos(3 * v)) + noise();
            const int g = int(110 + 70 * std::sin(0.7 * u - v) + 30 * std::sin(5 * u * v / 10)) + noise();
            const int b = int(100 + 80 * std::cos(0.5 * u + 0.8 * v)) + noise();
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    return image;
}

QImage drawing(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const QColor colours[] = {Qt::red, Qt::blue, Qt::darkGreen, Qt::yellow, Qt::black, Qt::magenta};
    for (int i = 0; i < 60; ++i) {
        const QColor colour = colours[i % 6];
        const int x = (i * 977) % w, y = (i * 613) % h;
        painter.setPen(QPen(colours[(i + 1) % 6], 1 + i % 7));
        switch (i % 3) {
        case 0:
            painter.setBrush(colour);
            painter.drawRect(x, y, 300 + i * 20, 200 + i * 15);
            break;
        case 1:
            painter.setBrush(i % 2 ? QBrush(colour) : QBrush());
            painter.drawEllipse(QPoint(x, y), 150 + i * 10, 100 + i * 12);
            break;
        default:
            painter.drawLine(x, y, w - x, (y * 7) % h);
            break;
        }
    }
    return image;
}

double millisecondsOf(const std::function<void()> &work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Reads into image as the program falls back to Qt's reader.
void qtReadInto(const QByteArray &bytes, const char *format, QImage *image)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    reader.setAutoDetectImageFormat(false);
    if (!reader.read(image))
        qFatal("Qt cannot read %s", format);
}

// Qt's reader as it picks a plugin by itself; a refusal ends the run.
QImage qtDecode(const QByteArray &bytes, const char *format)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    QImage image = reader.read();
    if (image.isNull())
        qFatal("Qt cannot read %s", format);
    return image;
}

struct Sides
{
    std::function<qint64()> program; // returns a size to print (bytes written, or 0)
    std::function<qint64()> qt;
};

// Runs both sides in turn, runs times, or Qt's side once if its first run took over 10 s.
void compare(const char *op, const char *format, const char *picture, int runs, const Sides &sides)
{
    std::vector<double> program, qt;
    qint64 programBytes = 0, qtBytes = 0;
    bool qtOnce = false;
    for (int i = 0; i < runs; ++i) {
        program.push_back(millisecondsOf([&] { programBytes = sides.program(); }));
        if (!qtOnce) {
            qt.push_back(millisecondsOf([&] { qtBytes = sides.qt(); }));
            qtOnce = qt.back() > 10000;
        }
    }
    const double p = median(program), q = median(qt);
    std::printf("RESULT op=%s format=%s picture=%s program_ms=%.0f qt_ms=%.0f ratio=%.3f", op, format, picture,
                p, q, p / q);
    if (programBytes || qtBytes)
        std::printf(" program_bytes=%lld qt_bytes=%lld", static_cast<long long>(programBytes),
                    static_cast<long long>(qtBytes));
    std::printf(" runs=%d qt_runs=%d\n", runs, int(qt.size()));
    std::fflush(stdout);
}

// Our reader against Qt's on one uncompressed file, after checking that both give the
// picture.
void compareRawRead(const char *format, CleanFileReader fast, const QImage &picture, int runs)
{
    const QByteArray bytes = qtWrite(picture, format);
    QImage ours, qts;
    if (!fast(bytes, defaultPixelLimit, &ours, {}) || ours != picture)
        qFatal("our %s reader does not read the picture", format);
    qtReadInto(bytes, format, &qts);
    if (qts != picture)
        qFatal("Qt's %s reader does not read the picture", format);
    std::printf("INFO %s file: %.1f MB\n", format, double(bytes.size()) / 1e6);
    compare("open", format, "photo", runs,
            {[&] {
                 QImage image;
                 fast(bytes, defaultPixelLimit, &image, {});
                 return qint64(0);
             },
             [&] {
                 QImage image;
                 qtReadInto(bytes, format, &image);
                 return qint64(0);
             }});
    compare("open-reused", format, "photo", runs,
            {[&] { fast(bytes, defaultPixelLimit, &ours, {}); return qint64(0); },
             [&] { qtReadInto(bytes, format, &qts); return qint64(0); }});
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const int runs = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 5;

    const QImage bigPhoto = photo(6000, 4000);
    const QImage bigDrawing = drawing(6000, 4000);
    const QImage crop = bigPhoto.copy(1000, 1000, 2000, 2000);

    compareRawRead("bmp", readCleanBmp, bigPhoto, runs);
    compareRawRead("ppm", readCleanPpm, bigPhoto, runs);

    for (const auto &[name, image] : {std::pair{"photo", &bigPhoto}, std::pair{"drawing", &bigDrawing}}) {
        QByteArray ours, theirs;
        compare("save", "png", name, runs,
                {[&] { ours = encodeImage(*image, *findFormat("png"), "png"); return qint64(ours.size()); },
                 [&] { theirs = qtWrite(*image, "png", {.quality = 0}); return qint64(theirs.size()); }});
        if (qtDecode(ours, "png") != image->convertToFormat(QImage::Format_RGB32))
            qFatal("the program's PNG does not read back as the picture");
    }
    std::unordered_set<QRgb> distinct;
    for (int y = 0; y < crop.height(); ++y)
        for (int x = 0; x < crop.width(); ++x)
            distinct.insert(crop.pixel(x, y));
    std::printf("INFO xpm picture: 2000 x 2000 crop of the photo, %zu colours\n", distinct.size());

    const PictureFormat &xpm = *findFormat("xpm");
    QByteArray ours, theirs;
    compare("save", "xpm", "photo2000", runs,
            {[&] { ours = encodeImage(crop, xpm, "xpm"); return qint64(ours.size()); },
             [&] { theirs = qtWrite(crop, "xpm"); return qint64(theirs.size()); }});
    std::printf("INFO xpm output identical to Qt's: %s\n", ours == theirs ? "yes" : "no");
    compare("open", "xpm", "photo2000", runs,
            {[&] {
                 if (decodeImage(xpm, ours) != crop)
                     qFatal("the program's XPM reader got other pixels");
                 return qint64(0);
             },
             [&] {
                 if (qtDecode(theirs, "xpm") != crop)
                     qFatal("Qt's XPM reader got other pixels");
                 return qint64(0);
             }});
    return 0;
}
