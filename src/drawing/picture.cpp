#include "drawing/picture.h"

namespace {

QImage blackBitmap(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::black);
    return image;
}

} // namespace

Canvas &Picture::canvas()
{
    if (!m_graphic)
        setGraphic(Graphic{&bitmapFormat(), blackBitmap(bitmapSize), std::nullopt});
    else if (!m_graphic->isBitmap())
        becomeBitmap();
    if (!m_graphic->canvas) {
        QImage &image = m_graphic->image;
        const QImage::Format paintable = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        if (!image.isNull() && image.format() != paintable)
            image.convertTo(paintable);
        m_graphic->canvas = std::make_unique<Canvas>(image, [this] {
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
