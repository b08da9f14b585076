#pragma once
#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <vector>

class Application;

// The files the picture benchmarks open and save, and the arguments they all take:
//   <program> [runs [format...]]   (formats: bmp png ppm jpg tif xpm gif, all by default;
//                                   "small" the 400 x 400 pictures)

constexpr QSize photoSize{6000, 4000};
constexpr QSize xpmSize{2000, 2000}; // Qt's XPM handler needs minutes for the whole photo

struct Format
{
    QString ext;
    QByteArray qtFormat;
    bool writable;
};

extern const std::vector<Format> formats;

// Qt's writer with the settings the program writes with, on the same pixels.
bool qtWriteFile(const Format &format, const QImage &image, const QString &path);

// Qt's writer, then the file handed to the disk: what a save that survives a power
// cut costs at least.
bool qtWriteDurably(const Format &format, const QImage &image, const QString &path);

// The photo (or its crop, for XPM) written as folder/photo.<ext>: by Qt's writer, or
// as a GIF of literal codes. Gives the file's path.
QString writePhoto(const Format &format, const QImage &pixels, const QString &folder);

struct BenchArguments
{
    int runs = 5;
    QStringList only;

    bool selected(const QString &name) const { return only.isEmpty() || only.contains(name); }
};
BenchArguments benchArguments(int argc, char **argv);

// Failures the window would show are printed instead, and the run goes on.
void printFailures(Application &app);
