/*
 * Paints a borrowed picture and turns Qt mouse events into signals carrying pixel coordinates. The
 * picture's changed signal schedules a repaint, and paintEvent then copies just the exposed part.
 * Presses and double clicks share one path, while releases first pass a filter on button and
 * position.
 */
#include "imagearea.h"

#include "work/loadstages.h"

#include <QMouseEvent>
#include <QPainter>
#include <QtMath>

namespace {

QPoint pixelAt(const QMouseEvent *event)
{
    // Floor, not truncation: -0.5 becomes -1 and so counts as outside the area, where a cast would
    // give 0.
    return {qFloor(event->position().x()), qFloor(event->position().y())};
}

ShiftState shiftOf(const QMouseEvent *event, bool doubleClick)
{
    return {event->modifiers(), event->buttons(), doubleClick};
}

bool releaseReported(Qt::MouseButton button, bool overArea)
{
    switch (button) {
    case Qt::LeftButton:
        return true;
    case Qt::RightButton:
    case Qt::MiddleButton:
        return overArea;
    default:
        return false;
    }
}

} // namespace

ImageArea::ImageArea(QWidget *parent) : QWidget(parent)
{
    // The picture stays anchored top-left, so enlarging the widget needs only the newly exposed
    // strip repainted.
    setAttribute(Qt::WA_StaticContents);
}

void ImageArea::setPicture(Picture *picture)
{
    // Without this the former picture would go on triggering repaints here.
    if (m_picture)
        disconnect(m_picture, nullptr, this, nullptr);
    m_picture = picture;
    connect(m_picture, &Picture::changed, this, qOverload<>(&QWidget::update));
    update();
}

void ImageArea::paintEvent(QPaintEvent *event)
{
    const Graphic *graphic = m_picture ? m_picture->graphic() : nullptr;
    if (!graphic || graphic->image.isNull())
        return;
    // With an image 400 pixels wide and columns 390 to 449 exposed, only 390 to 399 are drawn.
    const QRect area = event->rect() & graphic->image.rect();
    QPainter painter(this);
    painter.drawImage(area.topLeft(), graphic->image, area);
    reachLoadStage(LoadStage::Painted);
}

void ImageArea::mousePressEvent(QMouseEvent *event)
{
    reportDown(event, false);
}

void ImageArea::mouseDoubleClickEvent(QMouseEvent *event)
{
    reportDown(event, true);
}

void ImageArea::reportDown(QMouseEvent *event, bool doubleClick)
{
    const QPoint at = pixelAt(event);
    emit mouseDown(this, event->button(), shiftOf(event, doubleClick), at.x(), at.y());
}

void ImageArea::mouseReleaseEvent(QMouseEvent *event)
{
    const QPoint at = pixelAt(event);
    if (releaseReported(event->button(), rect().contains(at)))
        emit mouseUp(this, event->button(), shiftOf(event, false), at.x(), at.y());
}
