#pragma once
#include "work/progress.h"

#include <functional>

// What becomes of work the user cancelled: a save is waited for, since only its end
// tells whether the new file took the old one's place; an open is left to end on its
// own, so that a read hung on a dead share holds nothing up.
enum class OnCancel { WaitForWork, LeaveWork };

// Runs work on a thread of its own while progress steps on this one every few
// milliseconds, and passes on what the work throws. When a step throws (the user
// cancelled), the work is told to stop through its flag; with WaitForWork the window
// stays painted until it has wound down. Work that may be left must own all it uses.
void runOffThread(std::function<void(const StopFlag &stop)> work, Progress &progress, OnCancel onCancel);
