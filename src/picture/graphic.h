#pragma once
#include "filebytes.h"
#include "formats.h"

#include <QImage>
#include <optional>

// One image of the picture: its format, its pixels and, while it is not drawn on,
// the file bytes it was read from (saved back unchanged).
struct Graphic
{
    const PictureFormat *format = nullptr;
    QImage image;
    std::optional<FileBytes> fileBytes;

    bool isBitmap() const { return format->kind == ImageKind::Bitmap; }
};
