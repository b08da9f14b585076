#pragma once
#include "helperclient/decoderclient.h"
#include "drawing/graphic.h"
#include "work/progress.h"

#include <QString>
#include <functional>

// Opening and saving pictures: a file name in, a Graphic out, and back. Both run off
// the GUI thread while the progress steps here; neither touches the document.
class PictureFiles
{
public:
    // Where a save stands: begun on its thread, its pixels prepared for the writer (not
    // when the file's own bytes are written back), its new file written and flushed, then
    // put in the old one's place. Writing comes before each write an encoder makes.
    enum class SaveStage { Begun, Preparing, Writing, Flushed, Replaced };
    using SaveStageHook = std::function<void(SaveStage)>;

    // Starts the next open's decoding helper now, so that it gets ready while the user
    // chooses the file; dropPreparedOpen() stops it when no open came of it.
    void prepareOpen();
    void dropPreparedOpen();
    // The file's picture. Throws Failure with the message for the user, Cancelled when
    // the user stopped it.
    Graphic open(const QString &fileName);
    // Writes the graphic in the format named by the file's extension; never damages an
    // existing file on failure.
    void save(const Graphic &graphic, const QString &fileName);

    // How opens decode; the tests point it at a helper with faults.
    void setDecoder(DecoderClient decoder) { m_decoder = std::move(decoder); }
    // Called on the saving thread at each stage; the tests hold a save there.
    void setSaveStageHook(SaveStageHook hook) { m_atSaveStage = std::move(hook); }
    // Where opening and saving report while they run; not owned.
    void setProgress(Progress *progress) { m_progress = progress ? progress : &m_noProgress; }

private:
    DecoderClient m_decoder;
    Progress m_noProgress;
    Progress *m_progress = &m_noProgress;
    SaveStageHook m_atSaveStage = [](SaveStage) {};
};
