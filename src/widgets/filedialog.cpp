#include "filedialog.h"

#include <QAbstractItemView>
#include <QCompleter>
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
    const std::optional<QString> chosen = m_chooser(m_parent, m_mode, m_fileName);
    if (chosen)
        m_fileName = *chosen;
    return chosen.has_value();
}
