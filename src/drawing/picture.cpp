#include "drawing/picture.h"

#include "work/failure.h"

namespace {

Failure outOfMemory()
{
    return Failure(QStringLiteral("Out of memory"));
}

QImage blackBitmap(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    if (image.isNull())
        throw outOfMemory();
    image.fill(Qt::black);
    return image;
}

// The pixels in a layout the canvas paints on. Qt gives a null image when it cannot
// make the copy (a 1-bit picture takes 32 times its memory at 32 bits): that is
// thrown, so that the picture keeps its pixels, file bytes and format.
QImage paintable(const QImage &image)
{
    const QImage::Format layout = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
    if (image.isNull() || image.format() == layout)
        return image;
    QImage converted = image.convertToFormat(layout);
    if (converted.isNull())
        throw outOfMemory();
    return converted;
}

} // namespace

Canvas &Picture::canvas()
{
    if (!m_graphic)
        setGraphic(Graphic{&bitmapFormat(), blackBitmap(bitmapSize), std::nullopt});
    if (!m_graphic->canvas) {
        // Converted first: nothing of the picture changes when that fails.
        QImage pixels = paintable(m_graphic->image);
        if (!m_graphic->isBitmap())
            becomeBitmap();
        m_graphic->image = std::move(pixels);
        m_graphic->canvas = std::make_unique<Canvas>(m_graphic->image, [this] {
            m_graphic->fileBytes.reset();
            if (!m_graphic->image.isNull()) // an empty image had nothing drawn on it
                m_unsavedChanges = true;
            emit changed();
        });
    }
    return *m_graphic->canvas;
}

void Picture::becomeBitmap()
{
    m_graphic->format = &bitmapFormat();
    m_graphic->fileBytes.reset();
}

void Picture::setGraphic(Graphic graphic)
{
    m_graphic = std::make_unique<Graphic>(std::move(graphic));
    m_unsavedChanges = false; // a new image, as opened: nothing drawn on it yet
    emit changed();
}
