#include "drawing/picture.h"

#include "work/failure.h"

#include <QColorSpace>
#include <algorithm>
#include <cstring>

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

// What convertToFormat carries over besides the pixels.
void copyMetadata(const QImage &from, QImage &to)
{
    to.setDotsPerMeterX(from.dotsPerMeterX());
    to.setDotsPerMeterY(from.dotsPerMeterY());
    to.setOffset(from.offset());
    to.setDevicePixelRatio(from.devicePixelRatio());
    to.setColorSpace(from.colorSpace());
    for (const QString &key : from.textKeys())
        to.setText(key, from.text(key));
}

// A few MiB of converted rows at a time, so that a stop is seen within a moment on
// the largest picture; each row converts on its own, so the pixels are those of a
// whole conversion.
void convertInBands(const QImage &image, QImage &converted, const StopFlag &stop)
{
    constexpr qsizetype bandBytes = qsizetype(4) << 20;
    const int bandRows = int(std::max<qsizetype>(1, bandBytes / converted.bytesPerLine()));
    for (int top = 0; top < image.height(); top += bandRows) {
        if (stop)
            throw Cancelled();
        const int rows = std::min(bandRows, image.height() - top);
        const QImage band = image.copy(0, top, image.width(), rows).convertToFormat(converted.format());
        if (band.isNull())
            throw outOfMemory();
        for (int row = 0; row < rows; ++row)
            std::memcpy(converted.scanLine(top + row), band.constScanLine(row), size_t(converted.bytesPerLine()));
    }
}

QImage::Format paintLayout(const QImage &image)
{
    return image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
}

bool isPaintable(const QImage &image)
{
    return image.isNull() || image.format() == paintLayout(image);
}

// The pixels in a layout the canvas paints on. Qt gives a null image when it cannot
// make the copy (a 1-bit picture takes 32 times its memory at 32 bits): that is
// thrown, so that the picture keeps its pixels, file bytes and format.
QImage paintable(const QImage &image, const StopFlag &stop)
{
    if (isPaintable(image))
        return image;
    QImage converted(image.size(), paintLayout(image));
    if (converted.isNull())
        throw outOfMemory();
    convertInBands(image, converted, stop);
    copyMetadata(image, converted);
    return converted;
}

} // namespace

Canvas &Picture::canvas()
{
    if (!m_graphic)
        setGraphic(Graphic{&bitmapFormat(), blackBitmap(bitmapSize), std::nullopt});
    if (!m_graphic->canvas) {
        // Converted first: nothing of the picture changes when that fails or is stopped.
        QImage pixels = m_graphic->image;
        if (!isPaintable(pixels))
            m_runLongWork([&pixels](const StopFlag &stop) { pixels = paintable(pixels, stop); });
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
