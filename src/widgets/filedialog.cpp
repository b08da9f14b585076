#include "filedialog.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>

namespace {

std::optional<QString> showQtFileDialog(QWidget *parent, FileDialog::Mode mode, const QString &initial)
{
    const bool open = mode == FileDialog::Mode::Open;
    QFileDialog dialog(parent, open ? QStringLiteral("Open existing file") : QStringLiteral("Save file as"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile); // an open does not insist the file exists
    dialog.setNameFilter(QStringLiteral("All File Types(*.*)"));
    // Qt takes "*.*" literally and would hide names without a dot: list every file.
    if (auto *model = dialog.findChild<QFileSystemModel *>())
        model->setNameFilters({});
    if (!initial.isEmpty()) {
        dialog.setDirectory(QFileInfo(initial).absolutePath());
        dialog.selectFile(initial);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

} // namespace

FileDialog::FileDialog(QWidget *parent, Mode mode) : m_parent(parent), m_mode(mode), m_chooser(showQtFileDialog)
{
}

bool FileDialog::execute()
{
    const std::optional<QString> chosen = m_chooser(m_parent, m_mode, m_fileName);
    if (chosen)
        m_fileName = *chosen;
    return chosen.has_value();
}
