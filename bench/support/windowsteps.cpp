/*
 * Drives a form's open command through its real file dialog and records when each load stage is
 * reached. openThroughWindow queues the dialog's answer, registers its StageTimes and installs
 * noteStage, then triggers the menu item and pumps events until the paint. The loading thread and
 * the window's thread share the record through timedOpen, guarded by stagesLock.
 */
#include "support/windowsteps.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTest>
#include <QTimer>
#include <QWindow>

std::mutex stagesLock;
std::function<void(LoadStage)> atStage;
std::function<void()> atReturn;

namespace {

StageTimes *timedOpen = nullptr;

void noteStage(LoadStage stage)
{
    if (atStage)
        atStage(stage);
    const std::lock_guard lock(stagesLock);
    if (timedOpen)
        timedOpen->reached.emplace_back(stage, double(timedOpen->sinceAccept.nsecsElapsed()) / 1e6);
}

} // namespace

// Each step starts at the stage where the one before ended, so when all stages are reached the
// steps add up to the time from accept to paint.
const std::vector<Step> openSteps{
    {"feedback", std::nullopt, LoadStage::Begun},
    {"file_open", LoadStage::Begun, LoadStage::FileOpened},
    {"kept_copy", LoadStage::FileOpened, LoadStage::BytesKept},
    {"header", LoadStage::BytesKept, LoadStage::HeaderChecked},
    {"order", LoadStage::HeaderChecked, LoadStage::Ordered},
    {"decode", LoadStage::Ordered, LoadStage::Decoded},
    {"pixel_copy", LoadStage::Decoded, LoadStage::PixelsCopied},
    {"helper_end", LoadStage::PixelsCopied, LoadStage::OutcomeTaken},
    {"hand_over", LoadStage::OutcomeTaken, LoadStage::HandedOver},
    {"repaint", LoadStage::HandedOver, LoadStage::Painted},
};

// A stage never reached makes the step 0 rather than an error; stages at 12.5 and 20 ms give 7.5.
double stepMs(const StageTimes &times, const Step &step)
{
    const std::optional<double> from = step.from ? times.at(*step.from) : 0.0, to = times.at(step.to);
    return from && to ? *to - *from : 0.0;
}

void showWindow(TForm1 &form)
{
    form.show();
    QElapsedTimer waited;
    waited.start();
    while (!form.windowHandle()->isExposed() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::processEvents();
}

void answerFileDialog(const QString &path, QElapsedTimer &sinceAccept)
{
    auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    auto *nameEdit = dialog ? dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")) : nullptr;
    if (!nameEdit) {
        // Tries again every 10 ms until the dialog is up; both references must outlive these
        // retries.
        QTimer::singleShot(10, [&] { answerFileDialog(path, sinceAccept); });
        return;
    }
    nameEdit->setFocus();
    nameEdit->setText(path);
    if (atReturn)
        atReturn();
    sinceAccept.start();
    QTest::keyClick(dialog->windowHandle(), Qt::Key_Return);
}

StageTimes openThroughWindow(TForm1 &form, const QString &path, int choosingMs)
{
    StageTimes times;
    QTimer::singleShot(choosingMs, [&] { answerFileDialog(path, times.sinceAccept); });
    {
        // Released before the trigger, as noteStage and at() take the same non-recursive mutex.
        const std::lock_guard lock(stagesLock);
        timedOpen = &times;
    }
    loadStageWatcher = noteStage;
    form.MenuItem3->trigger();
    while (!times.at(LoadStage::Painted) && times.sinceAccept.elapsed() < 60000)
        QCoreApplication::processEvents();
    loadStageWatcher = nullptr;
    // Keeps a late stage from writing to times once it is returned.
    const std::lock_guard lock(stagesLock);
    timedOpen = nullptr;
    return times;
}
