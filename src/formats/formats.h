#pragma once
#include <QString>
#include <span>

enum class ImageKind { Bitmap, Pixmap, Png, Pnm, Icon, Icns, Cursor, Jpeg, Tiff, Gif };

// One registered picture format. Formats of the icon family convert into nothing else.
struct PictureFormat
{
    ImageKind kind;
    const char *description;
    const char *extensions;      // ";"-separated, lower case
    const char *qtFormat;        // Qt's reader/writer name
    bool iconFamily;
    const char *rejectMessage;   // what a reader says of content it refuses
};

std::span<const PictureFormat> pictureFormats();
const PictureFormat &bitmapFormat();

// Text after the last "." that follows the last "\", "/" or ":"; empty when there is none.
QString fileExtension(const QString &fileName);

// The format whose extension list holds ext as a whole entry, ignoring case; nullptr if none.
const PictureFormat *findFormat(const QString &ext);
