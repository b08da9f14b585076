#pragma once
#include "widgets/quittracking.h"

#include <QApplication>
#include <QPointer>
#include <functional>

// The application object: runs the main window's event loop and reports every
// exception that escapes an event handler in a modal error dialog, from which the
// user either continues or ends the program.
class Application : public QApplication
{
public:
    // Asks the user about a failure; true to continue, false to end the program.
    using ErrorPrompt = std::function<bool(const QString &message)>;

    static constexpr int startupFailureExitCode = 217;

    Application(int &argc, char **argv);

    // The last resort for failures thrown inside event delivery.
    bool notify(QObject *receiver, QEvent *event) override;

    // Whether the platform is ending the program right now: true only while its quit
    // request is delivered, which closes the windows. On X11 that request is the desktop
    // session's order to go, sent only once every program had its say about the logout
    // (commitDataRequest); a logout that was cancelled sends none.
    static bool quitting();

    // Runs one event handler. A failure it throws is reported here, where the handler
    // is bound to its signal, so that it never unwinds through Qt's frames (Qt's
    // libraries cannot pass exceptions on). A cancelled command ends silently.
    static void runHandler(const std::function<void()> &handler);

    // Creates the main window (a failure there is a start-up failure, reported and
    // ended with exit code 217), shows it and runs the event loop.
    int run(const std::function<QWidget *()> &createMainWindow);

    void setErrorPrompt(ErrorPrompt prompt) { m_prompt = std::move(prompt); }

    // The real modal error dialog, centred over the main window.
    static bool askWhetherToContinue(const QString &message);

protected:
    bool event(QEvent *event) override;

private:
    static bool reportCurrentException();
    static QWidget *errorDialogParent();

    ErrorPrompt m_prompt;
    QPointer<QWidget> m_mainWindow;
    QuitTracking m_quit;
};
