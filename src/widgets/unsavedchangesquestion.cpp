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
    return box.clickedButton() == discard ? UnsavedChangesAnswer::Discard : UnsavedChangesAnswer::Cancel;
}
