#include "filedialog.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>

namespace {

QFileDialog *newQtFileDialog(QWidget *parent, FileDialog::Mode mode)
{
    const bool open = mode == FileDialog::Mode::Open;
    auto *dialog = new QFileDialog(parent, open ? QStringLiteral("Open existing file") : QStringLiteral("Save file as"));
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setOption(QFileDialog::DontConfirmOverwrite);
    dialog->setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile); // an open does not insist the file exists
    dialog->setNameFilter(QStringLiteral("All File Types(*.*)"));
    // Qt takes "*.*" literally and would hide names without a dot: list every file.
    if (auto *model = dialog->findChild<QFileSystemModel *>())
        model->setNameFilters({});
    return dialog;
}

std::optional<QString> showQtFileDialog(QFileDialog &dialog, const QString &initial)
{
    if (!initial.isEmpty())
        dialog.setDirectory(QFileInfo(initial).absolutePath());
    dialog.selectFile(initial); // also clears a name typed into a dismissed showing
    const int answer = dialog.exec();
    // A name taken with Return while the list of completions is up leaves the list on
    // screen: it goes with the dialog, which is only hidden.
    for (const QCompleter *completer : dialog.findChildren<QCompleter *>())
        completer->popup()->hide();
    if (answer != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

// The dialog is built on first use and kept, with the window as its parent: tearing one
// down (its folder model and the thread that fills it) takes 8 to 15 ms, which would
// come between the user's Return and the work it asks for.
FileDialog::FileDialog(QWidget *parent, Mode mode)
    : m_parent(parent), m_mode(mode), m_chooser([this](QWidget *owner, Mode shownMode, const QString &initial) {
          if (!m_dialog)
              m_dialog = newQtFileDialog(owner, shownMode);
          return showQtFileDialog(*m_dialog, initial);
      })
{
}

bool FileDialog::execute()
{
    const bool shown = std::exchange(m_showing, true);
    const std::optional<QString> chosen = shown ? answerOfShownDialog() : m_chooser(m_parent, m_mode, m_fileName);
    m_showing = shown;
    if (std::exchange(m_answerTaken, shown))
        return false;
    if (chosen)
        m_fileName = *chosen;
    return chosen.has_value();
}

// Qt refuses a second exec() of a dialog that is up: its own answer is waited for, or
// taken as it stands when the dialog was answered but its exec() has not yet returned.
std::optional<QString> FileDialog::answerOfShownDialog()
{
    if (m_dialog && m_dialog->isVisible()) {
        QEventLoop loop;
        QObject::connect(m_dialog, &QDialog::finished, &loop, &QEventLoop::quit);
        QObject::connect(m_dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (!m_dialog || m_dialog->result() != QDialog::Accepted || m_dialog->selectedFiles().isEmpty())
        return std::nullopt;
    return m_dialog->selectedFiles().constFirst();
}
