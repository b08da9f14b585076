#pragma once
#include "unit1.h"
#include "work/loadstages.h"

#include <QElapsedTimer>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

// Opens and saves through the window's commands as a user gives them, timed stage by
// stage.

// Stages are noted on the open's own thread while the window's thread watches for the paint.
extern std::mutex stagesLock;

// The moment an open reached each stage, from the open dialog's accept.
struct StageTimes
{
    QElapsedTimer sinceAccept;
    std::vector<std::pair<LoadStage, double>> reached;

    // When the stage was first reached; a paint counts only once the new image is in.
    std::optional<double> at(LoadStage stage) const
    {
        const std::lock_guard lock(stagesLock);
        bool handedOver = false;
        for (const auto &[reachedStage, ms] : reached) {
            handedOver = handedOver || reachedStage == LoadStage::HandedOver;
            if (reachedStage == stage && (stage != LoadStage::Painted || handedOver))
                return ms;
        }
        return std::nullopt;
    }
};

// Run as the open reaches a stage, before its time is noted; the memory count's.
extern std::function<void(LoadStage)> atStage;
// Run just before the dialog's Return, outside the time.
extern std::function<void()> atReturn;

// The steps of an open through the window, each from one stage to the next.
struct Step
{
    const char *name;
    std::optional<LoadStage> from; // none: the dialog's accept
    LoadStage to;
};

extern const std::vector<Step> openSteps;

double stepMs(const StageTimes &times, const Step &step);

// Shows the window and waits (5 s at most) until it is on the screen.
void showWindow(TForm1 &form);

// Types the name into the file dialog that is up and presses Return, as a user does;
// the clock starts at the Return.
void answerFileDialog(const QString &path, QElapsedTimer &sinceAccept);

// "Открыть" as the user has it: the helper starts as the dialog comes up, the user
// takes a moment to choose, and the clock starts at the dialog's Return and stops at
// the end of the drawing area's first paint of the new picture.
StageTimes openThroughWindow(TForm1 &form, const QString &path, int choosingMs = 1000);
