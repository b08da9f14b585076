/*
 * Draws figures on an image held by reference, using the current pen and brush. The figure methods
 * each hand paint a drawing step; paint sets up the painter, runs the step, then reports the
 * change. moveTo only sets where the next line starts.
 */
#include "drawing/canvas.h"

#include <QPainter>

Canvas::Canvas(QImage &image, std::function<void()> onChange)
    : m_image(image), m_onChange(std::move(onChange))
{
}

template<typename Draw>
void Canvas::paint(bool withPen, bool withBrush, Draw draw)
{
    if (!m_image.isNull()) {
        QPainter painter(&m_image);
        if (withPen) {
            // A wide pen is centred on the outline with round ends; a thin one is the
            // plain one-pixel pen, whose lines leave out their end pixel.
            const bool wide = m_penWidth > 1;
            painter.setPen(QPen(toQColor(m_penColor), std::max(m_penWidth, 1), Qt::SolidLine,
                                wide ? Qt::RoundCap : Qt::FlatCap,
                                wide ? Qt::RoundJoin : Qt::MiterJoin));
        } else {
            painter.setPen(Qt::NoPen);
        }
        painter.setBrush(withBrush ? QBrush(toQColor(m_brushColor)) : QBrush());
        draw(painter);
    }
    // The painter's block has closed, so the listener finds no painter active on the image. A null
    // image is reported too.
    m_onChange();
}

void Canvas::moveTo(int x, int y)
{
    m_position = QPoint(x, y);
}

void Canvas::lineTo(int x, int y)
{
    const QPoint from = m_position;
    // Moved before painting, so the listener already sees the new end point.
    m_position = QPoint(x, y);
    paint(true, false, [&](QPainter &p) { p.drawLine(from, m_position); });
}

void Canvas::rectangle(int x1, int y1, int x2, int y2)
{
    paint(true, true, [&](QPainter &p) { p.drawRect(QRect(x1, y1, x2 - x1, y2 - y1)); });
}

void Canvas::ellipse(int x1, int y1, int x2, int y2)
{
    paint(true, true, [&](QPainter &p) { p.drawEllipse(QRect(x1, y1, x2 - x1, y2 - y1)); });
}

void Canvas::fillRect(int left, int top, int right, int bottom)
{
    // Left 2 and right 5 give width 3: columns 2, 3 and 4.
    const QRect rect(left, top, right - left, bottom - top);
    paint(false, false, [&](QPainter &p) { p.fillRect(rect, toQColor(m_brushColor)); });
}
