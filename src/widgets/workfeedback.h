#pragma once
#include "work/progress.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QProgressDialog>

class QWidget;

// What the user sees while a picture opens, saves or is made ready for drawing: a busy cursor from start to end,
// the window repainted where a closed dialog left it, and for work that takes more
// than half a second a small modal window whose Cancel, Escape or close box stops it;
// it goes at once, and the window stays painted while the work winds down. Meanwhile
// no input reaches the main window: it is dropped, not kept for later.
class WorkFeedback : public QObject, public Progress
{
public:
    explicit WorkFeedback(QWidget *owner);
    // How long work runs before its progress window shows; half a second unless a test
    // wants it at once.
    void setProgressWindowDelay(int milliseconds) { m_delayMs = milliseconds; }
    ~WorkFeedback() override;

    // Whether a picture opens or saves now: no input but the progress window's arrives.
    bool busy() const { return m_busy; }

    void begin(Work work) override;
    void step() override;
    void stepWhileStopping() override;
    void end() override;

protected:
    bool eventFilter(QObject *receiver, QEvent *event) override;

private:
    void showProgressWindow();
    bool isForProgressWindow(const QObject *receiver) const;

    QWidget *m_owner;
    Work m_work = Work::Open;
    QElapsedTimer m_elapsed;
    QPointer<QProgressDialog> m_dialog;
    int m_delayMs = 500;
    bool m_busy = false;
};
