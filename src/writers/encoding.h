#pragma once
#include "formats/formats.h"
#include "work/progress.h"

#include <QIODevice>
#include <QImage>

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
