#pragma once
#include <QString>

class QWidget;

// The modal dialog that reports a failure and asks the user whether to go on.
namespace ErrorDialog {

// Its caption: the executable's name without folder and extension.
QString caption();
// Its text for a failure's message.
QString text(const QString &message);
// Shows it centred over parent's window, within that window's screen: true when the
// user chose OK, false for Cancel, Esc or the close box.
bool ask(const QString &message, QWidget *parent);

} // namespace ErrorDialog
