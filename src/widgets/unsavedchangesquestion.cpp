/*
 * Asks about an unsaved drawing in a modal box and, separately, decides whether a logout may go
 * on. The decision reaches the drawing only through the callbacks in LogoutSteps, called in turn
 * until one settles the outcome.
 */
#include "unsavedchangesquestion.h"

#include <QMessageBox>
#include <QPushButton>

UnsavedChangesAnswer askAboutUnsavedChanges(QWidget *window)
{
    QMessageBox box(QMessageBox::Warning, window->windowTitle(), QStringLiteral("Сохранить изменения в рисунке?"),
                    QMessageBox::NoButton, window);
    QPushButton *save = box.addButton(QStringLiteral("Сохранить"), QMessageBox::AcceptRole);
    QPushButton *discard = box.addButton(QStringLiteral("Не сохранять"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box.addButton(QStringLiteral("Отмена"), QMessageBox::RejectRole);
    box.setDefaultButton(save);
    box.setEscapeButton(cancel); // the close box too
    box.exec();
    if (box.clickedButton() == save)
        return UnsavedChangesAnswer::Save;
    // Anything but the two other buttons, a null clickedButton() included, counts as Cancel.
    return box.clickedButton() == discard ? UnsavedChangesAnswer::Discard : UnsavedChangesAnswer::Cancel;
}

LogoutDecision decideOnLogout(const LogoutSteps &steps)
{
    if (!steps.unsaved() || !steps.mayAsk())
        return LogoutDecision::GoOn;
    if (steps.busy())
        return LogoutDecision::CancelLogout;
    switch (steps.ask()) {
    case UnsavedChangesAnswer::Save:
        steps.save();
        // save() returns no result, so the drawing's state is read again: if it is still unsaved,
        // the logout stops.
        return steps.unsaved() ? LogoutDecision::CancelLogout : LogoutDecision::GoOn;
    case UnsavedChangesAnswer::Discard:
        return LogoutDecision::GoOn;
    case UnsavedChangesAnswer::Cancel:
        break;
    }
    return LogoutDecision::CancelLogout;
}
