/*
 * Checks when the editor asks about an unsaved drawing, and what follows from the answer, both
 * when its window is closed and when the desktop session ends. A fresh form and temporary folder
 * serve each test row. The action under test usually blocks in a message box's own event loop, so
 * timers started beforehand look for the box, record it and answer it from inside that loop. File
 * dialogs mostly get scripted answers, and error messages are collected in a list, so a row can
 * compare the question, the window, the file on disk and the errors.
 */
#include "widgets/application.h"
#include "support/fixtures.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSessionManager>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <atomic>
#include <thread>

namespace {

// What a user does with the question about an unsaved drawing.
enum class Reply { SaveButton, DiscardButton, CancelButton, Escape, CloseBox, Return };

// The question as it was shown, empty when none came.
struct Question
{
    QString title, text, defaultButton;
    QStringList buttons;
};

QAbstractButton *buttonCalled(QMessageBox *box, const QString &text)
{
    for (QAbstractButton *button : box->buttons())
        if (button->text() == text)
            return button;
    return nullptr;
}

// Answers the question through its window, as the platform delivers input.
void reply(QMessageBox *box, Reply reply)
{
    QWindow *window = box->windowHandle();
    const auto clickOn = [&](const QString &text) {
        QAbstractButton *button = buttonCalled(box, text);
        QVERIFY(button);
        // The click goes to the window at the button's place in the box, not to the button itself,
        // so a window blocked by another modal one does not receive it.
        QTest::mouseClick(window, Qt::LeftButton, {}, button->mapTo(box, button->rect().center()));
    };
    switch (reply) {
    case Reply::SaveButton:
        return clickOn(QStringLiteral("Сохранить"));
    case Reply::DiscardButton:
        return clickOn(QStringLiteral("Не сохранять"));
    case Reply::CancelButton:
        return clickOn(QStringLiteral("Отмена"));
    case Reply::Escape:
        return QTest::keyClick(window, Qt::Key_Escape);
    case Reply::Return:
        return QTest::keyClick(window, Qt::Key_Return);
    case Reply::CloseBox:
        window->close();
        return;
    }
}

} // namespace

Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(LogoutDecision)

class TestClosing : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void questionOnlyForUnsavedDrawing_data();
    void questionOnlyForUnsavedDrawing();
    void question();
    void replies_data();
    void replies();
    void logoutDecision_data();
    void logoutDecision();
    void logoutWhileSaving();
    void logoutMeetsTheSaveDialog();
    void closeAsksAfterStoppedLogout_data();
    void closeAsksAfterStoppedLogout();
    void sessionQuitClosesWithoutQuestion_data();
    void sessionQuitClosesWithoutQuestion();

private:
    // Runs the action; the question it raised, if any, is answered with the reply.
    Question answering(Reply answer, const std::function<void()> &action);
    // Closes the main window as a window manager does.
    Question closeThroughPlatform(Reply answer);
    // What the desktop session does before a logout, with the session manager Qt made
    // for the platform (offscreen: it lets no one ask, and cancels nothing).
    void sessionAsksToSave();
    // The session's order to go once the logout went on.
    void sessionQuits();
    void draw();
    QString pictureFile();

    // Made anew before each test row, so no drawing, hook or dialog answer carries over to the
    // next.
    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<QTemporaryDir> m_folder;
    // Error messages in the order they came; tests compare the whole list, so an unexpected error
    // fails them too.
    QStringList m_errors;
};

void TestClosing::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_errors.clear();
    // The cast is unchecked and relies on main() having created an Application. Recording the
    // message here keeps an error from opening a dialog that nobody would answer.
    static_cast<Application *>(qApp)->setErrorPrompt([this](const QString &message) {
        m_errors << message;
        return true;
    });
    m_form = std::make_unique<TForm1>();
    m_form->show();
    // Closing goes through the window handle, which exists once the window has been shown.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestClosing::cleanup()
{
    m_form.reset();
    m_folder.reset();
}

Question TestClosing::answering(Reply answer, const std::function<void()> &action)
{
    Question shown;
    QTimer watch;
    // The action does not return while a question is open, but the question's event loop still
    // runs timers, so the answer has to come from this one.
    connect(&watch, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        // Recorded text marks the question as handled, so later ticks leave it alone. If no box
        // comes up, the text stays empty, which callers read as "not asked".
        if (!box || !box->isVisible() || !shown.text.isEmpty())
            return;
        // Everything is copied out before the reply, since the box may be gone once it has been
        // answered.
        shown.title = box->windowTitle();
        shown.text = box->text();
        for (QAbstractButton *button : box->buttons())
            shown.buttons << button->text();
        shown.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        // Input is sent to the box's window, so that window has to be on screen first.
        QVERIFY(QTest::qWaitForWindowExposed(box));
        reply(box, answer);
    });
    watch.start(10);
    action();
    return shown;
}

Question TestClosing::closeThroughPlatform(Reply answer)
{
    // Closing the window handle sends the close request along the route a title bar button takes,
    // instead of calling the widget's close() directly.
    return answering(answer, [this] { m_form->windowHandle()->close(); });
}

void TestClosing::sessionAsksToSave()
{
    auto *manager = qApp->findChild<QSessionManager *>();
    QVERIFY(manager);
    emit qApp->commitDataRequest(*manager);
}

// As in the program, the order comes while the application's loop runs, and it ends that
// loop (a refused one is ended here); ended loops are reset only by the next exec().
void TestClosing::sessionQuits()
{
    // The timer is set before the loop starts but fires inside it. The quit event is delivered
    // synchronously, so the form has dealt with it by the time exit(0) ends the loop; without that
    // exit, a refused quit would leave the test hanging.
    QTimer::singleShot(0, qApp, [] {
        QEvent quit(QEvent::Quit);
        QCoreApplication::sendEvent(qApp, &quit);
        QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
}

// "Очистить" through its menu item: a drawing command without a colour dialog.
void TestClosing::draw()
{
    m_form->MenuItem8->trigger();
}

QString TestClosing::pictureFile()
{
    const QString path = m_folder->filePath(QStringLiteral("picture.png"));
    // The file is closed when this function returns, so the bytes are on disk before the caller
    // opens the path.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(encodedFixture(QStringLiteral("png"))) <= 0)
        qFatal("cannot write the fixture");
    return path;
}

void TestClosing::questionOnlyForUnsavedDrawing_data()
{
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<bool>("asked");

    QTest::newRow("just started") << QStringList{} << false;
    QTest::newRow("opened") << QStringList{"open"} << false;
    QTest::newRow("saved without drawing") << QStringList{"open", "save"} << false;
    QTest::newRow("drawn") << QStringList{"draw"} << true;
    QTest::newRow("drawn on an opened picture") << QStringList{"open", "draw"} << true;
    QTest::newRow("drawn, then saved") << QStringList{"draw", "save"} << false;
    // Opening another picture replaces the drawing, so nothing is left to ask about. In the rows
    // after it the open or save does not succeed, and the drawing must still count as unsaved.
    QTest::newRow("drawn, then another opened") << QStringList{"draw", "open"} << false;
    QTest::newRow("drawn, open failed") << QStringList{"draw", "open missing"} << true;
    QTest::newRow("drawn, save failed") << QStringList{"draw", "save nowhere"} << true;
    QTest::newRow("drawn, save dialog dismissed") << QStringList{"draw", "save dismissed"} << true;
    QTest::newRow("drawn, saved, drawn") << QStringList{"draw", "save", "draw"} << true;
}

void TestClosing::questionOnlyForUnsavedDrawing()
{
    QFETCH(QStringList, steps);
    QFETCH(bool, asked);

    const QString saved = m_folder->filePath(QStringLiteral("saved.bmp"));
    for (const QString &step : steps) {
        if (step == QLatin1String("draw")) {
            draw();
        } else if (step.startsWith(QLatin1String("open"))) {
            // The missing file is in the temporary folder but was not created, so the open fails
            // and reports one error.
            answerFileDialog(m_form->OpenDialog1, step == QLatin1String("open") ? pictureFile()
                                                                                : m_folder->filePath("missing.png"));
            m_form->MenuItem3->trigger();
        } else {
            // The steps left are all saves; plain "save" writes to a valid path, and the two
            // variants replace that name by an unreachable one or by a dismissal.
            std::optional<QString> name = saved;
            if (step == QLatin1String("save nowhere"))
                name = m_folder->filePath(QStringLiteral("no/such/folder/saved.bmp"));
            else if (step == QLatin1String("save dismissed"))
                name = std::nullopt;
            answerFileDialog(m_form->SaveDialog1, name);
            m_form->MenuItem4->trigger();
        }
    }
    // One error is expected for a step that fails and none for the others: "draw", "open missing"
    // gives 1 + 0. Otherwise a step that failed unnoticed could still give the expected answer
    // about the question.
    QCOMPARE(m_errors.size(), steps.filter(QStringLiteral("missing")).size()
                                  + steps.filter(QStringLiteral("nowhere")).size());

    const Question shown = closeThroughPlatform(Reply::CancelButton);
    QCOMPARE(!shown.text.isEmpty(), asked);
    QCOMPARE(m_form->isVisible(), asked); // the question was cancelled; without one, it closed
}

void TestClosing::question()
{
    draw();
    const Question shown = closeThroughPlatform(Reply::CancelButton);
    QCOMPARE(shown.title, QStringLiteral("Графический редактор"));
    QCOMPARE(shown.text, QStringLiteral("Сохранить изменения в рисунке?"));
    // Button order depends on the platform's layout, so the names are sorted before they are
    // compared.
    QStringList buttons = shown.buttons;
    buttons.sort();
    QCOMPARE(buttons, (QStringList{"Не сохранять", "Отмена", "Сохранить"}));
    QCOMPARE(shown.defaultButton, QStringLiteral("Сохранить"));
}

void TestClosing::replies_data()
{
    QTest::addColumn<Reply>("answer");
    QTest::addColumn<QString>("saveAs"); // what the save dialog answers; empty: dismissed
    QTest::addColumn<bool>("closed");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QStringList>("errors");

    const QString nowhere = QStringLiteral("no/such/folder/saved.png");
    QTest::newRow("save") << Reply::SaveButton << "saved.png" << true << true << QStringList{};
    QTest::newRow("Return saves") << Reply::Return << "saved.png" << true << true << QStringList{};
    QTest::newRow("save, dialog dismissed") << Reply::SaveButton << "" << false << false << QStringList{};
    // The folder in the path does not exist, so the file cannot be created. %1 stands for the full
    // path, known only when the row runs because the temporary folder differs each time.
    QTest::newRow("save fails") << Reply::SaveButton << nowhere << false << false
                                << QStringList{"Unable to create file \"%1\""};
    // Qt has no GIF writer, so the save fails although the path itself is fine; the drawing must
    // then survive and the window stay open.
    QTest::newRow("save to a format that cannot be written") << Reply::SaveButton << "saved.gif" << false << false
                                                             << QStringList{"Abstract method called"};
    QTest::newRow("don't save") << Reply::DiscardButton << "saved.png" << true << false << QStringList{};
    QTest::newRow("cancel") << Reply::CancelButton << "saved.png" << false << false << QStringList{};
    QTest::newRow("Escape") << Reply::Escape << "saved.png" << false << false << QStringList{};
    QTest::newRow("close box") << Reply::CloseBox << "saved.png" << false << false << QStringList{};
}

void TestClosing::replies()
{
    QFETCH(Reply, answer);
    QFETCH(QString, saveAs);
    QFETCH(bool, closed);
    QFETCH(bool, written);
    QFETCH(QStringList, errors);

    const QString path = m_folder->filePath(saveAs);
    answerFileDialog(m_form->SaveDialog1, saveAs.isEmpty() ? std::nullopt : std::optional<QString>(path));
    draw();
    // A copy taken before the question, to compare with the form's picture and with the saved file
    // afterwards.
    const QImage drawn = m_form->Image1->picture().graphic()->image;

    // Each row starts from a fresh drawing, so a close without a question is a failure whatever
    // the answer would have been.
    QVERIFY(!closeThroughPlatform(answer).text.isEmpty());

    QCOMPARE(!m_form->isVisible(), closed);
    // An empty name makes the path the temporary folder itself, which exists; the second condition
    // keeps the dismissed row from counting that as a written file.
    QCOMPARE(QFile::exists(path) && !saveAs.isEmpty(), written);
    for (QString &error : errors)
        error.replace(QStringLiteral("%1"), path);
    QCOMPARE(m_errors, errors);
    // A close that did not go through must cost nothing: the same pixels, still marked as unsaved,
    // so the next close asks again.
    if (!closed) {
        QCOMPARE(m_form->Image1->picture().graphic()->image, drawn);
        QVERIFY(m_form->Image1->picture().hasUnsavedChanges());
    }
    // QImage's comparison includes the pixel format, and the one the reader picks may differ from
    // the form's, so both sides are converted to the same one.
    if (written)
        QCOMPARE(QImage(path).convertToFormat(QImage::Format_RGB32), drawn.convertToFormat(QImage::Format_RGB32));
}

void TestClosing::logoutDecision_data()
{
    QTest::addColumn<bool>("mayAsk");
    QTest::addColumn<bool>("drawn");
    QTest::addColumn<Reply>("answer");
    QTest::addColumn<QString>("saveAs"); // what the save dialog answers; empty: dismissed
    QTest::addColumn<LogoutDecision>("decision");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QStringList>("errors");

    const auto goOn = LogoutDecision::GoOn;
    const auto stop = LogoutDecision::CancelLogout;
    const QString nowhere = QStringLiteral("no/such/folder/saved.png");
    const QStringList none;
    QTest::newRow("nothing drawn") << true << false << Reply::CancelButton << "saved.png" << goOn << false << false
                                   << none;
    QTest::newRow("nothing drawn, no asking") << false << false << Reply::CancelButton << "saved.png" << goOn << false
                                              << false << none;
    // With a drawing at risk but no permission to ask, the logout goes on without a question and
    // nothing is written.
    QTest::newRow("drawn, no asking") << false << true << Reply::CancelButton << "saved.png" << goOn << false << false
                                      << none;
    QTest::newRow("save") << true << true << Reply::SaveButton << "saved.png" << goOn << true << true << none;
    QTest::newRow("Return saves") << true << true << Reply::Return << "saved.png" << goOn << true << true << none;
    QTest::newRow("save, dialog dismissed") << true << true << Reply::SaveButton << "" << stop << true << false << none;
    QTest::newRow("save fails") << true << true << Reply::SaveButton << nowhere << stop << true << false
                                << QStringList{"Unable to create file \"%1\""};
    QTest::newRow("save to a format that cannot be written") << true << true << Reply::SaveButton << "saved.gif" << stop
                                                             << true << false << QStringList{"Abstract method called"};
    // Declining to save lets the logout go on, yet the drawing keeps its unsaved mark, because the
    // logout may still be stopped elsewhere.
    QTest::newRow("don't save") << true << true << Reply::DiscardButton << "saved.png" << goOn << true << false << none;
    QTest::newRow("cancel") << true << true << Reply::CancelButton << "saved.png" << stop << true << false << none;
    QTest::newRow("Escape") << true << true << Reply::Escape << "saved.png" << stop << true << false << none;
    QTest::newRow("close box") << true << true << Reply::CloseBox << "saved.png" << stop << true << false << none;
}

void TestClosing::logoutDecision()
{
    QFETCH(bool, mayAsk);
    QFETCH(bool, drawn);
    QFETCH(Reply, answer);
    QFETCH(QString, saveAs);
    QFETCH(LogoutDecision, decision);
    QFETCH(bool, asked);
    QFETCH(bool, written);
    QFETCH(QStringList, errors);

    const QString path = m_folder->filePath(saveAs);
    answerFileDialog(m_form->SaveDialog1, saveAs.isEmpty() ? std::nullopt : std::optional<QString>(path));
    QImage before;
    if (drawn) {
        draw();
        before = m_form->Image1->picture().graphic()->image;
    }

    int permissionAsked = 0;
    // Left empty until the call returns, so a decision that was not reached differs from both
    // possible values.
    std::optional<LogoutDecision> decided;
    // The permission callback stands for the session manager: it counts how often it is consulted
    // and grants or refuses as the row says.
    const Question shown = answering(answer, [&] {
        decided = m_form->decideOnLogout([&] {
            ++permissionAsked;
            return mayAsk;
        });
    });

    QCOMPARE(decided, decision);
    QCOMPARE(permissionAsked, drawn ? 1 : 0); // asking for the session's turn only with a drawing to lose
    QCOMPARE(!shown.text.isEmpty(), asked);
    if (asked) {
        QCOMPARE(shown.title, QStringLiteral("Графический редактор"));
        QCOMPARE(shown.text, QStringLiteral("Сохранить изменения в рисунке?"));
        QStringList buttons = shown.buttons;
        buttons.sort();
        QCOMPARE(buttons, (QStringList{"Не сохранять", "Отмена", "Сохранить"}));
        QCOMPARE(shown.defaultButton, QStringLiteral("Сохранить"));
    }
    QVERIFY(m_form->isVisible()); // the session closes the window later, if it goes on
    QCOMPARE(QFile::exists(path) && !saveAs.isEmpty(), written);
    for (QString &error : errors)
        error.replace(QStringLiteral("%1"), path);
    QCOMPARE(m_errors, errors);
    // Writing the file is what clears the mark, not the decision: after "don't save" the logout
    // goes on, but the drawing is still unsaved.
    QCOMPARE(m_form->Image1->picture().hasUnsavedChanges(), drawn && !written);
    if (drawn)
        QCOMPARE(m_form->Image1->picture().graphic()->image, before);
    if (written)
        QCOMPARE(QImage(path).convertToFormat(QImage::Format_RGB32), before.convertToFormat(QImage::Format_RGB32));
}

// The save held on its thread while the session asks: a question now would get no
// input (only the progress window does), so the logout stops without one.
void TestClosing::logoutWhileSaving()
{
    const QString path = m_folder->filePath(QStringLiteral("saved.png"));
    answerFileDialog(m_form->SaveDialog1, path);
    draw();
    // Shared between the save's thread, which waits, and the GUI thread, which asks, so both flags
    // are atomic.
    std::atomic_bool held = false, released = false;
    // The hook refers to locals of this test, so no save may run on this form after the function
    // returns; cleanup() then destroys the form.
    m_form->PictureFiles1.setSaveStageHook([&](PictureFiles::SaveStage reached) {
        // The hook is called at more than one stage; holding the save at this one keeps it
        // unfinished while the logout is decided.
        if (reached != PictureFiles::SaveStage::Flushed)
            return;
        held = true;
        const QDeadlineTimer deadline(10000); // a safety net only: released below
        while (!released && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::optional<LogoutDecision> decided;
    Question shown;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        // Waits until the save is held, then asks about the logout once. Setting released
        // afterwards lets the save's thread continue, so the decision falls in the middle of the
        // save.
        if (!held || released)
            return;
        // a question shown anyway is closed through its close box, the one input that passes
        shown = answering(Reply::CloseBox, [&] { decided = m_form->decideOnLogout([] { return true; }); });
        released = true;
    });
    watch.start(1);
    m_form->MenuItem4->trigger();

    // Shows that the logout really was decided during the save; if the timer had not got that far,
    // the checks below would prove nothing.
    QVERIFY(released);
    QCOMPARE(decided, LogoutDecision::CancelLogout);
    QVERIFY(shown.text.isEmpty());
    QVERIFY(m_errors.isEmpty());
    // The stopped logout must not disturb the save, which still completes and clears the unsaved
    // mark.
    QVERIFY(QFile::exists(path));
    QVERIFY(!m_form->Image1->picture().hasUnsavedChanges());
}

// The logout's question answered "Сохранить" while the Save dialog is up: the name then
// chosen in that dialog saves the drawing, once, and the logout goes on.
void TestClosing::logoutMeetsTheSaveDialog()
{
    // No scripted answer is installed here, since the test needs the real file dialog on screen
    // when the logout arrives.
    draw();
    std::optional<LogoutDecision> decided;
    Question shown;
    int saves = 0;
    // Adds 1 for each save that begins, so a second save of the same drawing would show up even if
    // it wrote the same file.
    m_form->PictureFiles1.setSaveStageHook([&](PictureFiles::SaveStage reached) { saves += reached == PictureFiles::SaveStage::Begun; });
    // Null while the question is the active modal window, because the cast to a file dialog then
    // fails.
    const auto saveDialog = [] { return qobject_cast<QFileDialog *>(QApplication::activeModalWidget()); };
    // Two timers are needed: the logout handler is still waiting for the question's answer, and a
    // timer does not fire again inside its own handler, so another one has to deal with the file
    // dialog.
    QTimer logout, choose;
    connect(&logout, &QTimer::timeout, this, [&] {
        if (QFileDialog *dialog = saveDialog(); dialog && dialog->isVisible() && !decided) {
            logout.stop();
            // The name typed later has no folder, so this decides where the file is written.
            dialog->setDirectory(m_folder->path());
            shown = answering(Reply::SaveButton, [&] { decided = m_form->decideOnLogout([] { return true; }); });
        }
    });
    bool questionSeen = false;
    connect(&choose, &QTimer::timeout, this, [&] {
        // Remembers that the question has been up. Without this, the file dialog already open at
        // the start would be answered before the logout had asked anything.
        questionSeen = questionSeen || qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        QFileDialog *dialog = saveDialog();
        if (!questionSeen || !dialog || !dialog->isVisible())
            return;
        choose.stop();
        QWindow *window = dialog->windowHandle();
        // This is the object name of the input field in Qt's own file dialog; a native dialog
        // would not have it.
        auto *nameField = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(nameField);
        QTest::mouseClick(window, Qt::LeftButton, {}, nameField->mapTo(dialog, nameField->rect().center()));
        for (const QChar c : QStringLiteral("saved.png"))
            QTest::keyClick(window, c.toLatin1());
        QTest::keyClick(window, Qt::Key_Return);
    });
    logout.start(10);
    choose.start(10);
    m_form->MenuItem4->trigger();

    QCOMPARE(shown.text, QStringLiteral("Сохранить изменения в рисунке?"));
    QCOMPARE(decided, LogoutDecision::GoOn);
    QVERIFY(m_errors.isEmpty());
    // The dialog's handler and the logout both want the drawing saved, but the one chosen name
    // must lead to one save.
    QCOMPARE(saves, 1);
    QVERIFY(QFile::exists(m_folder->filePath(QStringLiteral("saved.png"))));
    QVERIFY(!m_form->Image1->picture().hasUnsavedChanges());
}

void TestClosing::closeAsksAfterStoppedLogout_data()
{
    QTest::addColumn<std::optional<Reply>>("answer"); // none: the session asked through Qt and let no one ask

    QTest::newRow("session let no one ask") << std::optional<Reply>();
    QTest::newRow("logout cancelled here") << std::optional<Reply>(Reply::CancelButton);
    QTest::newRow("save dismissed, logout cancelled here") << std::optional<Reply>(Reply::SaveButton);
    QTest::newRow("don't save, logout cancelled by another program") << std::optional<Reply>(Reply::DiscardButton);
}

// Another program, or this one, stops the logout: no order to go follows, and the
// window stays with its drawing, which a close must not throw away unasked.
void TestClosing::closeAsksAfterStoppedLogout()
{
    QFETCH(std::optional<Reply>, answer);

    // The save dialog is dismissed, so answering with the save button also ends in a cancelled
    // logout.
    answerFileDialog(m_form->SaveDialog1, std::nullopt);
    draw();
    if (answer) {
        // Of the answers used here, declining to save is the one that lets the logout go on; in
        // that row it is another program that stops it.
        const LogoutDecision expected
            = *answer == Reply::DiscardButton ? LogoutDecision::GoOn : LogoutDecision::CancelLogout;
        std::optional<LogoutDecision> decided;
        QVERIFY(!answering(*answer, [&] { decided = m_form->decideOnLogout([] { return true; }); }).text.isEmpty());
        QCOMPARE(decided, expected);
    } else {
        sessionAsksToSave();
    }

    // No order to quit was sent, so an earlier "don't save" must not be remembered: this close has
    // to ask again.
    const Question shown = closeThroughPlatform(Reply::CancelButton);
    QCOMPARE(shown.text, QStringLiteral("Сохранить изменения в рисунке?"));
    QVERIFY(m_form->isVisible());
    QVERIFY(m_form->Image1->picture().hasUnsavedChanges());
}

void TestClosing::sessionQuitClosesWithoutQuestion_data()
{
    QTest::addColumn<std::optional<Reply>>("answer"); // none: the session asked through Qt and let no one ask

    QTest::newRow("session let no one ask") << std::optional<Reply>();
    QTest::newRow("don't save") << std::optional<Reply>(Reply::DiscardButton);
}

// The logout went on: the question was had, or the session would not wait for one.
void TestClosing::sessionQuitClosesWithoutQuestion()
{
    QFETCH(std::optional<Reply>, answer);

    draw();
    if (answer) {
        std::optional<LogoutDecision> decided;
        QVERIFY(!answering(*answer, [&] { decided = m_form->decideOnLogout([] { return true; }); }).text.isEmpty());
        QCOMPARE(decided, LogoutDecision::GoOn);
    } else {
        sessionAsksToSave();
    }

    // If a question did come up, it would be cancelled, so the test fails on the recorded text
    // instead of hanging on an open box.
    QVERIFY(answering(Reply::CancelButton, [this] { sessionQuits(); }).text.isEmpty());
    // Unlike after a stopped logout, the quit order itself closes the window, although the drawing
    // is still unsaved.
    QVERIFY(!m_form->isVisible());
}

int main(int argc, char *argv[])
{
    // Has to be an Application and not a plain QApplication, because init() casts qApp to it. It
    // is declared before the test object and so outlives it.
    Application app(argc, argv);
    TestClosing test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_closing.moc"
