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

    // True when the user chose a file; a dismissed dialog changes nothing. Called again
    // while the dialog is up (a logout's save while the user chooses where to save), it
    // waits for the answer to the dialog already shown and takes it: the first call then
    // returns false, so that one choice is acted on once.
    bool execute();

private:
    std::optional<QString> answerOfShownDialog();

    QWidget *m_parent;
    Mode m_mode;
    QString m_fileName;
    QPointer<QFileDialog> m_dialog; // Qt's, once shown
    Chooser m_chooser;
    bool m_showing = false;
    bool m_answerTaken = false;
};
