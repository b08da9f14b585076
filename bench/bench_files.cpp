// Load and save costs per format for a 400 x 400 picture, and what the program's own
// header checks add to Qt's decoding (compare Load/<fmt> with QtOnly/<fmt>).
#include "support/decodeimage.h"
#include "writers/encoding.h"
#include "headerchecks/headerchecks.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QPainter>
#include <benchmark/benchmark.h>

namespace {

QImage drawing()
{
    QImage image(400, 400, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    painter.setPen(QPen(Qt::red, 3));
    painter.setBrush(Qt::yellow);
    painter.drawRect(40, 30, 260, 190);
    painter.drawEllipse(0, 0, 400, 200);
    return image;
}

// A benchmark's argument is an index into this list, so its length and the DenseRange bounds at
// the end must change together: an entry beyond index 5 would go unmeasured, and a shorter list
// would be read past its end.
const QStringList extensions{"bmp", "xpm", "png", "ppm", "jpg", "tif"};

// Encodes the drawing once per extension and hands out the kept bytes afterwards, since the
// library may call a benchmark function several times while it settles on an iteration count.
QByteArray encoded(const QString &ext)
{
    static QHash<QString, QByteArray> cache;
    if (!cache.contains(ext))
        cache[ext] = encodeImage(drawing(), *findFormat(ext), ext);
    return cache[ext];
}

void Load(benchmark::State &state)
{
    const QString ext = extensions[state.range(0)];
    // Fetched before the loop, so that encoding stays out of the measured time.
    const QByteArray bytes = encoded(ext);
    state.SetLabel(ext.toStdString());
    for (auto _ : state)
        benchmark::DoNotOptimize(decodeImage(*findFormat(ext), bytes));
}

void QtOnly(benchmark::State &state)
{
    const QString ext = extensions[state.range(0)];
    const QByteArray bytes = encoded(ext);
    state.SetLabel(ext.toStdString());
    for (auto _ : state) {
        // Made anew each pass because reading moves the buffer's position; this setup is therefore
        // part of the measured time.
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, findFormat(ext)->qtFormat);
        benchmark::DoNotOptimize(reader.read());
    }
}

void HeaderCheck(benchmark::State &state)
{
    const QString ext = extensions[state.range(0)];
    const QByteArray bytes = encoded(ext);
    state.SetLabel(ext.toStdString());
    for (auto _ : state)
        checkHeader(*findFormat(ext), bytes);
}

void Save(benchmark::State &state)
{
    const QString ext = extensions[state.range(0)];
    const QImage image = drawing();
    state.SetLabel(ext.toStdString());
    // Calls encodeImage directly, as encoded() would only time a cache lookup after the first
    // pass.
    for (auto _ : state)
        benchmark::DoNotOptimize(encodeImage(image, *findFormat(ext), ext));
}

} // namespace

// Both bounds are included, giving six runs; Load/3, for example, is labelled ppm.
BENCHMARK(Load)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(QtOnly)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(HeaderCheck)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);
BENCHMARK(Save)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
