// Runs the editor's application object in ways a test watches from outside: what the
// process exits with, and which files it leaves behind.
//   probe_app window-close
//   probe_app handler-failure ok|cancel|escape|close
//   probe_app startup-failure ok|cancel
//   probe_app dialogs
//   probe_app geometry   (prints where the shown window and its parts are)
//   probe_app plugins    (prints whether the shown window loaded image format plugins,
//                         and the formats readable after)
#include "widgets/application.h"
#include "work/failure.h"
#include "support/fixtures.h"

#include <QAbstractButton>
#include <QDialog>
#include <QFile>
#include <QFileDialog>
#include <QImageReader>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <memory>

namespace {

QString action;
bool errorShown = false;

void answerErrorDialog(QMessageBox *box)
{
    std::printf("error dialog: %s\n", qPrintable(box->text().section(QLatin1Char('\n'), 0, 0)));
    std::fflush(stdout);
    errorShown = true;
    if (action == QLatin1String("ok") || action == QLatin1String("cancel")) {
        for (QAbstractButton *button : box->buttons())
            if (button->text().remove(QLatin1Char('&')).compare(action, Qt::CaseInsensitive) == 0)
                button->click();
    } else if (action == QLatin1String("escape")) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(box, &escape);
    } else {
        box->close();
    }
}

void reportAndDismiss(QDialog *dialog)
{
    if (auto *files = qobject_cast<QFileDialog *>(dialog))
        std::printf("file dialog in %s\n", qPrintable(files->directory().absolutePath()));
    else
        std::printf("%s\n", dialog->metaObject()->className());
    dialog->reject();
}

// Answers whatever modal dialog comes up: error dialogs as told, others dismissed.
void answerModalDialogs()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *box = qobject_cast<QMessageBox *>(modal))
            answerErrorDialog(box);
        else if (auto *dialog = qobject_cast<QDialog *>(modal))
            reportAndDismiss(dialog);
        else if (errorShown) {
            // The user chose to go on, and the loop still runs.
            std::printf("continued\n");
            std::fflush(stdout);
            QCoreApplication::exit(3);
        }
    });
    timer->start(20);
}

std::unique_ptr<TForm1> form;

QWidget *createForm()
{
    form = std::make_unique<TForm1>();
    return form.get();
}

void later(std::function<void()> step)
{
    QTimer::singleShot(0, qApp, std::move(step));
}

void printRect(const char *name, const QRect &rect)
{
    std::printf("%s %d %d %d %d\n", name, rect.x(), rect.y(), rect.width(), rect.height());
}

// In the screen's coordinates: the screen's free area, the window with and without its
// frame, the menu titles; then the drawing area in the window.
void printGeometry()
{
    printRect("available", form->screen()->availableGeometry());
    printRect("frame", form->frameGeometry());
    printRect("client", form->geometry());
    for (QAction *menu : form->MainMenu1->actions()) {
        const QRect title = form->MainMenu1->actionGeometry(menu);
        printRect("menu", QRect(form->MainMenu1->mapToGlobal(title.topLeft()), title.size()));
    }
    printRect("central", form->centralWidget()->geometry());
    printRect("image", form->Image1->geometry());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    const QString mode = app.arguments().value(1);
    action = app.arguments().value(2);
    answerModalDialogs();

    if (mode == QLatin1String("startup-failure"))
        return app.run([]() -> QWidget * { throw Failure(QStringLiteral("Broken layout")); });

    if (mode == QLatin1String("window-close")) {
        later([] { form->close(); });
    } else if (mode == QLatin1String("handler-failure")) {
        later([] {
            answerFileDialog(form->OpenDialog1, QStringLiteral("/nonexistent/picture.png"));
            form->MenuItem3->trigger();
        });
    } else if (mode == QLatin1String("geometry")) {
        later([] {
            printGeometry();
            form->close();
        });
    } else if (mode == QLatin1String("plugins")) {
        later([paths = QCoreApplication::libraryPaths()] {
            QFile maps(QStringLiteral("/proc/self/maps"));
            maps.open(QIODevice::ReadOnly);
            std::printf("image plugins loaded: %s\n", maps.readAll().contains("/imageformats/") ? "yes" : "no");
            std::printf("library paths kept: %s\n", QCoreApplication::libraryPaths() == paths ? "yes" : "no");
            std::printf("readable: %s\n", QImageReader::supportedImageFormats().join(' ').constData());
            std::fflush(stdout);
            form->close();
        });
    } else if (mode == QLatin1String("dialogs")) {
        later([] {
            form->ColorDialog1.execute();
            form->OpenDialog1.execute();
            form->SaveDialog1.execute();
            form->close();
        });
    } else {
        return 2;
    }
    const int exitCode = app.run(createForm);
    form.reset(); // before the application object goes
    return exitCode;
}
