// The decode's time budget against what camera-like pictures take: each picture in a
// folder opened through a helper started ahead (its start, which the budget does not
// count, done), with the helper's CPU time from the order up to its answer and the real
// time, against the budget a helper that tells nothing gets and the most one that tells
// every row can earn.
//
//   bench_budget make FOLDER   writes 24 MP (6000 x 4000) and 144 MP (12000 x 12000)
//                              pictures made like a camera's, as PNG (8 and 16 bits) and JPEG
//   bench_budget FOLDER        opens each, printing RESULT lines
#include "photolike.h"
#include "headerchecks/headerchecks.h"
#include "support/decodeimage.h"
#include "support/procstatus.h"
#include "memory/filebytes.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageWriter>
#include <QThread>
#include <cstdio>
#include <unistd.h>

namespace {

struct Made
{
    const char *name;
    QSize size;
    QImage::Format layout;
    const char *format;
};

constexpr Made made[] = {
    {"photo-24mp.png", {6000, 4000}, QImage::Format_RGB32, "png"},
    {"photo-24mp-16bit.png", {6000, 4000}, QImage::Format_RGBX64, "png"},
    {"photo-24mp.jpg", {6000, 4000}, QImage::Format_RGB32, "jpeg"},
    {"photo-144mp.png", {12000, 12000}, QImage::Format_RGB32, "png"},
    {"photo-144mp.jpg", {12000, 12000}, QImage::Format_RGB32, "jpeg"},
};

int makePictures(const QString &folder)
{
    QDir().mkpath(folder);
    for (const Made &picture : made) {
        QImageWriter writer(folder + "/" + picture.name, picture.format);
        writer.setQuality(90);
        if (!writer.write(photoLike(picture.size).convertToFormat(picture.layout))) {
            std::fprintf(stderr, "%s: %s\n", picture.name, qPrintable(writer.errorString()));
            return 1;
        }
    }
    return 0;
}

// The CPU time of this process's one child (the helper) in ms, from its /proc entry;
// -1 when there is none.
qint64 helperCpuMs()
{
    const QList<pid_t> children = childProcesses();
    if (children.isEmpty())
        return -1;
    const QString helper = QString::number(children.first());
    // utime and stime, in clock ticks
    return (statField(helper, 12).toLongLong() + statField(helper, 13).toLongLong()) * 1000 / sysconf(_SC_CLK_TCK);
}

// The CPU time of the helper once it has started and waits: when it stops growing.
qint64 settledHelperCpuMs()
{
    qint64 last = -2;
    for (int same = 0, looks = 0; same < 3 && looks < 600; ++looks) {
        QThread::msleep(100);
        const qint64 now = helperCpuMs();
        same = now == last ? same + 1 : 0;
        last = now;
    }
    return last;
}

void openOne(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const PictureFormat *format = findFormat(QFileInfo(path).suffix());
    const FileBytes bytes(file.readAll());
    const QSize size = headerSize(*format, bytes.bytes());
    const DecoderClient::Settings settings;
    const double megapixels = double(size.width()) * size.height() / 1e6;
    const qint64 budgetMs = settings.baseBudget.count() + qint64(settings.budgetPerMegapixel.count() * megapixels / 1000);
    DecoderClient client(settings);
    client.prepare();
    const qint64 startedMs = settledHelperCpuMs();
    qint64 cpuMs = 0;
    QElapsedTimer timer;
    timer.start();
    const auto outcome = decodeInHelper(client, *format, bytes, [&] { cpuMs = std::max(cpuMs, helperCpuMs() - startedMs); });
    std::printf("RESULT op=budget file=%s megapixels=%.0f decoded=%d helper_cpu_ms=%lld wall_ms=%lld budget_ms=%lld "
                "most_earned_ms=%lld used=%.0f%%\n",
                qPrintable(QFileInfo(path).fileName()), megapixels, outcome.kind == DecoderClient::Outcome::Kind::Decoded,
                cpuMs, qint64(timer.elapsed()), budgetMs, budgetMs * (1 + settings.budgetsEarnedByTheWholePicture),
                100.0 * double(cpuMs) / double(budgetMs));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "make")
        return makePictures(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_budget [make] FOLDER\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    for (const QString &name : folder.entryList(QDir::Files, QDir::Name))
        openOne(folder.filePath(name));
    return 0;
}
