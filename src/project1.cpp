#include "widgets/application.h"
#include "unit1.h"

#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct StartupMessage
{
    QtMsgType type;
    QByteArray category;
    QString text;
};

// What Qt says while the application object is being made. Platform set-up may fail
// (no display, unreachable display, missing or broken plugin) with many lines and an
// abort; the user gets one line naming the cause instead.
QList<StartupMessage> startupMessages;

// The name between the first pair of double quotes: Qt quotes plugin names.
QString quotedName(const QString &text)
{
    return text.section(QLatin1Char('"'), 1, 1);
}

// The requested platform when Qt's messages do not name it.
QString requestedPlatform()
{
    return qEnvironmentVariable("QT_QPA_PLATFORM").section(QLatin1Char(':'), 0, 0);
}

QString pluginFailure(const QString &name, const QString &reason)
{
    const QString plugin = name.isEmpty() ? QStringLiteral("platform plugin")
                                          : QStringLiteral("platform plugin \"%1\"").arg(name);
    return QStringLiteral("%1 failed (%2)").arg(plugin, reason);
}

// The cause of a failed start, from Qt's messages in the order they came.
QString startupFailureCause(const QString &fallbackReason)
{
    const QString noConnection = QStringLiteral("could not connect to display");
    QString loadFailure, firstError;
    for (const StartupMessage &message : std::as_const(startupMessages)) {
        const QString &text = message.text;
        if (text.startsWith(noConnection)) {
            const QString display = text.mid(noConnection.size()).trimmed();
            if (display.isEmpty())
                return QStringLiteral("no display configured (DISPLAY is not set)");
            return QStringLiteral("display %1 unreachable (%2)").arg(display, text);
        }
        if (text.startsWith(QLatin1String("Could not find the Qt platform plugin")))
            return QStringLiteral("platform plugin \"%1\" missing (%2)").arg(quotedName(text), text);
        if (text.startsWith(QLatin1String("Could not load the Qt platform plugin")) && loadFailure.isEmpty())
            loadFailure = text;
        if (message.type != QtWarningMsg && message.type != QtInfoMsg && message.type != QtDebugMsg
            && firstError.isEmpty())
            firstError = text.section(QLatin1Char('\n'), 0, 0);
    }
    if (!loadFailure.isEmpty())
        return pluginFailure(quotedName(loadFailure), loadFailure);
    return pluginFailure(requestedPlatform(), firstError.isEmpty() ? fallbackReason : firstError);
}

[[noreturn]] void failStartup(const QString &fallbackReason)
{
    std::fprintf(stderr, "project1: cannot start: %s\n", qPrintable(startupFailureCause(fallbackReason)));
    std::_Exit(1);
}

void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    startupMessages.append({type, QByteArray(context.category ? context.category : ""), message});
    if (type == QtFatalMsg)
        failStartup(message.section(QLatin1Char('\n'), 0, 0));
}

// After a good start, Qt's remarks other than the platform's own chatter still reach
// the user.
void printStartupRemarks()
{
    for (const StartupMessage &message : std::as_const(startupMessages))
        if (!message.category.startsWith("qt.qpa"))
            std::fprintf(stderr, "%s\n", qPrintable(message.text));
    startupMessages.clear();
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(startupMessageHandler);
    QGuiApplication::setDesktopFileName(QStringLiteral(EDITOR_APP_ID));
    Application application(argc, argv);
    // Some platforms (a framebuffer that cannot be opened) come up without a screen
    // instead of failing; no window could ever be seen.
    if (QGuiApplication::screens().isEmpty())
        failStartup(QStringLiteral("no screen"));
    qInstallMessageHandler(nullptr);
    printStartupRemarks();

    std::unique_ptr<TForm1> form;
    return application.run([&form] {
        form = std::make_unique<TForm1>();
        return form.get();
    });
}
