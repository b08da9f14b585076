#pragma once
#include "canvas.h"
#include "decoderclient.h"
#include "graphic.h"
#include "progress.h"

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

    // Where a save stands: its new file written and flushed, then put in the old one's place.
    enum class SaveStage { Flushed, Replaced };
    using SaveStageHook = std::function<void(SaveStage)>;

    bool isEmpty() const { return !m_graphic; }
    const Graphic *graphic() const { return m_graphic.get(); }
    // Whether something was drawn since the start or the last successful open or save.
    bool hasUnsavedChanges() const { return m_unsavedChanges; }

    // The canvas of the picture's bitmap. An empty picture first gets a black
    // 400 x 400 bitmap; an image of another format first becomes a bitmap with the
    // same pixels, so that what is drawn stays in the picture and is saved.
    Canvas &canvas();

    // Starts the next load's decoding helper now, so that it gets ready while the user
    // chooses the file; dropPreparedLoad() stops it when no load came of it.
    void prepareLoad() { m_decoder.prepare(); }
    void dropPreparedLoad() { m_decoder.dropPrepared(); }
    // Replaces the image by the file's; on failure the picture stays as it was.
    void loadFromFile(const QString &fileName);
    // Writes the image in the format named by the file's extension; never changes
    // the image, and never damages an existing file on failure.
    void saveToFile(const QString &fileName);

    // Replaces the image by one with nothing drawn on it yet.
    void setGraphic(Graphic graphic);

    // How loads decode; the tests point it at a helper with faults.
    void setDecoder(DecoderClient decoder) { m_decoder = std::move(decoder); }
    // Called on the saving thread at each stage; the tests hold a save there.
    void setSaveStageHook(SaveStageHook hook) { m_atSaveStage = std::move(hook); }
    // Where opening and saving report while they run; the picture does not own it.
    void setProgress(Progress *progress) { m_progress = progress ? progress : &m_noProgress; }

signals:
    void changed();

private:
    void becomeBitmap();
    std::optional<Graphic> readUnchanged(const QString &fileName);
    QImage decode(const PictureFormat &format, DecoderClient::Session &decoding, const DecoderClient::Work &work) const;

    std::unique_ptr<Graphic> m_graphic;
    DecoderClient m_decoder;
    Progress m_noProgress;
    Progress *m_progress = &m_noProgress;
    SaveStageHook m_atSaveStage = [](SaveStage) {};
    bool m_unsavedChanges = false;
};
