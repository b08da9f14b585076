/*
 * Holds the fixed table of picture formats and answers lookups in it. A file name goes through
 * fileExtension, whose result findFormat compares with each row's extension list. The pointers and
 * references handed out point into the constant table, so they stay valid while the program runs.
 */
#include "formats/formats.h"

#include <QStringList>
#include <array>

namespace {

constexpr const char *wrongFormat = "Wrong image format";

// Keep the bitmap row first, since bitmapFormat returns row 0 unchecked. A row too many fails to
// compile, but one too few leaves a zeroed entry with null strings.
constexpr std::array<PictureFormat, 10> formats{{
    {ImageKind::Bitmap, "Bitmaps", "bmp", "bmp", false, wrongFormat},
    {ImageKind::Pixmap, "Pixmap", "xpm", "xpm", false, wrongFormat},
    {ImageKind::Png, "Portable Network Graphic", "png", "png", false, wrongFormat},
    {ImageKind::Pnm, "Portable PixMap", "pbm;pgm;ppm", "ppm", false, "Invalid PNM header data"},
    {ImageKind::Icon, "Icon", "ico", "ico", true, "Stream is not an Icon type"},
    {ImageKind::Icns, "Mac OS X Icon", "icns", "icns", true, "Stream is not an ICNS type"},
    {ImageKind::Cursor, "Cursor", "cur", "cur", true, "Stream is not an Icon type"},
    {ImageKind::Jpeg, "Joint Picture Expert Group", "jpg;jpeg;jpe;jfif", "jpeg", false, "JPEG error"},
    {ImageKind::Tiff, "Tagged Image File Format", "tif;tiff", "tiff", false, wrongFormat},
    {ImageKind::Gif, "Graphics Interchange Format", "gif", "gif", false, wrongFormat},
}};

} // namespace

std::span<const PictureFormat> pictureFormats()
{
    return formats;
}

const PictureFormat &bitmapFormat()
{
    return formats[0];
}

QString fileExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    const qsizetype separator = std::max({fileName.lastIndexOf(QLatin1Char('\\')),
                                          fileName.lastIndexOf(QLatin1Char('/')),
                                          fileName.lastIndexOf(QLatin1Char(':'))});
    // A dot before the last separator belongs to a folder: "a.b/c" has its dot at 1 and separator
    // at 3, so gives nothing.
    if (dot < 0 || dot < separator)
        return {};
    return fileName.mid(dot + 1);
}

const PictureFormat *findFormat(const QString &ext)
{
    if (ext.isEmpty())
        return nullptr;
    for (const PictureFormat &format : formats) {
        const QStringList entries = QString::fromLatin1(format.extensions).split(QLatin1Char(';'));
        if (entries.contains(ext, Qt::CaseInsensitive))
            return &format;
    }
    return nullptr;
}
