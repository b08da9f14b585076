#pragma once
#include "codecs/rowsdone.h"
#include "work/failure.h"
#include "formats/formats.h"
#include "work/progress.h"

#include <QIODevice>
#include <QImage>
#include <memory>

// Decoded images may take at most this many bytes of pixels (16384 x 16384 at 32 bits),
// counted as limitedBytes counts them.
constexpr qint64 defaultPixelLimit = qint64(1) << 30;

// Decodes the clean files of a format as Qt's reader would, telling rowsDone (when set)
// of the rows as they are done, or returns false.
using FastReader = bool (*)(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone);

// Our own reader for the format's bytes; none where Qt reads them all.
FastReader fastReaderFor(ImageKind kind);

// Reads one picture in the steps the decoding helper takes: first what the file
// declares, then the pixels. Decodes as the given format only. Does not run the
// header checks; decodeGraphic does.
class PixelReader
{
public:
    PixelReader(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit = defaultPixelLimit);
    // Reads from device, which must stay open while the reader lives.
    PixelReader(const PictureFormat &format, QIODevice *device, qint64 pixelLimit = defaultPixelLimit);
    ~PixelReader();

    // What the header declares: an invalid size when it says nothing, and the pixel
    // layout Qt will decode to (Format_Invalid when unknown).
    QSize size() const;
    QImage::Format layout() const;
    // Throws the too-large Failure when the declared pixels, counted by limitedBytes at
    // the depth Qt decodes to, pass the limit.
    void checkDeclaredSize() const;
    // Decodes into image, reusing its buffer when it already has the declared size and
    // layout. False when the reader refuses the content. Our own readers tell rowsDone
    // of the rows they are done with; should one give up and leave the file to Qt's,
    // rowsDone hears 0. A palette picture's table covers its pixels (coverIndices).
    bool read(QImage *image, const RowsDone &rowsDone = {});

private:
    void setUp(const PictureFormat &format, QIODevice *device, qint64 pixelLimit);
    bool readPixels(QImage *image, const RowsDone &rowsDone);

    struct Private;
    std::unique_ptr<Private> d;
};

// Gives a palette picture a colour for every index its pixels hold: Qt's BMP reader
// keeps indices past a short colour table, which painting would look up past the
// table's end. The colours added are those Qt's conversion to 32 bits gives such
// indices (opaque black; white for a 1-bit picture's second), and so what a save writes.
void coverIndices(QImage &image);

// Bytes the pixels of an image of this size take in this layout (32 bits when unknown).
qint64 decodedBytes(QSize size, QImage::Format layout);

// What the pixel limit counts for an image of this size in this layout: at 32 bits a
// pixel, since the first stroke makes every picture 32 bits deep, or at the layout's
// own depth where that is deeper. A picture small in its own layout (1 bit) may still
// be far too large to draw on. Saturates instead of overflowing.
qint64 limitedBytes(QSize size, QImage::Format layout = QImage::Format_Invalid);

// The message for an image past the pixel limit; the size is left out when unknown.
Failure tooLargeFailure(QSize size = {});

// An encoding decided in full, before anything is written: the writer, its settings
// and the pixels in the layout it takes (sharing the image's memory where it can).
struct Encoding
{
    ImageKind kind;
    QString ext;
    QByteArray qtFormat;
    QImage source;
    QImage pixels;
};

// Throws Failure for what cannot be encoded (no writer, too large for its readers,
// an empty image); nothing is written yet.
Encoding prepareEncoding(const QImage &image, const PictureFormat &format, const QString &ext);
// Streams the encoded file into device; false (with the message in error) when the
// writer fails, which includes a write to the device falling short, or stops.
bool writeEncoding(const Encoding &encoding, QIODevice &device, QString *error, const StopFlag &stop = neverStopped);

// Encodes the pixels in memory with the writer for the lower-case extension ext of
// format, using the program's fixed write settings and no metadata. Throws Failure.
QByteArray encodeImage(const QImage &image, const PictureFormat &format, const QString &ext);
