#include "workfeedback.h"

#include "work/failure.h"

#include <QApplication>
#include <QWindow>
#include <QProgressDialog>

namespace {

QString workCaption(Progress::Work work)
{
    switch (work) {
    case Progress::Work::Open:
        return QStringLiteral("Открытие рисунка…");
    case Progress::Work::Save:
        return QStringLiteral("Сохранение рисунка…");
    case Progress::Work::Prepare:
        break;
    }
    return QStringLiteral("Подготовка рисунка…");
}

} // namespace

WorkFeedback::WorkFeedback(QWidget *owner) : m_owner(owner)
{
}

WorkFeedback::~WorkFeedback()
{
    delete m_dialog;
}

void WorkFeedback::begin(Work work)
{
    m_work = work;
    m_busy = true;
    QApplication::setOverrideCursor(Qt::WaitCursor);
    qApp->installEventFilter(this);
    m_owner->window()->repaint(); // before the work: the closed dialog's place
    m_elapsed.start();
}

void WorkFeedback::step()
{
    if (!m_dialog && m_elapsed.elapsed() >= m_delayMs)
        showProgressWindow();
    QCoreApplication::processEvents();
    if (m_dialog && m_dialog->wasCanceled()) {
        delete m_dialog; // at once: the work may take a moment to wind down
        throw Cancelled();
    }
}

void WorkFeedback::stepWhileStopping()
{
    QCoreApplication::processEvents();
}

void WorkFeedback::end()
{
    delete m_dialog;
    qApp->removeEventFilter(this);
    QApplication::restoreOverrideCursor();
    m_busy = false;
}

void WorkFeedback::showProgressWindow()
{
    m_dialog = new QProgressDialog(workCaption(m_work), QStringLiteral("Cancel"), 0, 0, m_owner->window());
    m_dialog->setWindowModality(Qt::ApplicationModal);
    m_dialog->setMinimumDuration(0);
    m_dialog->setAutoClose(false);
    m_dialog->setAutoReset(false);
    // Escape reaches the dialog's own key handling, not its shortcut, while another
    // window is active: it rejects the dialog, which must cancel too.
    connect(m_dialog, &QDialog::rejected, m_dialog, &QProgressDialog::cancel);
    m_dialog->show();
}

// The platform delivers input to the progress window's QWindow first, then to its
// widgets; Escape goes to the window's shortcut.
bool WorkFeedback::isForProgressWindow(const QObject *receiver) const
{
    if (!m_dialog)
        return false;
    if (receiver == m_dialog->windowHandle())
        return true;
    for (const QObject *object = receiver; object; object = object->parent())
        if (object == m_dialog)
            return true;
    return false;
}

// Input goes only to the progress window; everything else (painting, timers) flows.
bool WorkFeedback::eventFilter(QObject *receiver, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
        return !isForProgressWindow(receiver);
    case QEvent::Close:
        if (receiver != m_owner->window())
            return false;
        event->ignore(); // the window stays while its picture is busy: a close left accepted would go on
        return true;
    default:
        return false;
    }
}
