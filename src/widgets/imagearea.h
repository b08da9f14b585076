#pragma once
#include "drawing/picture.h"

#include <QWidget>

// Modifier keys and buttons held at a mouse event, and whether it is a double click.
struct ShiftState
{
    Qt::KeyboardModifiers keys;
    Qt::MouseButtons buttons;
    bool doubleClick = false;
};

// The drawing area: shows the picture it is given at 1:1 from the top-left, clipped to the
// widget, and reports mouse button events in picture pixels. A left press holds the
// mouse until its release, which is reported wherever it happens; right and middle
// releases are reported only over the area, extra buttons' releases never.
class ImageArea : public QWidget
{
    Q_OBJECT

public:
    explicit ImageArea(QWidget *parent = nullptr);

    // Shows picture, which must outlive the area, from now on.
    void setPicture(Picture *picture);
    Picture &picture() { return *m_picture; }
    Canvas &canvas() { return m_picture->canvas(); }

signals:
    void mouseDown(QObject *sender, Qt::MouseButton button, ShiftState shift, int x, int y);
    void mouseUp(QObject *sender, Qt::MouseButton button, ShiftState shift, int x, int y);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void reportDown(QMouseEvent *event, bool doubleClick);

    Picture *m_picture = nullptr;
};
