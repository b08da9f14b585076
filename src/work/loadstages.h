#pragma once
#include <atomic>

// The points an open passes between the chosen file and the new picture's first paint.
// A benchmark that times an open through the window watches them; nothing else does,
// and unwatched they cost a test of one pointer.
enum class LoadStage {
    Begun,         // the busy cursor is up and the window repainted
    FileOpened,
    BytesKept,     // the editor's own copy of the file is read
    HeaderChecked,
    Ordered,       // the helper has its order and the open file
    Decoded,       // the helper's pixels are ready to be copied
    PixelsCopied,
    OutcomeTaken,  // the helper's outcome is in; its process may not have ended yet
    HandedOver,    // the picture holds the new image
    Painted,       // the drawing area has painted a picture
};

using LoadStageWatcher = void (*)(LoadStage);

// Set and cleared on the GUI thread while an open's thread reaches its stages.
inline std::atomic<LoadStageWatcher> loadStageWatcher{nullptr};

inline void reachLoadStage(LoadStage stage)
{
    if (const LoadStageWatcher watcher = loadStageWatcher.load())
        watcher(stage);
}
