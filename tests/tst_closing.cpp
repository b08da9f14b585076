#include "widgets/application.h"
#include "support/fixtures.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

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

private:
    // Closes the main window as a window manager does; the question it raised, if any,
    // is answered with the reply.
    Question closeThroughPlatform(Reply answer);
    void draw();
    QString pictureFile();

    std::unique_ptr<TForm1> m_form;
    std::unique_ptr<QTemporaryDir> m_folder;
    QStringList m_errors;
};

void TestClosing::init()
{
    m_folder = std::make_unique<QTemporaryDir>();
    m_errors.clear();
    static_cast<Application *>(qApp)->setErrorPrompt([this](const QString &message) {
        m_errors << message;
        return true;
    });
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestClosing::cleanup()
{
    m_form.reset();
    m_folder.reset();
}

Question TestClosing::closeThroughPlatform(Reply answer)
{
    Question shown;
    QTimer watch;
    connect(&watch, &QTimer::timeout, this, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || !shown.text.isEmpty())
            return;
        shown.title = box->windowTitle();
        shown.text = box->text();
        for (QAbstractButton *button : box->buttons())
            shown.buttons << button->text();
        shown.defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        QVERIFY(QTest::qWaitForWindowExposed(box));
        reply(box, answer);
    });
    watch.start(10);
    m_form->windowHandle()->close();
    return shown;
}

// "Очистить" through its menu item: a drawing command without a colour dialog.
void TestClosing::draw()
{
    m_form->MenuItem8->trigger();
}

QString TestClosing::pictureFile()
{
    const QString path = m_folder->filePath(QStringLiteral("picture.png"));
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
            answerFileDialog(m_form->OpenDialog1, step == QLatin1String("open") ? pictureFile()
                                                                                : m_folder->filePath("missing.png"));
            m_form->MenuItem3->trigger();
        } else {
            std::optional<QString> name = saved;
            if (step == QLatin1String("save nowhere"))
                name = m_folder->filePath(QStringLiteral("no/such/folder/saved.bmp"));
            else if (step == QLatin1String("save dismissed"))
                name = std::nullopt;
            answerFileDialog(m_form->SaveDialog1, name);
            m_form->MenuItem4->trigger();
        }
    }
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
    QTest::newRow("save fails") << Reply::SaveButton << nowhere << false << false
                                << QStringList{"Unable to create file \"%1\""};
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
    const QImage drawn = m_form->Image1->picture().graphic()->image;

    QVERIFY(!closeThroughPlatform(answer).text.isEmpty());

    QCOMPARE(!m_form->isVisible(), closed);
    QCOMPARE(QFile::exists(path) && !saveAs.isEmpty(), written);
    for (QString &error : errors)
        error.replace(QStringLiteral("%1"), path);
    QCOMPARE(m_errors, errors);
    if (!closed) {
        QCOMPARE(m_form->Image1->picture().graphic()->image, drawn);
        QVERIFY(m_form->Image1->picture().hasUnsavedChanges());
    }
    if (written)
        QCOMPARE(QImage(path).convertToFormat(QImage::Format_RGB32), drawn.convertToFormat(QImage::Format_RGB32));
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestClosing test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_closing.moc"
