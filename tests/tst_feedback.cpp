#include "support/filesystem.h"
#include "support/fixtures.h"
#include "files/filereader.h"
#include "widgets/application.h"
#include "work/loadstages.h"

#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <thread>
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

QPushButton *cancelButton(QProgressDialog *window)
{
    for (QPushButton *button : window->findChildren<QPushButton *>())
        if (button->text() == QStringLiteral("Cancel"))
            return button;
    qFatal("the progress window has no Cancel");
}

// The ways a user stops work, each delivered to the progress window's QWindow as the
// platform delivers it.
enum class Press { CancelClick, Escape, CloseBox };

// A device slow at every read call, and one whose read never returns until the open
// is cancelled (a dead network share).
enum class Device { Slow, Hung };

void pressCancel(QProgressDialog *window, Press press = Press::CancelClick)
{
    QWindow *handle = window->windowHandle();
    switch (press) {
    case Press::CancelClick: {
        QPushButton *button = cancelButton(window);
        QTest::mouseClick(handle, Qt::LeftButton, {}, button->mapTo(window, button->rect().center()));
        break;
    }
    case Press::Escape:
        QTest::keyClick(handle, Qt::Key_Escape);
        break;
    case Press::CloseBox:
        handle->close();
        break;
    }
}

void addPresses()
{
    QTest::addColumn<Press>("press");
    QTest::newRow("Cancel clicked") << Press::CancelClick;
    QTest::newRow("Escape") << Press::Escape;
    QTest::newRow("close box") << Press::CloseBox;
}

// Counts the paint events a widget gets.
class PaintCount : public QObject
{
public:
    explicit PaintCount(QWidget *widget) { widget->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// A picture whose PNG takes a while to write: noise, which compresses slowly.
QImage noise(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    quint32 state = 1;
    for (int y = 0; y < image.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x)
            line[x] = state = state * 1664525u + 1013904223u;
    }
    return image;
}

bool bytesKept = false;

} // namespace

Q_DECLARE_METATYPE(Press)
Q_DECLARE_METATYPE(Device)
Q_DECLARE_METATYPE(PictureFiles::SaveStage)

class TestFeedback : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void cancelledOpenLeavesThePicture_data() { addPresses(); }
    void cancelledOpenLeavesThePicture();
    void inputDuringWorkIsDropped();
    void quickOpenShowsNoProgressWindow();
    void failedOpenRestoresTheCursor();
    void cancelledSaveLeavesTheFile_data() { addPresses(); }
    void cancelledSaveLeavesTheFile();
    void cancelAtTheSavesEnd_data();
    void cancelAtTheSavesEnd();
    void firstStrokeKeepsTheWindowAnswering_data();
    void firstStrokeKeepsTheWindowAnswering();
    void cancelWithXInput_data();
    void cancelWithXInput();
    void slowFileCanBeCancelled_data();
    void slowFileCanBeCancelled();

private:
    QString writePng(const QImage &image);
    void startOpenThatHangs();
    void startSaveOver(const QString &path, const QImage &image);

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
    // No helper left: each is killed when done with and reaped soon after, off the
    // window's thread (or here, which the editor takes as another waiter's doing); a
    // cancelled open's once it has seen its stop.
    QTRY_VERIFY_WITH_TIMEOUT(waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD, 30000);
}

QString TestFeedback::writePng(const QImage &image)
{
    const QString path = m_folder.filePath("a.png");
    writeFile(path, encodedFixture("png", image));
    return path;
}

// A white sheet, and "Открыть" answered with a file whose decoding never ends.
void TestFeedback::startOpenThatHangs()
{
    ColorScript colours(*m_form, {});
    m_form->MenuItem8->trigger();
    m_form->PictureFiles1.setDecoder(hangingDecoder());
    answerFileDialog(m_form->OpenDialog1, writePng(testPattern({16, 16})));
}

// The picture, and "Сохранить" answered with a file that holds "the old file".
void TestFeedback::startSaveOver(const QString &path, const QImage &image)
{
    m_form->Image1->picture().setGraphic(Graphic{&bitmapFormat(), image, std::nullopt});
    writeFile(path, "the old file");
    answerFileDialog(m_form->SaveDialog1, path);
    m_form->WorkFeedback1.setProgressWindowDelay(0);
}

void TestFeedback::cancelledOpenLeavesThePicture()
{
    QFETCH(Press, press);
    startOpenThatHangs();
    const QImage before = m_form->Image1->picture().graphic()->image;

    bool busyCursor = false;
    QElapsedTimer elapsed;
    elapsed.start();
    qint64 windowAfterMs = -1;
    Watch watch([&] {
        busyCursor = busyCursor || (QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor);
        if (QProgressDialog *window = progressWindow(); window && windowAfterMs < 0) {
            windowAfterMs = elapsed.elapsed();
            pressCancel(window, press);
        }
    });
    m_form->MenuItem3->trigger();

    QVERIFY(busyCursor);
    // Not before its half second, however busy the machine; how late is the machine's.
    QVERIFY2(windowAfterMs >= 400, qPrintable(QString::number(windowAfterMs)));
    QCOMPARE(m_form->Image1->picture().graphic()->image, before);
    QVERIFY(m_form->Image1->picture().graphic()->isBitmap());
}

void TestFeedback::inputDuringWorkIsDropped()
{
    m_form->PictureFiles1.setDecoder(hangingDecoder());
    answerFileDialog(m_form->OpenDialog1, writePng(testPattern({16, 16})));
    bool clicked = false;
    Watch watch([&] {
        if (!clicked) {
            clicked = true;
            QTest::mouseClick(m_form->Image1, Qt::LeftButton, {}, QPoint(33, 44));
            m_form->windowHandle()->close(); // as a window manager's close box
        } else if (QProgressDialog *window = progressWindow()) {
            pressCancel(window);
        }
    });
    m_form->MenuItem3->trigger();
    QVERIFY(clicked);
    QTest::qWait(20); // whatever was kept back would arrive now
    QCOMPARE(m_form->Label5->text(), QStringLiteral("Label5"));
    QVERIFY(m_form->isVisible());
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
    QFETCH(Press, press);
    QTemporaryDir folder;
    const QString path = folder.filePath("old.png");
    startSaveOver(path, noise({2000, 2000}));
    bool cancelled = false;
    Watch watch([&] {
        if (QProgressDialog *window = progressWindow(); window && !cancelled) {
            cancelled = true;
            pressCancel(window, press);
        }
    });
    m_form->MenuItem4->trigger();
    QVERIFY(cancelled);
    QCOMPARE(readFile(path), QByteArray("the old file"));
    QCOMPARE(entriesOf(folder.path()), QStringList{"old.png"});
}

void TestFeedback::cancelAtTheSavesEnd_data()
{
    QTest::addColumn<PictureFiles::SaveStage>("stage");
    QTest::addColumn<bool>("oldFileKept");
    QTest::newRow("its pixels prepared for the writer") << PictureFiles::SaveStage::Preparing << true;
    QTest::newRow("written and flushed") << PictureFiles::SaveStage::Flushed << true;
    QTest::newRow("in the old file's place") << PictureFiles::SaveStage::Replaced << false;
}

// The save held at a stage while Cancel is pressed: before the replace the old file
// stays, after it the save is done; either way without a message. Meanwhile the
// progress window is gone, the window repaints and input stays dropped.
void TestFeedback::cancelAtTheSavesEnd()
{
    QFETCH(PictureFiles::SaveStage, stage);
    QFETCH(bool, oldFileKept);
    QTemporaryDir folder;
    const QString path = folder.filePath("old.png");
    startSaveOver(path, testPattern({64, 64}));
    m_form->MenuItem8->trigger(); // a drawing not saved yet
    std::atomic_bool held = false, released = false;
    m_form->PictureFiles1.setSaveStageHook([&](PictureFiles::SaveStage reached) {
        if (reached != stage)
            return;
        held = true;
        const QDeadlineTimer deadline(10000);
        while (!released && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    PaintCount area(m_form->Image1);
    bool pressed = false;
    Watch watch([&] {
        if (!held || released)
            return;
        if (!pressed) {
            if (QProgressDialog *window = progressWindow()) {
                pressCancel(window);
                pressed = true;
                area.paints = 0;
                m_form->Image1->update();
                QTest::mouseClick(m_form->windowHandle(), Qt::LeftButton, {}, m_form->Image1->mapTo(m_form.get(), QPoint(33, 44)));
            }
        } else if (!progressWindow() && area.paints > 0) {
            released = true;
        }
    });
    m_form->MenuItem4->trigger();
    QVERIFY2(released, "the window stood still after Cancel");
    QCOMPARE(readFile(path) == "the old file", oldFileKept);
    QVERIFY(oldFileKept || readFile(path).startsWith("\x89PNG"));
    QCOMPARE(entriesOf(folder.path()), QStringList{"old.png"});
    QCOMPARE(m_form->Label5->text(), QStringLiteral("Label5"));
    QCOMPARE(m_form->Image1->picture().hasUnsavedChanges(), oldFileKept); // a save that got its file in place is done
}

void TestFeedback::firstStrokeKeepsTheWindowAnswering_data()
{
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("drawn") << false;
    QTest::newRow("cancelled") << true;
}

// The first stroke on an opened picture converts all its pixels, seconds for the
// largest: held there, the window repaints and offers Cancel, which leaves the picture
// as it was opened (the conversion goes on only once it has seen the stop); let go, the
// line is drawn.
void TestFeedback::firstStrokeKeepsTheWindowAnswering()
{
    QFETCH(bool, cancelled);
    QImage grey(64, 64, QImage::Format_Grayscale8);
    grey.fill(200);
    m_form->Image1->picture().setGraphic(Graphic{findFormat("png"), grey, std::nullopt});
    m_form->WorkFeedback1.setProgressWindowDelay(0);
    std::atomic_bool held = false, answered = false;
    const Picture::LongWorkRunner windowsRunner = m_form->Picture1.longWorkRunner();
    m_form->Picture1.setLongWorkRunner([&](const Picture::LongWork &work) {
        windowsRunner([&](const StopFlag &stop) {
            held = true;
            const QDeadlineTimer deadline(10000);
            while (!(cancelled ? stop.load() : answered.load()) && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            work(stop);
        });
    });
    ColorScript colours(*m_form, {0x0000FF});
    X1 = 0, Y1 = 10, X2 = 63, Y2 = 10;
    PaintCount area(m_form->Image1);
    QString caption;
    Watch watch([&] {
        QProgressDialog *window = progressWindow();
        if (!held || answered || !window)
            return;
        caption = window->labelText();
        area.paints = 0;
        m_form->Image1->update();
        if (cancelled)
            pressCancel(window);
        QVERIFY(QTest::qWaitFor([&] { return area.paints > 0; }));
        answered = true;
    });
    m_form->MenuItem5->trigger();
    QVERIFY2(answered, "the window stood still while the picture was converted");
    QCOMPARE(caption, QStringLiteral("Подготовка рисунка…"));
    const Graphic *graphic = m_form->Image1->picture().graphic();
    QCOMPARE(graphic->isBitmap(), !cancelled);
    QCOMPARE(m_form->Image1->picture().hasUnsavedChanges(), !cancelled);
    QCOMPARE(graphic->image.pixel(30, 10), cancelled ? qRgb(200, 200, 200) : qRgb(255, 0, 0));
}

void TestFeedback::cancelWithXInput_data()
{
    QTest::addColumn<bool>("save");
    QTest::addColumn<Press>("press");
    QTest::newRow("save, Cancel clicked") << true << Press::CancelClick;
    QTest::newRow("save, Escape") << true << Press::Escape;
    QTest::newRow("open, Cancel clicked") << false << Press::CancelClick;
    QTest::newRow("open, Escape") << false << Press::Escape;
}

// Cancel pressed on a real X server with real input (xdotool), during a long save and
// a long open: the old file and the old picture stay. Escape goes to the window that
// has the focus, which a window manager would give the progress window; there is none.
void TestFeedback::cancelWithXInput()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X server: run on Xvfb by the tst_feedback_on_x11 test");
    const QString xdotool = QStandardPaths::findExecutable("xdotool");
    if (xdotool.isEmpty())
        QSKIP("xdotool not installed");
    QFETCH(bool, save);
    QFETCH(Press, press);
    QTemporaryDir folder;
    const QString path = folder.filePath("old.png");
    if (save)
        startSaveOver(path, noise({6000, 4000}));
    else
        startOpenThatHangs();
    const QImage before = m_form->Image1->picture().graphic()->image;

    QProcess input;
    bool pressed = false;
    Watch watch([&] {
        QProgressDialog *window = progressWindow();
        if (pressed || !window || !window->windowHandle()->isExposed())
            return;
        pressed = true;
        const QPoint onCancel = cancelButton(window)->mapToGlobal(cancelButton(window)->rect().center());
        const QStringList click = {"mousemove", QString::number(onCancel.x()), QString::number(onCancel.y()), "click", "1"};
        const QStringList escape = {"windowfocus", "--sync", QString::number(window->winId()), "key", "Escape"};
        input.start(xdotool, press == Press::Escape ? escape : click);
    });
    (save ? m_form->MenuItem4 : m_form->MenuItem3)->trigger();
    QVERIFY(pressed);
    QVERIFY(input.state() == QProcess::NotRunning || input.waitForFinished());
    QCOMPARE(input.exitCode(), 0);
    QCOMPARE(m_form->Image1->picture().graphic()->image, before);
    if (save)
        QCOMPARE(entriesOf(folder.path()), QStringList{"old.png"});
    QVERIFY(!save || readFile(path) == "the old file");
}

// A file on a slow device: the editor's own copy of it takes seconds to read. The
// progress window comes up meanwhile, and its Cancel stops the open there, with the
// picture kept.
void TestFeedback::slowFileCanBeCancelled_data()
{
    QTest::addColumn<Device>("device");
    QTest::addColumn<Press>("press");
    for (const auto &[name, device] : {std::pair("slow", Device::Slow), std::pair("hung", Device::Hung)}) {
        QTest::addRow("%s, Cancel clicked", name) << device << Press::CancelClick;
        QTest::addRow("%s, Escape", name) << device << Press::Escape;
        QTest::addRow("%s, close box", name) << device << Press::CloseBox;
    }
}

void TestFeedback::slowFileCanBeCancelled()
{
    QFETCH(Device, device);
    QFETCH(Press, press);
    m_form->MenuItem8->trigger(); // a white sheet
    const QImage before = m_form->Image1->picture().graphic()->image;
    const QString path = writePng(testPattern({16, 16}));
    QVERIFY(QFile::resize(path, qint64(48) << 20)); // zeros after the image: read, never decoded
    answerFileDialog(m_form->OpenDialog1, path);
    std::atomic_bool readReturned = false;
    setBeforeEachReadForTests([device, &readReturned](const StopFlag &stop) {
        if (device == Device::Slow)
            return std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (!stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        readReturned = true;
    });
    bytesKept = false;
    loadStageWatcher = [](LoadStage stage) { bytesKept = bytesKept || stage == LoadStage::BytesKept; };
    bool cancelled = false;
    Watch watch([&] {
        // The user presses once the window is up and has the keyboard.
        if (QProgressDialog *window = progressWindow(); window && window->isActiveWindow() && !cancelled) {
            cancelled = true;
            pressCancel(window, press);
        }
    });
    m_form->MenuItem3->trigger();
    // A cancelled open is left to end on its own: wait for the hung read to see the stop.
    while (device == Device::Hung && !readReturned)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    loadStageWatcher = nullptr;
    setBeforeEachReadForTests({});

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
