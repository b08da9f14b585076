#pragma once
#include "formats/formats.h"
#include "formats/pixellimit.h"
#include "readers/rowsdone.h"

#include <QImage>
#include <functional>
#include <memory>

// Decodes the clean files of a format as Qt's reader would, telling rowsDone (when set)
// of the rows as they are done, or returns false.
using CleanFileReader = bool (*)(const QByteArray &bytes, qint64 pixelLimit, QImage *image, const RowsDone &rowsDone);

// Told as Qt's reader takes the file's bytes, at each 64th of the file: how many it has
// taken in all (at most the file's size). Qt's readers tell no rows, so this is the only
// sign of their progress.
using FileTaken = std::function<void(qint64 bytes)>;

// Our own reader for the format's bytes; none where Qt reads them all.
CleanFileReader cleanFileReaderFor(ImageKind kind);

// Reads one picture in the steps the decoding helper takes: first what the file
// declares, then the pixels. Decodes as the given format only. Does not run the
// header checks; the editor runs them before it hands the file to the helper.
class PixelReader
{
public:
    PixelReader(const PictureFormat &format, const QByteArray &bytes, qint64 pixelLimit = defaultPixelLimit);
    ~PixelReader();

    // What the header declares: an invalid size when it says nothing, and the pixel
    // layout Qt will decode to (Format_Invalid when unknown).
    QSize size() const;
    QImage::Format layout() const;
    // Decodes into image, reusing its buffer when it already has the declared size and
    // layout. False when the reader refuses the content. Our own readers tell rowsDone
    // of the rows they are done with; should one give up and leave the file to Qt's,
    // rowsDone hears 0. Qt's reader tells fileTaken of the bytes it takes. A palette
    // picture's table covers its pixels (coverIndices).
    bool read(QImage *image, const RowsDone &rowsDone = {}, const FileTaken &fileTaken = {});

private:
    bool readPixels(QImage *image, const RowsDone &rowsDone, const FileTaken &fileTaken);

    struct Private;
    std::unique_ptr<Private> d;
};
