// Feeds arbitrary bytes to the load path for one format and writes whatever loads
// to every format the editor saves, as opening a file and saving it elsewhere would.
#include "toolkit/codecs.h"
#include "toolkit/failure.h"
#include "toolkit/formats.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#ifndef FUZZ_EXTENSION
#error "FUZZ_EXTENSION names the format under test"
#endif

namespace {

// Small enough that large-but-valid images neither exhaust the fuzzer's memory limit
// nor take seconds per input; the editor's own limit is 16 times this.
constexpr qint64 fuzzPixelLimit = qint64(64) << 20;

struct SaveTarget
{
    const char *ext;
    bool exact; // written from RGB32 without loss, so it must load back pixel for pixel
};
constexpr SaveTarget saveTargets[] = {
    {"bmp", true},  {"xpm", false}, {"png", true},  {"pbm", false},
    {"pgm", false}, {"ppm", true},  {"jpg", false}, {"tif", false},
};

const PictureFormat *loadFormat = nullptr;

[[noreturn]] void fail(const char *ext, const char *what, const char *detail)
{
    std::fprintf(stderr, "saving as %s: %s %s\n", ext, what, detail);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt finds its image plugins (ICO, ICNS, JPEG, TIFF, GIF) through the application.
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    static QCoreApplication app(appArgc, appArgv);
    (void)argc;

    loadFormat = findFormat(QStringLiteral(FUZZ_EXTENSION));
    if (!loadFormat) {
        std::fprintf(stderr, "no format for extension %s\n", FUZZ_EXTENSION);
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    QImage image;
    try {
        image = decodeGraphic(*loadFormat, bytes, fuzzPixelLimit).image;
    } catch (const Failure &) {
        return 0;
    }
    if (image.isNull())
        return 0;
    for (const SaveTarget &save : saveTargets) {
        const QString ext = QString::fromLatin1(save.ext);
        const PictureFormat &format = *findFormat(ext);
        QByteArray written;
        try {
            written = encodeImage(image, format, ext);
        } catch (const Failure &) {
            continue;
        }
        // What the editor saves it must open again: same size and, for the lossless
        // formats, the same pixels.
        QImage reloaded;
        try {
            reloaded = decodeGraphic(format, written).image;
        } catch (const Failure &failure) {
            fail(save.ext, "the saved file does not load", failure.what());
        }
        if (reloaded.size() != image.size())
            fail(save.ext, "the saved file loads with another size", "");
        if (save.exact
            && reloaded.convertToFormat(QImage::Format_RGB32)
                   != image.convertToFormat(QImage::Format_RGB32))
            fail(save.ext, "the saved file loads with other pixels", "");
    }
    return 0;
}
