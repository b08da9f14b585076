#pragma once
#include "drawing/color.h"

#include <QImage>
#include <QPoint>
#include <functional>

// The drawing state bound to one bitmap: pen, brush and current position, and the
// figures drawn with them. Drawing is aliased: crisp pixels, no blending at edges.
// Every operation but moveTo reports the change through onChange.
class Canvas
{
public:
    Canvas(QImage &image, std::function<void()> onChange);

    int penWidth() const { return m_penWidth; }
    void setPenWidth(int width) { m_penWidth = width; }
    TColor penColor() const { return m_penColor; }
    void setPenColor(TColor color) { m_penColor = color; }
    TColor brushColor() const { return m_brushColor; }
    void setBrushColor(TColor color) { m_brushColor = color; }
    QPoint penPos() const { return m_position; }

    void moveTo(int x, int y);
    void lineTo(int x, int y);
    void rectangle(int x1, int y1, int x2, int y2);
    void ellipse(int x1, int y1, int x2, int y2);
    // Fills with the brush only, excluding the right and bottom edges.
    void fillRect(int left, int top, int right, int bottom);

private:
    template<typename Draw>
    void paint(bool withPen, bool withBrush, Draw draw);

    QImage &m_image;
    std::function<void()> m_onChange;
    int m_penWidth = 1;
    TColor m_penColor = clBlack;
    TColor m_brushColor = clWhite;
    QPoint m_position;
};
