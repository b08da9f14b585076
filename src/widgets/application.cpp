#include "application.h"

#include "work/failure.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QScreen>
#include <QSettings>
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

// Qt reads QT_IMAGEIO_MAXALLOC at its first decode and then puts it above the
// program's own limit: the variable goes before Qt can see it.
int &withoutImageLimitVariable(int &argc)
{
    qunsetenv("QT_IMAGEIO_MAXALLOC");
    return argc;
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
        if (!parentWidget())
            return;
        const QWidget *over = parentWidget()->window();
        QRect placed(QPoint(), frameGeometry().size());
        placed.moveCenter(over->frameGeometry().center());
        if (const QScreen *screen = over->screen()) {
            const QRect available = screen->availableGeometry();
            placed.moveLeft(std::max(available.left(), std::min(placed.left(), available.right() + 1 - placed.width())));
            placed.moveTop(std::max(available.top(), std::min(placed.top(), available.bottom() + 1 - placed.height())));
        }
        move(placed.topLeft());
    }
};

} // namespace

Application::Application(int &argc, char **argv)
    : QApplication(withoutImageLimitVariable(argc), argv), m_prompt(askWhetherToContinue)
{
    keepNoSettings();
}

bool Application::quitting()
{
    const auto *application = dynamic_cast<Application *>(QCoreApplication::instance());
    return application && application->m_quitting;
}

bool Application::event(QEvent *event)
{
    if (event->type() != QEvent::Quit)
        return QApplication::event(event);
    const QScopedValueRollback quitting(m_quitting, true);
    return QApplication::event(event);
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

// Qt reads an icon from a file by asking every image format plugin about it, which
// loads them all with their libraries (TIFF, WebP, MNG, JPEG, colour management) the
// first time; a menu bar reads one as it is made. That took a quarter of the window's
// start-up, for plugins the window does not show anything with: a picture or a dialog
// loads them when it comes.
void Application::buildWithoutPlugins(const std::function<void()> &build)
{
    const QStringList paths = libraryPaths();
    setLibraryPaths({});
    const auto restore = qScopeGuard([&paths] { setLibraryPaths(paths); });
    build();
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

QString Application::errorCaption()
{
    return QFileInfo(applicationFilePath()).completeBaseName();
}

QString Application::errorText(const QString &message)
{
    const QString sentence = message.endsWith(QLatin1Char('.')) ? message : message + QLatin1Char('.');
    return sentence + QStringLiteral("\n\nPress OK to ignore and risk data corruption.\n"
                                     "Press Cancel to kill the program.");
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
    ErrorBox box(QMessageBox::Critical, errorCaption(), errorText(message), QMessageBox::NoButton,
                 errorDialogParent());
    QPushButton *ok = box.addButton(QStringLiteral("&OK"), QMessageBox::AcceptRole);
    QPushButton *cancel = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.setDefaultButton(ok);
    box.setEscapeButton(cancel); // Esc and the close box too
    box.exec();
    return box.clickedButton() == ok;
}
