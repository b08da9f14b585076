#pragma once
#include <QByteArray>
#include <QImage>
#include <QString>

// Pictures to bytes and back in memory, by Qt's codecs and by the program's: the two
// sides the tests, benchmarks and seeds hold against each other.

// Qt's writer's settings; -1 leaves Qt's own choice, as QImageWriter does.
struct QtWriteOptions
{
    int quality = -1;
    int compression = -1;
    bool progressive = false;
    bool optimized = false;
    QString text = {}; // written as the image's "Description", when not empty
};

// The image as Qt's writer writes it in format. Qt's refusal ends the process: every
// caller needs the bytes.
QByteArray qtWrite(QImage image, const char *format, const QtWriteOptions &options = {});

// Qt's reading of the bytes as format, with the limit the program sets.
struct QtRead
{
    bool read;
    QImage image;
};
QtRead qtReadWithLimit(const QByteArray &bytes, const char *format);

// Qt's reading of the bytes as format; null if it refuses them.
QImage qtRead(const QByteArray &bytes, const char *format);

// The program's PNG writer (at 3780 dots a metre) and XPM writer into memory.
QByteArray programPng(const QImage &image);
QByteArray programXpm(const QImage &image);

// The program's reading of XPM bytes, as ARGB32.
QImage programReadXpm(const QByteArray &bytes);
