#include "application.h"

#include "errordialog.h"
#include "imagelimitvariable.h"

#include "work/failure.h"

#include <QSettings>
#include <QWidget>
#include <cstdlib>

namespace {

// Qt's dialogs keep custom colours and recent folders in one settings file shared by
// every Qt program of the user, and read it back. This program keeps no settings and
// must leave other programs' alone: send Qt's settings to a folder that cannot exist.
void keepNoSettings()
{
    const QString nowhere = QStringLiteral("/dev/null/no-settings");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        for (const QSettings::Scope scope : {QSettings::UserScope, QSettings::SystemScope})
            QSettings::setPath(format, scope, nowhere);
}

QString currentExceptionMessage()
{
    try {
        throw;
    } catch (const Failure &failure) {
        return failure.message();
    } catch (const std::exception &error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("Unknown exception");
    }
}

} // namespace

Application::Application(int &argc, char **argv)
    : QApplication(withoutImageLimitVariable(argc), argv), m_prompt(askWhetherToContinue)
{
    keepNoSettings();
}

bool Application::quitting()
{
    const auto *application = dynamic_cast<Application *>(QCoreApplication::instance());
    return application && application->m_quit.quitting();
}

bool Application::event(QEvent *event)
{
    return m_quit.deliver(event, [&] { return QApplication::event(event); });
}

bool Application::notify(QObject *receiver, QEvent *event)
{
    bool handled = false;
    runHandler([&] { handled = QApplication::notify(receiver, event); });
    return handled;
}

void Application::runHandler(const std::function<void()> &handler)
{
    try {
        handler();
    } catch (const Cancelled &) {
    } catch (...) {
        if (!reportCurrentException())
            std::_Exit(0); // the user chose to kill the program: at once, nothing to save
    }
}

bool Application::reportCurrentException()
{
    auto *application = dynamic_cast<Application *>(QCoreApplication::instance());
    const QString message = currentExceptionMessage();
    return application ? application->m_prompt(message) : askWhetherToContinue(message);
}

int Application::run(const std::function<QWidget *()> &createMainWindow)
{
    QWidget *mainWindow = nullptr;
    try {
        mainWindow = createMainWindow();
    } catch (...) {
        reportCurrentException();
        return startupFailureExitCode;
    }
    m_mainWindow = mainWindow;
    mainWindow->show();
    mainWindow->raise();
    mainWindow->activateWindow();
    return exec();
}

// The main window, not the active one: right after a file dialog closed no window is
// active, and a dialog without a parent would come up wherever the desktop puts it.
QWidget *Application::errorDialogParent()
{
    const auto *application = dynamic_cast<Application *>(QCoreApplication::instance());
    if (application && application->m_mainWindow)
        return application->m_mainWindow;
    return activeWindow();
}

bool Application::askWhetherToContinue(const QString &message)
{
    return ErrorDialog::ask(message, errorDialogParent());
}
