#pragma once
#include "drawing/canvas.h"
#include "drawing/graphic.h"

#include "work/progress.h"

#include <QObject>
#include <functional>
#include <memory>

// The drawing area's document: at most one image, which owns its canvas.
// Emits changed() whenever what it shows changes; the view repaints later.
class Picture : public QObject
{
    Q_OBJECT

public:
    static constexpr QSize bitmapSize{400, 400};

    // Runs work that may take seconds (the first stroke's conversion of a large
    // picture) where the window goes on answering; the work looks at stop between
    // bands of rows and throws Cancelled. Without one the work runs here.
    using LongWork = std::function<void(const StopFlag &stop)>;
    using LongWorkRunner = std::function<void(const LongWork &work)>;
    void setLongWorkRunner(LongWorkRunner runner) { m_runLongWork = std::move(runner); }
    const LongWorkRunner &longWorkRunner() const { return m_runLongWork; }

    bool isEmpty() const { return !m_graphic; }
    const Graphic *graphic() const { return m_graphic.get(); }
    // Whether something was drawn since the start or the last new image or save.
    bool hasUnsavedChanges() const { return m_unsavedChanges; }

    // The canvas of the picture's bitmap. An empty picture first gets a black
    // 400 x 400 bitmap; an image of another format first becomes a bitmap with the
    // same pixels, so that what is drawn stays in the picture and is saved. Throws
    // Failure when there is no memory for those pixels, Cancelled when the user stopped
    // that conversion; the picture is then unchanged.
    Canvas &canvas();

    // Replaces the image by one with nothing drawn on it yet.
    void setGraphic(Graphic graphic);
    // What is drawn is now in a file.
    void markSaved() { m_unsavedChanges = false; }

signals:
    void changed();

private:
    void becomeBitmap();

    std::unique_ptr<Graphic> m_graphic;
    bool m_unsavedChanges = false;
    LongWorkRunner m_runLongWork = [](const LongWork &work) { work(neverStopped); };
};
