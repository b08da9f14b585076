#include "widgets/application.h"
#include "unit1.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// Until the application object stands, Qt's platform set-up may fail (no display,
// unreachable display) with many lines and an abort; say it in one line instead.
void startupMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QByteArray category(context.category ? context.category : "");
    if (type == QtFatalMsg) {
        std::fprintf(stderr, "project1: cannot start: no usable display (set DISPLAY to a running X server)\n");
        std::_Exit(1);
    }
    if (!category.startsWith("qt.qpa"))
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(startupMessageHandler);
    QGuiApplication::setDesktopFileName(QStringLiteral(EDITOR_APP_ID));
    Application application(argc, argv);
    qInstallMessageHandler(nullptr);

    std::unique_ptr<TForm1> form;
    return application.run([&form] {
        form = std::make_unique<TForm1>();
        return form.get();
    });
}
