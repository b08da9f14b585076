/*
 * Checks the main window's title, place, layout and menus, and when image plugins are loaded.
 * Tests of the window itself run in this process, on a TForm1 that init makes and cleanup
 * destroys. Qt reads its platform and scale factor once, when an application starts, so the tests
 * of scaled screens start PROBE_APP in an environment of their own and compare what it prints. The
 * plugin test uses the same program with another argument.
 */
#include "unit1.h"

#include <QImageReader>
#include <QKeyEvent>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Runs the probe's window on an offscreen screen of the given size and scale; the
// rectangles it reports, by name.
QMultiMap<QString, QRect> shownGeometry(QSize screenPixels, int scale)
{
    QTemporaryDir folder;
    const QString screens = folder.filePath("screens.json");
    QFile file(screens);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    // The screen's own ratio stays 1, so that the scaling comes from QT_SCALE_FACTOR alone.
    file.write(QStringLiteral(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": %1, "height": %2,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})")
                   .arg(screenPixels.width()).arg(screenPixels.height()).toUtf8());
    // Closing writes out the buffered text before the probe reads it. The folder and the file go
    // when the function returns.
    file.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
    environment.insert("QT_SCALE_FACTOR", QString::number(scale));
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(PROBE_APP, {"geometry"});
    // A timeout, a failed start and a nonzero exit code all give an empty map, which the caller
    // notices by the missing "frame" entry.
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0)
        return {};
    QMultiMap<QString, QRect> rects;
    // A line holds a name, x, y, width and height: "image 17 65 400 400" becomes QRect(17, 65,
    // 400, 400) under "image". A name may come more than once, as "menu" can, hence the multimap.
    // A missing or unreadable number becomes 0.
    for (const QString &line : QString::fromUtf8(probe.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ');
        rects.insert(f.value(0), QRect(f.value(1).toInt(), f.value(2).toInt(), f.value(3).toInt(), f.value(4).toInt()));
    }
    return rects;
}

} // namespace

class TestWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void window();
    void formReferenceLivesWithTheWindow();
    void components_data();
    void components();
    void menuTree();
    void lettersSelectNothingInOpenMenu();
    void storedPlaceOnScaledScreens_data();
    void storedPlaceOnScaledScreens();
    void imagePluginsWaitForAPicture();

private:
    std::unique_ptr<TForm1> m_form;
};

// Qt Test calls this before every data row too, so a window resized in one row does not reach the
// next.
void TestWindow::init()
{
    m_form = std::make_unique<TForm1>();
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestWindow::cleanup()
{
    // Without this, the assignment in init would build the next form while the previous one still
    // existed, since make_unique runs before the old pointer is released.
    m_form.reset();
}

void TestWindow::window()
{
    QCOMPARE(Form1, m_form.get());
    QCOMPARE(m_form->windowTitle(), QStringLiteral("Графический редактор"));
    // geometry() leaves out the window frame, so this is the place of the client area, not of the
    // title bar.
    QCOMPARE(m_form->geometry().topLeft(), QPoint(284, 16));
    QCOMPARE(m_form->centralWidget()->size(), QSize(626, 573));
    QCOMPARE(m_form->centralWidget()->y(), m_form->menuBar()->height());
    QVERIFY(!m_form->Image1->accessibleName().isEmpty());
}

void TestWindow::components_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry"); // labels: their size follows the text
    QTest::addColumn<QString>("text");

    QTest::newRow("Image1") << "Image1" << QRect(17, 65, 400, 400) << "";
    QTest::newRow("Label1") << "Label1" << QRect(466, 150, -1, -1) << "X1=";
    QTest::newRow("Label2") << "Label2" << QRect(466, 224, -1, -1) << "X2=";
    QTest::newRow("Label3") << "Label3" << QRect(466, 176, -1, -1) << "Y1=";
    QTest::newRow("Label4") << "Label4" << QRect(466, 256, -1, -1) << "Y2=";
    QTest::newRow("Label5") << "Label5" << QRect(496, 151, -1, -1) << "Label5";
    QTest::newRow("Label6") << "Label6" << QRect(496, 176, -1, -1) << "Label6";
    QTest::newRow("Label7") << "Label7" << QRect(496, 224, -1, -1) << "Label7";
    QTest::newRow("Label8") << "Label8" << QRect(496, 256, -1, -1) << "Label8";
}

// Every component at its stored place, before and after the window is resized.
void TestWindow::components()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);

    // The last size is too small for the labels, which start at x = 466 in a window 300 wide; they
    // must keep their places there instead of being squeezed in.
    for (const QSize windowSize : {QSize(626, 593), QSize(1100, 900), QSize(300, 200)}) {
        m_form->resize(windowSize);
        QApplication::processEvents();
        auto *widget = m_form->centralWidget()->findChild<QWidget *>(name);
        QVERIFY(widget);
        QCOMPARE(widget->pos(), geometry.topLeft());
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            QCOMPARE(label->text(), text);
            QCOMPARE(label->size(), label->sizeHint());
            QVERIFY(label->alignment() & Qt::AlignLeft);
            QVERIFY(!label->wordWrap());
        } else {
            QCOMPARE(widget->size(), geometry.size());
        }
    }
}

void TestWindow::formReferenceLivesWithTheWindow()
{
    {
        // The form from init is still alive here. The newer one takes over Form1, and its end
        // leaves Form1 null instead of pointing back to the older form.
        TForm1 another;
        QCOMPARE(Form1, &another);
    }
    QCOMPARE(Form1, nullptr);
}

void TestWindow::menuTree()
{
    auto titles = [](const QList<QAction *> &actions) {
        QStringList texts;
        for (const QAction *action : actions) {
            texts << action->text();
            // The extra entry makes the list differ from the expected titles, so one comparison
            // covers both the texts and the absence of these features.
            if (!action->shortcut().isEmpty() || action->isSeparator() || action->text().contains('&'))
                texts << "(shortcut, separator or accelerator)";
        }
        return texts;
    };
    QCOMPARE(titles(m_form->MainMenu1->actions()), QStringList({"Файл", "Рисование примитивов"}));
    // Compares the actions themselves, which ties the titles above to MenuItem1 and MenuItem2 in
    // that order.
    QCOMPARE(m_form->MainMenu1->actions(), QList<QAction *>({m_form->MenuItem1->menuAction(), m_form->MenuItem2->menuAction()}));
    QCOMPARE(titles(m_form->MenuItem1->actions()), QStringList({"Открыть", "Сохранить"}));
    QCOMPARE(titles(m_form->MenuItem2->actions()),
             QStringList({"Линия", "Прямоугольник", "Окружность", "Очистить"}));
}

void TestWindow::lettersSelectNothingInOpenMenu()
{
    // A drawing command that asks for a colour would end the test run here with a message instead
    // of waiting for an answer.
    m_form->ColorDialog1.setChooser([](QWidget *, const QColor &) {
        qFatal("a letter started a drawing command");
        return std::nullopt;
    });
    QSignalSpy triggered(m_form->MenuItem2, &QMenu::triggered);
    // popup() returns at once, whereas exec() would block until the menu closed and no key could
    // be sent.
    m_form->MenuItem2->popup(m_form->mapToGlobal(QPoint(100, 30)));
    QVERIFY(QTest::qWaitForWindowExposed(m_form->MenuItem2));
    // The Cyrillic letters begin the menu's titles, in both cases for "Линия"; "О" begins two of
    // them, and "x" none. The Cyrillic ones carry Key_unknown, so the text alone tells which
    // letter was pressed.
    for (const QChar letter : QStringLiteral("ЛПОлx")) {
        QKeyEvent press(QEvent::KeyPress, letter == 'x' ? Qt::Key_X : Qt::Key_unknown, Qt::NoModifier, letter);
        QApplication::sendEvent(m_form->MenuItem2, &press);
    }
    QVERIFY(m_form->MenuItem2->isVisible());
    QCOMPARE(triggered.count(), 0);
    m_form->MenuItem2->hide();
}

void TestWindow::storedPlaceOnScaledScreens_data()
{
    QTest::addColumn<QSize>("screenPixels");
    QTest::addColumn<int>("scale");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QPoint>("frameAt"); // when moved

    // The window would reach x = 284 + 626 = 910 on a screen 800 wide, yet it stays, because at
    // scale 1 the stored place holds regardless.
    QTest::newRow("scale 1, screen narrower than the window") << QSize(800, 800) << 1 << false << QPoint();
    // 2400 / 2 = 1200 and 1600 / 2 = 800, enough for a right edge at 910.
    QTest::newRow("scale 2, screen holds the window") << QSize(2400, 1600) << 2 << false << QPoint();
    // 400 x 400 in the layout's pixels: the window starts at the top left corner.
    QTest::newRow("scale 2, screen smaller both ways") << QSize(800, 800) << 2 << true << QPoint(0, 0);
    // 700 x 500: the window's right edge at the screen's, its top at the screen's.
    QTest::newRow("scale 2, screen narrower and shorter") << QSize(1400, 1000) << 2 << true << QPoint(700 - 626, 0);
}

// The stored place stands unless a scaled screen is too small for it; then the window
// moves so that its title bar and menu are on the screen, its size and layout unchanged.
void TestWindow::storedPlaceOnScaledScreens()
{
    QFETCH(QSize, screenPixels);
    QFETCH(int, scale);
    QFETCH(bool, moved);
    QFETCH(QPoint, frameAt);

    const QMultiMap<QString, QRect> shown = shownGeometry(screenPixels, scale);
    QVERIFY2(shown.contains("frame"), "the probe did not report its window");
    const QRect available = shown.value("available");
    // Confirms that the probe really ran with the requested screen and scale; 1400 x 1000 at scale
    // 2 must report 700 x 500.
    QCOMPARE(available.size(), screenPixels / scale);

    // A moved window is judged by its frame, since the title bar has to be on the screen; an
    // unmoved one by its client area, which is what the stored place describes.
    if (moved) {
        QCOMPARE(shown.value("frame").topLeft(), frameAt);
        for (const QRect &menu : shown.values("menu"))
            QVERIFY(available.contains(menu));
    } else {
        QCOMPARE(shown.value("client").topLeft(), QPoint(284, 16));
    }
    QCOMPARE(shown.value("client").width(), 626);
    QCOMPARE(shown.value("central").size(), QSize(626, 573));
    QCOMPARE(shown.value("image"), QRect(17, 65, 400, 400));
}

// The window comes up without Qt's image format plugins and the libraries they bring;
// a picture finds every one of them after.
void TestWindow::imagePluginsWaitForAPicture()
{
    // A separate process is needed because plugins loaded by this one, for instance by the call to
    // supportedImageFormats below, would stay loaded and hide the difference.
    QProcess probe;
    probe.start(PROBE_APP, {"plugins"});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);
    // The expected formats are asked of Qt here, so the test follows whichever plugins are
    // installed.
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()),
             "image plugins loaded: no\nlibrary paths kept: yes\nreadable: "
                 + QString::fromLatin1(QImageReader::supportedImageFormats().join(' ')) + '\n');
}

QTEST_MAIN(TestWindow)
#include "tst_window.moc"
