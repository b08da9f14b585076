#include "errordialog.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>

namespace {

// A frame of size centred over the window over, moved within its screen's available
// area.
QPoint placedOver(QSize size, const QWidget *over)
{
    QRect placed(QPoint(), size);
    placed.moveCenter(over->frameGeometry().center());
    if (const QScreen *screen = over->screen()) {
        const QRect available = screen->availableGeometry();
        placed.moveLeft(std::max(available.left(), std::min(placed.left(), available.right() + 1 - placed.width())));
        placed.moveTop(std::max(available.top(), std::min(placed.top(), available.bottom() + 1 - placed.height())));
    }
    return placed.topLeft();
}

// Qt places a dialog over its parent before QMessageBox settles its final size, which
// leaves it off-centre; placed again once sized, still before it appears.
class ErrorBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        if (parentWidget())
            move(placedOver(frameGeometry().size(), parentWidget()->window()));
    }
};

} // namespace

namespace ErrorDialog {

QString caption()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

QString text(const QString &message)
{
    const QString sentence = message.endsWith(QLatin1Char('.')) ? message : message + QLatin1Char('.');
    return sentence + QStringLiteral("\n\nPress OK to ignore and risk data corruption.\n"
                                     "Press Cancel to kill the program.");
}

bool ask(const QString &message, QWidget *parent)
{
    ErrorBox box(QMessageBox::Critical, caption(), text(message), QMessageBox::NoButton, parent);
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(cancel); // Esc and the close box too
    box.exec();
    return box.clickedButton() == ok;
}

} // namespace ErrorDialog
