#pragma once
#include "drawing/canvas.h"
#include "memory/filebytes.h"
#include "formats/formats.h"

#include <QImage>
#include <memory>
#include <optional>

// One image of the picture: its format, its pixels and, while it is not drawn on,
// the file bytes it was read from (saved back unchanged). A bitmap in the picture
// also owns its canvas, bound to these pixels: it goes when the graphic goes.
struct Graphic
{
    const PictureFormat *format = nullptr;
    QImage image;
    std::optional<FileBytes> fileBytes;
    std::unique_ptr<Canvas> canvas;

    Graphic(const PictureFormat *format, QImage image, std::optional<FileBytes> fileBytes)
        : format(format), image(std::move(image)), fileBytes(std::move(fileBytes))
    {
    }
    // A copy is the image as it stands (pixels are shared until written): no canvas
    // comes along, since the canvas draws on the original's pixels.
    Graphic(const Graphic &other) : Graphic(other.format, other.image, other.fileBytes) {}
    Graphic &operator=(const Graphic &) = delete;

    bool isBitmap() const { return format->kind == ImageKind::Bitmap; }
};
