#include "support/filesystem.h"
#include "support/fixtures.h"
#include "widgets/application.h"
#include "picture/loadstages.h"

#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <sys/wait.h>

// What the user sees while a picture opens: a busy cursor, a progress window with
// Cancel for long work, and no input reaching the window meanwhile.
namespace {

DecoderClient hangingDecoder()
{
    DecoderClient::Settings settings;
    settings.program = QStringLiteral(DECODER_WITH_FAULTS);
    settings.extraArguments = {QStringLiteral("--fault=hang")};
    settings.baseBudget = std::chrono::seconds(20);
    return DecoderClient(settings);
}

// Watches the application every few milliseconds while a command runs.
class Watch : public QObject
{
public:
    explicit Watch(std::function<void()> look)
    {
        connect(&m_timer, &QTimer::timeout, this, look);
        m_timer.start(5);
    }

private:
    QTimer m_timer;
};

QProgressDialog *progressWindow()
{
    return qobject_cast<QProgressDialog *>(QApplication::activeModalWidget());
}

void clickCancel(QProgressDialog *window)
{
    for (QPushButton *button : window->findChildren<QPushButton *>())
        if (button->text() == QStringLiteral("Cancel"))
            button->click();
}

// Cancels as a user does, through the progress window's QWindow as the platform
// delivers input: Escape, or a mouse click on its Cancel button.
void cancelAsUser(QProgressDialog *window, bool withMouse)
{
    if (!withMouse)
        return QTest::keyClick(window->windowHandle(), Qt::Key_Escape);
    for (QPushButton *button : window->findChildren<QPushButton *>())
        if (button->text() == QStringLiteral("Cancel"))
            QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
}

bool bytesKept = false;

} // namespace

class TestFeedback : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cancelledOpenLeavesThePicture();
    void inputDuringWorkIsDropped();
    void quickOpenShowsNoProgressWindow();
    void failedOpenRestoresTheCursor();
    void cancelledSaveLeavesTheFile();
    void slowFileCanBeCancelled_data();
    void slowFileCanBeCancelled();

private:
    QString writePng(const QImage &image);

    std::unique_ptr<TForm1> m_form;
    QTemporaryDir m_folder;
    QStringList m_reported; // what the error dialog was asked to show
};

void TestFeedback::init()
{
    m_reported.clear();
    static_cast<Application *>(QCoreApplication::instance())->setErrorPrompt([this](const QString &message) {
        m_reported << message;
        return true;
    });
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestFeedback::cleanup()
{
    m_form.reset();
    if (QTest::currentTestFunction() != QByteArray("failedOpenRestoresTheCursor"))
        QCOMPARE(m_reported, QStringList());
    QCOMPARE(QApplication::overrideCursor(), nullptr);
    QVERIFY(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD); // no helper left
}

QString TestFeedback::writePng(const QImage &image)
{
    const QString path = m_folder.filePath("a.png");
    writeFile(path, encodedFixture("png", image));
    return path;
}

void TestFeedback::cancelledOpenLeavesThePicture()
{
    ColorScript colours(*m_form, {});
    m_form->MenuItem8->trigger(); // a white sheet
    const QImage before = m_form->Image1->picture().graphic()->image;
    m_form->Image1->picture().setDecoder(hangingDecoder());
    answerFileDialog(m_form->OpenDialog1, writePng(testPattern({16, 16})));

    bool busyCursor = false;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 windowAfterMs = -1;
    Watch watch([&] {
        busyCursor = busyCursor || (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        if (QProgressDialog *window = progressWindow(); window && windowAfterMs < 0) {
            windowAfterMs = elapsed.elapsed();
            clickCancel(window);
        }
    });
    m_form->MenuItem3->trigger();

    QVERIFY(busyCursor);
    QVERIFY2(windowAfterMs >= 400 && windowAfterMs < 5000, qPrintable(QString::number(windowAfterMs)));
    QCOMPARE(m_form->Image1->picture().graphic()->image, before);
    QVERIFY(m_form->Image1->picture().graphic()->isBitmap());
}

void TestFeedback::inputDuringWorkIsDropped()
{
    m_form->Image1->picture().setDecoder(hangingDecoder());
    answerFileDialog(m_form->OpenDialog1, writePng(testPattern({16, 16})));
    bool clicked = false;
    Watch watch([&] {
        if (!clicked) {
            clicked = true;
            QTest::mouseClick(m_form->Image1, Qt::LeftButton, {}, QPoint(33, 44));
        } else if (QProgressDialog *window = progressWindow()) {
            clickCancel(window);
        }
    });
    m_form->MenuItem3->trigger();
    QVERIFY(clicked);
    QTest::qWait(20); // whatever was kept back would arrive now
    QCOMPARE(m_form->Label5->text(), QStringLiteral("Label5"));
}

void TestFeedback::quickOpenShowsNoProgressWindow()
{
    answerFileDialog(m_form->OpenDialog1, writePng(testPattern({400, 400})));
    bool windowShown = false;
    Watch watch([&] { windowShown = windowShown || progressWindow(); });
    m_form->MenuItem3->trigger();
    QCOMPARE(m_form->Image1->picture().graphic()->image.size(), QSize(400, 400));
    QVERIFY(!windowShown);
}

void TestFeedback::failedOpenRestoresTheCursor()
{
    answerFileDialog(m_form->OpenDialog1, m_folder.filePath("missing.png"));
    m_form->MenuItem3->trigger();
    QCOMPARE(m_reported.size(), 1);
    QCOMPARE(QApplication::overrideCursor(), nullptr);
}

// Cancel stops the encoder: the old file stays as it was, and no temporary file is left.
void TestFeedback::cancelledSaveLeavesTheFile()
{
    QImage noise(2000, 2000, QImage::Format_RGB32); // slow to compress at the best level
    quint32 state = 1;
    for (int y = 0; y < noise.height(); ++y)
        for (int x = 0; x < noise.width(); ++x)
            noise.setPixel(x, y, state = state * 1664525u + 1013904223u);
    m_form->Image1->picture().setGraphic(Graphic{&bitmapFormat(), noise, std::nullopt});
    QTemporaryDir folder;
    const QString path = folder.filePath("old.png");
    writeFile(path, "the old file");
    answerFileDialog(m_form->SaveDialog1, path);
    m_form->Image1->feedback().setProgressWindowDelay(0);
    bool cancelled = false;
    Watch watch([&] {
        if (QProgressDialog *window = progressWindow(); window && !cancelled) {
            cancelled = true;
            clickCancel(window);
        }
    });
    m_form->MenuItem4->trigger();
    QVERIFY(cancelled);
    QCOMPARE(readFile(path), QByteArray("the old file"));
    QCOMPARE(entriesOf(folder.path()), QStringList{"old.png"});
}

// A file on a slow device: the editor's own copy of it takes seconds to read. The
// progress window comes up meanwhile, and its Cancel stops the open there, with the
// picture kept.
void TestFeedback::slowFileCanBeCancelled_data()
{
    QTest::addColumn<bool>("withMouse");
    QTest::newRow("Escape") << false;
    QTest::newRow("click on Cancel") << true;
}

void TestFeedback::slowFileCanBeCancelled()
{
    QFETCH(bool, withMouse);
    m_form->MenuItem8->trigger(); // a white sheet
    const QImage before = m_form->Image1->picture().graphic()->image;
    const QString path = writePng(testPattern({16, 16}));
    QVERIFY(QFile::resize(path, qint64(48) << 20)); // zeros after the image: read, never decoded
    answerFileDialog(m_form->OpenDialog1, path);
    FileBytes::setChunkDelayForTests(std::chrono::milliseconds(200));
    bytesKept = false;
    loadStageWatcher = [](LoadStage stage) { bytesKept = bytesKept || stage == LoadStage::BytesKept; };
    bool cancelled = false;
    Watch watch([&] {
        // The user presses once the window is up and has the keyboard.
        if (QProgressDialog *window = progressWindow(); window && window->isActiveWindow() && !cancelled) {
            cancelled = true;
            cancelAsUser(window, withMouse);
        }
    });
    m_form->MenuItem3->trigger();
    loadStageWatcher = nullptr;
    FileBytes::setChunkDelayForTests(std::chrono::milliseconds(0));

    QVERIFY(cancelled);
    QVERIFY(!bytesKept);
    QCOMPARE(m_form->Image1->picture().graphic()->image, before);
    QVERIFY(!progressWindow());
}

int main(int argc, char *argv[])
{
    Application app(argc, argv);
    TestFeedback test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_feedback.moc"
