// Feeds arbitrary bytes to the load path for one format and writes whatever loads
// to every format the editor saves, as opening a file and saving it elsewhere would.
#include "support/decodeimage.h"
#include "readers/pixelreader.h"
#include "writers/encoding.h"
#include "work/failure.h"
#include "formats/formats.h"

#include <QBuffer>
#include <QColorSpace>
#include <QCoreApplication>
#include <QImageReader>
#include <QLoggingCategory>
#include <QtEndian>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#ifndef FUZZ_EXTENSION
#error "FUZZ_EXTENSION names the format under test"
#endif

namespace {

// Small enough that large-but-valid images stay inside the fuzzer's memory limits;
// the editor's own limit is 16 times this.
constexpr qint64 fuzzPixelLimit = qint64(64) << 20;

// Larger images are still decoded, but writing them eight times and reading them back
// takes seconds (PNG at zlib's best compression on noisy pixels, findings/
// bmp-png-save-slow.bmp) and only repeats the same paths. JPEG's 65500 and the XPM and
// PNM readers' 32767 pixels a side stay within reach as thin images.
constexpr qint64 encodePixelLimit = qint64(1) << 19;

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
bool printPixels = false;
// run.sh silences stderr (-close_fd_mask=2): libpng and libtiff print every complaint
// there, hundreds of megabytes a run. The harness keeps its own copy of it.
FILE *report = stderr;

// A digest of the visible pixels. uninit_scan.sh loads each file under two different
// heap fill bytes: pixels a reader never wrote show up as differing digests.
quint64 pixelDigest(const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_ARGB32);
    quint64 digest = 14695981039346656037ull; // FNV-1a
    for (int y = 0; y < rgb.height(); ++y) {
        const uchar *line = rgb.constScanLine(y);
        for (qsizetype i = 0; i < qsizetype(rgb.width()) * 4; ++i)
            digest = (digest ^ line[i]) * 1099511628211ull;
    }
    return digest;
}

// The pixels as RGB32, without the colour space that images compare by too: the editor
// keeps none, so a saved file has none of the one it was opened from.
QImage pixelsOnly(const QImage &image)
{
    QImage pixels = image.convertToFormat(QImage::Format_RGB32);
    pixels.setColorSpace(QColorSpace());
    return pixels;
}

[[noreturn]] void fail(const char *ext, const char *what, const char *detail)
{
    std::fprintf(report, "saving as %s: %s %s\n", ext, what, detail);
    std::abort();
}

// libpng refuses a critical chunk whose CRC does not match, so almost every mutation of
// a PNG (alone, or inside an ICO or ICNS) would stop there. Mutated inputs get their
// chunk CRCs recomputed so the mutations reach the chunk parsers.
quint32 crc32(const uint8_t *data, size_t size)
{
    static const auto table = [] {
        std::array<quint32, 256> t{};
        for (quint32 n = 0; n < 256; ++n) {
            quint32 c = n;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    quint32 crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
        crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

void fixPngCrcs(uint8_t *data, size_t size)
{
    static const uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (size_t at = 0; at + sizeof signature <= size; ++at) {
        if (std::memcmp(data + at, signature, sizeof signature) != 0)
            continue;
        size_t chunk = at + sizeof signature;
        while (chunk + 12 <= size) {
            const quint32 length = qFromBigEndian<quint32>(data + chunk);
            if (length > size - chunk - 12)
                break;
            qToBigEndian<quint32>(crc32(data + chunk + 4, length + 4), data + chunk + 8 + length);
            const bool end = std::memcmp(data + chunk + 4, "IEND", 4) == 0;
            chunk += 12 + length;
            if (end)
                break;
        }
        at = chunk - 1;
    }
}

// Our own readers must read every file they take as Qt's reader does: read by both, the
// same layout, colour table, pixels, resolution, colour space and text. What they leave,
// Qt decides alone.
void compareWithQtReader(CleanFileReader fast, const QByteArray &bytes)
{
    QImage ours;
    if (!fast(bytes, fuzzPixelLimit, &ours, {}))
        return;
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, loadFormat->qtFormat);
    reader.setAutoDetectImageFormat(false);
    QImageReader::setAllocationLimit(int(fuzzPixelLimit >> 20));
    QImage qts;
    const auto differ = [](const char *what) {
        std::fprintf(report, "our %s reader and Qt's differ: %s\n", loadFormat->qtFormat, what);
        std::abort();
    };
    if (!reader.read(&qts))
        differ("Qt refuses the file");
    if (ours.format() != qts.format() || ours.size() != qts.size())
        differ("layout or size");
    if (ours.colorTable() != qts.colorTable())
        differ("colour table");
    if (ours != qts)
        differ("pixels");
    if (ours.dotsPerMeterX() != qts.dotsPerMeterX() || ours.dotsPerMeterY() != qts.dotsPerMeterY())
        differ("resolution");
    if (ours.colorSpace() != qts.colorSpace())
        differ("colour space");
    if (ours.textKeys() != qts.textKeys())
        differ("text keys");
    for (const QString &key : qts.textKeys())
        if (ours.text(key) != qts.text(key))
            differ("text");
}

} // namespace

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t maxSize);

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t maxSize,
                                          unsigned int)
{
    size = LLVMFuzzerMutate(data, size, maxSize);
    fixPngCrcs(data, size);
    return size;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // Qt finds its image plugins (ICO, ICNS, JPEG, TIFF, GIF) through the application.
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    static QCoreApplication app(appArgc, appArgv);
    (void)argc;
    // Called before libFuzzer closes stderr.
    if (FILE *copy = fdopen(dup(STDERR_FILENO), "w")) {
        setvbuf(copy, nullptr, _IOLBF, 0); // in step with libFuzzer's own lines
        report = copy;
    }
    // Readers warn about every broken file (libjpeg once per corrupt block); at
    // thousands of files a second that is noise, and formatting it costs seconds under
    // the sanitizers. Turning the categories off skips the formatting too.
    // FUZZ_QT_MESSAGES=1 keeps them for looking at one reproducer.
    if (!qEnvironmentVariableIsSet("FUZZ_QT_MESSAGES")) {
        QLoggingCategory::setFilterRules(QStringLiteral("*=false"));
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    }
    printPixels = qEnvironmentVariableIsSet("FUZZ_PRINT_PIXELS");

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
    if (const CleanFileReader fast = cleanFileReaderFor(loadFormat->kind))
        compareWithQtReader(fast, bytes);
    QImage image;
    try {
        image = decodeImage(*loadFormat, bytes, fuzzPixelLimit);
    } catch (const Failure &) {
        return 0;
    }
    if (printPixels && !image.isNull())
        std::fprintf(report, "pixels %dx%d %016llx\n", image.width(), image.height(),
                     static_cast<unsigned long long>(pixelDigest(image)));
    if (image.isNull() || qint64(image.width()) * image.height() > encodePixelLimit)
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
            reloaded = decodeImage(format, written);
        } catch (const Failure &failure) {
            fail(save.ext, "the saved file does not load", failure.what());
        }
        if (reloaded.size() != image.size())
            fail(save.ext, "the saved file loads with another size", "");
        if (save.exact && pixelsOnly(reloaded) != pixelsOnly(image))
            fail(save.ext, "the saved file loads with other pixels", "");
    }
    return 0;
}
