/*
 * Follows a failure from the code that throws it to the error dialog, and on to the process's exit
 * code. Dialogs opened in this process block their caller, so timers armed beforehand answer them
 * from inside the dialog's own event loop. Outcomes that may end the process are checked on a
 * separate probe program, by its output and exit code. The tests share one Application and its
 * error prompt, so a test that replaces the prompt must put it back.
 */
#include "widgets/application.h"
#include "widgets/errordialog.h"
#include "work/failure.h"
#include "support/fixtures.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

// An object whose every event handler fails, as a command would.
class FailingObject : public QObject
{
public:
    // sendEvent delivers through the application object's notify, so that is where a failure
    // thrown here can be caught.
    bool event(QEvent *) override { throw Failure(QStringLiteral("Unable to open file \"a.png\"")); }
};

} // namespace

class TestErrors : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void dialogShowsFailureAndOkContinues();
    void handlerFailureStopsAtItsBinding();
    void imageLimitVariableIgnored();
    void dialogCentredOnMainWindow_data();
    void dialogCentredOnMainWindow();
    void exitCodes_data();
    void exitCodes();
};

void TestErrors::text_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("firstLine");

    QTest::newRow("full stop added") << "Unknown picture extension" << "Unknown picture extension.";
    QTest::newRow("full stop kept") << "Error while saving bitmap." << "Error while saving bitmap.";
    // Only a final full stop counts as an ending, so the exclamation mark gets one after it as
    // well.
    QTest::newRow("ends in other punctuation") << "TODO: Conversion!" << "TODO: Conversion!.";
}

void TestErrors::text()
{
    QFETCH(QString, message);
    QFETCH(QString, firstLine);
    QCOMPARE(ErrorDialog::text(message),
             firstLine + "\n\nPress OK to ignore and risk data corruption.\nPress Cancel to kill the program.");
}

void TestErrors::dialogShowsFailureAndOkContinues()
{
    QString caption, text;
    QStringList buttons;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString defaultButton;
    // Armed before the event is sent, because sendEvent does not return until the dialog is
    // answered. The box's details are copied out here, before the click closes it.
    QTimer::singleShot(0, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QVERIFY(box);
        caption = box->windowTitle();
        text = box->text();
        icon = box->icon();
        for (QAbstractButton *button : box->buttons())
            buttons << button->text();
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        box->defaultButton()->click();
    });

    FailingObject failing;
    QEvent event(QEvent::User);
    QCoreApplication::sendEvent(&failing, &event); // returns: the user chose OK

    QCOMPARE(caption, QStringLiteral("tst_errors"));
    QCOMPARE(icon, QMessageBox::Critical);
    QCOMPARE(text, ErrorDialog::text("Unable to open file \"a.png\""));
    // The order of a message box's buttons depends on the platform's style. Sorting fixes it, with
    // "&OK" first because '&' sorts before letters.
    buttons.sort();
    QCOMPARE(buttons, QStringList({"&OK", "Cancel"}));
    QCOMPARE(defaultButton, QStringLiteral("&OK"));
}

// The menu command is triggered directly, outside any event delivery: only the
// binding can catch its failure (an exception reaching Qt's frames ends the process).
void TestErrors::handlerFailureStopsAtItsBinding()
{
    // The cast holds because main creates an Application, not a plain QApplication.
    auto *app = static_cast<Application *>(QCoreApplication::instance());
    QStringList reported;
    // Stands in for the dialog: it records the message and returns true, the answer that lets the
    // program continue.
    app->setErrorPrompt([&](const QString &message) { reported << message; return true; });
    TForm1 form;
    answerFileDialog(form.OpenDialog1, QStringLiteral("/nonexistent/a.png"));
    form.MenuItem3->trigger();
    // The replacement refers to a local list, so it must not outlive this test;
    // dialogCentredOnMainWindow also needs the real dialog.
    app->setErrorPrompt(Application::askWhetherToContinue);
    QCOMPARE(reported, QStringList{"Unable to open file \"/nonexistent/a.png\""});
}

// main sets the variable to 1 MiB before the application object exists.
void TestErrors::imageLimitVariableIgnored()
{
    QImage image;
    QVERIFY(image.loadFromData(encodedFixture("png", testPattern({4, 4})))); // Qt reads the variable here
    // At 3 or 4 bytes a pixel this decodes to 3 or 4 MiB, over the variable's 1 MiB, so it loads
    // only if the variable has no effect. The 4 by 4 image before it would fit under either limit.
    const QImage megapixel = testPattern({1024, 1024});
    QVERIFY(image.loadFromData(encodedFixture("png", megapixel)));
    QCOMPARE(image.size(), megapixel.size());
}

void TestErrors::dialogCentredOnMainWindow_data()
{
    QTest::addColumn<bool>("realFileDialog");

    // A file dialog that has just closed leaves no window active.
    QTest::newRow("right after the file dialog closed") << true;
    QTest::newRow("main window active") << false;
}

void TestErrors::dialogCentredOnMainWindow()
{
    QFETCH(bool, realFileDialog);

    std::unique_ptr<TForm1> form;
    // The folder does not exist, so opening this path fails and brings up the error dialog.
    const QString missing = QDir::temp().filePath("no such folder/picture.png");
    QWidget *boxParent = nullptr;
    QRect boxGeometry;
    // Called at each timer tick and acts on whichever modal dialog is up: it first gives the file
    // dialog the missing path, then, on a later tick, measures and confirms the error box. Ticks
    // with neither dialog do nothing.
    auto answer = [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (auto *files = qobject_cast<QFileDialog *>(modal)) {
            files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(missing);
            // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so
            // the file dialog's own version still runs.
            static_cast<QDialog *>(files)->accept();
        } else if (auto *box = qobject_cast<QMessageBox *>(modal)) {
            boxParent = box->parentWidget();
            boxGeometry = box->frameGeometry();
            box->defaultButton()->click();
            form->close(); // ends the loop
        }
    };
    QTimer answerer;
    connect(&answerer, &QTimer::timeout, this, answer);
    // A repeating timer, since up to two dialogs open one after the other and each needs its own
    // answer.
    answerer.start(10);

    // Fires only once the event loop is running, by which time the function passed to run() has
    // made the form.
    QTimer::singleShot(0, this, [&] {
        if (!realFileDialog)
            answerFileDialog(form->OpenDialog1, missing);
        form->MenuItem3->trigger();
    });
    auto *app = static_cast<Application *>(qApp);
    // Only a plain pointer is handed over; the form stays owned here, so that it can still be
    // compared after run() returns.
    app->run([&form] {
        form = std::make_unique<TForm1>();
        form->move(40, 0); // whole on the offscreen screen, so nothing pushes the dialog aside
        return form.get();
    });

    QCOMPARE(boxParent, form.get());
    // Halving odd sizes can move a centre by a pixel across and a pixel down, which adds up to the
    // 2 allowed.
    QVERIFY2((boxGeometry.center() - form->frameGeometry().center()).manhattanLength() <= 2,
             qPrintable(QStringLiteral("dialog at %1,%2 %3x%4")
                            .arg(boxGeometry.x()).arg(boxGeometry.y())
                            .arg(boxGeometry.width()).arg(boxGeometry.height())));
}

// After a handler failure only OK goes on, shown by "continued" and code 3; Cancel, Esc and the
// close box all end with 0 and print nothing more. A start-up failure gives 217 whichever button
// is pressed.
void TestErrors::exitCodes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output");

    const QString failure = "error dialog: Unable to open file \"/nonexistent/picture.png\".\n";
    QTest::newRow("window closed") << QStringList{"window-close"} << 0 << "";
    QTest::newRow("handler failure, OK") << QStringList{"handler-failure", "ok"} << 3 << failure + "continued\n";
    QTest::newRow("handler failure, Cancel") << QStringList{"handler-failure", "cancel"} << 0 << failure;
    QTest::newRow("handler failure, Esc") << QStringList{"handler-failure", "escape"} << 0 << failure;
    QTest::newRow("handler failure, close box") << QStringList{"handler-failure", "close"} << 0 << failure;
    QTest::newRow("start-up failure, OK") << QStringList{"startup-failure", "ok"} << 217
                                          << "error dialog: Broken layout.\n";
    QTest::newRow("start-up failure, Cancel") << QStringList{"startup-failure", "cancel"} << 217
                                              << "error dialog: Broken layout.\n";
}

void TestErrors::exitCodes()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);

    QProcess probe;
    probe.start(PROBE_APP, arguments);
    // Also false when the probe could not be started, so the checks below see only a process that
    // ran and ended.
    QVERIFY(probe.waitForFinished(30000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()), output);
    QCOMPARE(probe.exitCode(), exitCode);
}

// Written out because QTEST_MAIN would create a plain QApplication, while these tests need the
// error handling of Application.
int main(int argc, char *argv[])
{
    qputenv("QT_IMAGEIO_MAXALLOC", "1");
    Application app(argc, argv);
    TestErrors test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_errors.moc"
