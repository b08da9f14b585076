// PNG decoding three ways on 6000 x 4000 pictures: Qt's reader (libpng and zlib),
// libspng, and the program's own reader (libdeflate, filters undone here). The
// pictures: photo-like RGB (gradients and noise) and a drawing, both as the program
// saves them, RGBA and an 8-bit palette picture, written by Qt. MB/s counts decoded
// bytes (width x height x 4). libspng decodes to its own RGBA8 (or raw palette
// indices) and stops there: the swap into Qt's BGRA layout is not counted for it.
#include "photolike.h"
#include "readers/pixelreader.h"
#include "readers/pngreader.h"
#include "writers/pngwriter.h"

#include <QBuffer>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <benchmark/benchmark.h>
#include <spng.h>

#include <algorithm>
#include <vector>

namespace {

// Times three PNG decoders on the same in-memory files. A benchmark's argument, 0 to 3, picks a
// picture, which is built and encoded on first request and then kept for the rest of the process.
// Each benchmark fetches its file before its timed loop, so drawing and encoding stay out of the
// figures, and ends by handing the label and byte total to a shared helper.
constexpr QSize pictureSize{6000, 4000};

// Everything follows from i, so each run draws the same picture. For i = 7, x = 6839 % 6000 = 839
// and y = 4291 % 4000 = 291, and 7 % 3 = 1 gives an ellipse with radii 220 and 184.
QImage drawingLike(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    const QColor colours[] = {Qt::red, Qt::blue, Qt::darkGreen, Qt::yellow, Qt::black, Qt::magenta};
    for (int i = 0; i < 60; ++i) {
        const int x = (i * 977) % size.width(), y = (i * 613) % size.height();
        // The pen's colour is one ahead of the brush's, so a filled shape keeps a visible outline;
        // even i gets an empty brush and stays unfilled.
        painter.setPen(QPen(colours[(i + 1) % 6], 1 + i % 7));
        painter.setBrush(i % 2 ? QBrush(colours[i % 6]) : QBrush());
        if (i % 3 == 0)
            painter.drawRect(x, y, 300 + i * 20, 200 + i * 15);
        else if (i % 3 == 1)
            painter.drawEllipse(QPoint(x, y), 150 + i * 10, 100 + i * 12);
        else
            painter.drawLine(x, y, size.width() - x, (y * 7) % size.height());
    }
    return image;
}

QByteArray programPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    writePng(image, buffer, 3780);
    return bytes;
}

QByteArray qtPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    writer.setCompression(6);
    writer.write(image);
    return bytes;
}

// which must be 0 to 3, as it indexes the array before the switch is reached. An empty entry means
// not built yet, and the returned reference stays valid because the array is static.
const QByteArray &picture(int which)
{
    static QByteArray files[4];
    if (files[which].isEmpty()) {
        switch (which) {
        case 0: files[0] = programPng(photoLike(pictureSize)); break;
        case 1: files[1] = programPng(drawingLike(pictureSize)); break;
        case 2: {
            QImage rgba = photoLike(pictureSize).convertToFormat(QImage::Format_ARGB32);
            for (int y = 0; y < rgba.height(); ++y) {
                // ARGB32 is not premultiplied, so alpha can be replaced without rescaling the
                // colours. It grows along both axes and wraps at 256: the last pixel has 249 + 249
                // = 498, stored as 242.
                auto *line = reinterpret_cast<QRgb *>(rgba.scanLine(y));
                for (int x = 0; x < rgba.width(); ++x)
                    line[x] = (line[x] & 0xffffff) | quint32((x / 24 + y / 16) & 0xff) << 24;
            }
            files[2] = qtPng(rgba);
            break;
        }
        default:
            files[3] = qtPng(drawingLike(pictureSize).convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither));
            break;
        }
    }
    return files[which];
}

// In the order of the cases in picture().
const char *names[] = {"photo RGB", "drawing RGB", "RGBA", "palette"};

void count(benchmark::State &state, int which)
{
    state.SetLabel(QStringLiteral("%1, %2 MB file").arg(names[which]).arg(picture(which).size() / 1e6, 0, 'f', 1).toStdString());
    // One picture counts as 96,000,000 bytes, so 23 iterations would already overflow 32 bits; the
    // product is 64-bit from its first factor. Palette output counts the same, which keeps the
    // rates comparable between readers.
    state.SetBytesProcessed(int64_t(state.iterations()) * pictureSize.width() * pictureSize.height() * 4);
}

void QtReader(benchmark::State &state)
{
    const int which = int(state.range(0));
    const QByteArray &bytes = picture(which);
    for (auto _ : state) {
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "png");
        QImageReader::setAllocationLimit(1024);
        QImage image;
        if (!reader.read(&image))
            state.SkipWithError("Qt refused the file");
        benchmark::DoNotOptimize(image.constBits());
    }
    count(state, which);
}

void Libspng(benchmark::State &state)
{
    const int which = int(state.range(0));
    const QByteArray &bytes = picture(which);
    const int format = which == 3 ? SPNG_FMT_PNG : SPNG_FMT_RGBA8;
    // Outlives the iterations: only the first resize allocates and zero-fills, while the other two
    // benchmarks start each iteration with an empty QImage.
    std::vector<unsigned char> out;
    for (auto _ : state) {
        spng_ctx *ctx = spng_ctx_new(0);
        spng_set_png_buffer(ctx, bytes.constData(), size_t(bytes.size()));
        spng_set_image_limits(ctx, 1000000, 1000000);
        spng_set_chunk_limits(ctx, 1u << 30, 1u << 30);
        size_t size = 0;
        if (spng_decoded_image_size(ctx, format, &size) != 0) {
            state.SkipWithError("libspng refused the file");
            // The break skips the free at the end of the loop body, so the context is released
            // here.
            spng_ctx_free(ctx);
            break;
        }
        out.resize(size);
        if (spng_decode_image(ctx, out.data(), size, format, 0) != 0)
            state.SkipWithError("libspng could not decode the file");
        benchmark::DoNotOptimize(out.data());
        spng_ctx_free(ctx);
    }
    count(state, which);
}

void Ours(benchmark::State &state)
{
    const int which = int(state.range(0));
    const QByteArray &bytes = picture(which);
    for (auto _ : state) {
        QImage image;
        if (!readCleanPng(bytes, defaultPixelLimit, &image))
            state.SkipWithError("our reader left the file to Qt");
        benchmark::DoNotOptimize(image.constBits());
    }
    count(state, which);
}

} // namespace

// The range must match the indices picture() accepts. Rates rest on wall time, so work a reader
// might do on other threads is not missed.
BENCHMARK(QtReader)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Libspng)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Ours)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv)
{
    // Goes first and takes Qt's own options out of argv before the benchmark library parses the
    // rest.
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
