#pragma once
#include <QPointer>
#include <QString>
#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

// A file chooser that remembers, for the run only, the last file chosen in it and
// offers it (and its folder) the next time.
class FileDialog
{
public:
    enum class Mode { Open, Save };
    // Shows a chooser modally; the chosen name, or nothing when dismissed.
    using Chooser = std::function<std::optional<QString>(QWidget *parent, Mode mode, const QString &initial)>;

    FileDialog(QWidget *parent, Mode mode);

    QString fileName() const { return m_fileName; }
    void setChooser(Chooser chooser) { m_chooser = std::move(chooser); }

    // True when the user chose a file; a dismissed dialog changes nothing.
    bool execute();

private:
    QWidget *m_parent;
    Mode m_mode;
    QString m_fileName;
    QPointer<QFileDialog> m_dialog; // Qt's, once shown
    Chooser m_chooser;
};
