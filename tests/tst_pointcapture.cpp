/*
 * Drives the main window with simulated mouse events and checks the two points it records, both in
 * its four labels and in the global coordinates. Each test row gets a fresh form from init and
 * loses it in cleanup. Positions are given relative to the drawing area and mapped to the window,
 * because the events go to the window and Qt picks the widget that gets them.
 */
#include "unit1.h"

#include <QTest>

// Mouse events go to the main window as the window system would send them, so that
// Qt's routing (its hold of the mouse after a press) takes part.
class TestPointCapture : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pressAndRelease_data();
    void pressAndRelease();
    void doubleClickGivesDownUpDownUp();
    void readOutsFollowEveryEvent();

private:
    // Points outside the drawing area are fine here: mapTo only shifts by the widget's offset, so
    // (-17, -40) becomes a window position left of and above the area.
    QPoint inWindow(QPoint imagePoint) const { return m_form->Image1->mapTo(m_form.get(), imagePoint); }
    QStringList readOuts() const
    {
        return {m_form->Label5->text(), m_form->Label6->text(), m_form->Label7->text(), m_form->Label8->text()};
    }

    std::unique_ptr<TForm1> m_form;
};

void TestPointCapture::init()
{
    // The coordinates are globals and outlive the form, so without this a row would begin with the
    // points of the row before.
    X1 = Y1 = X2 = Y2 = 0;
    m_form = std::make_unique<TForm1>();
    m_form->resize(1000, 800); // room outside the drawing area
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
}

void TestPointCapture::cleanup()
{
    m_form.reset();
}

void TestPointCapture::pressAndRelease_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("release");
    // A release that is not recorded leaves the second point of the opening click in place. In
    // "right out" the press gives 50, 60 while the release at (-10, 10) is ignored, so 7, 8 stays.
    QTest::addColumn<QStringList>("shown"); // X1 Y1 X2 Y2; the second point was (7, 8)

    QTest::newRow("left inside") << Qt::LeftButton << QPoint(40, 30) << QPoint(300, 220)
                                 << QStringList{"40", "30", "300", "220"};
    QTest::newRow("left, no move") << Qt::LeftButton << QPoint(399, 0) << QPoint(399, 0)
                                   << QStringList{"399", "0", "399", "0"};
    QTest::newRow("left out past the top left") << Qt::LeftButton << QPoint(5, 5) << QPoint(-17, -40)
                                                << QStringList{"5", "5", "-17", "-40"};
    QTest::newRow("left out past the bottom right") << Qt::LeftButton << QPoint(0, 399) << QPoint(560, 700)
                                                    << QStringList{"0", "399", "560", "700"};
    QTest::newRow("right inside") << Qt::RightButton << QPoint(50, 60) << QPoint(70, 80)
                                  << QStringList{"50", "60", "70", "80"};
    QTest::newRow("right out") << Qt::RightButton << QPoint(50, 60) << QPoint(-10, 10)
                               << QStringList{"50", "60", "7", "8"};
    QTest::newRow("middle out") << Qt::MiddleButton << QPoint(1, 2) << QPoint(450, 10)
                                << QStringList{"1", "2", "7", "8"};
    QTest::newRow("extra button inside") << Qt::BackButton << QPoint(3, 4) << QPoint(5, 6)
                                         << QStringList{"3", "4", "7", "8"};
}

void TestPointCapture::pressAndRelease()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(QPoint, press);
    QFETCH(QPoint, release);
    QFETCH(QStringList, shown);

    QWindow *window = m_form->windowHandle();
    // This click sets both points to (7, 8), a value no later release uses, so that an ignored
    // release can be told from a recorded one.
    QTest::mousePress(window, Qt::LeftButton, {}, inWindow({7, 8}));
    QTest::mouseRelease(window, Qt::LeftButton, {}, inWindow({7, 8}));
    // The delay of a second keeps this press from joining the click before it into a double click.
    QTest::mousePress(window, button, {}, inWindow(press), 1000);
    QTest::mouseMove(window, inWindow(release));
    QTest::mouseRelease(window, button, {}, inWindow(release));

    QCOMPARE(readOuts(), shown);
    QCOMPARE((QStringList{QString::number(X1), QString::number(Y1), QString::number(X2), QString::number(Y2)}),
             shown);
}

void TestPointCapture::doubleClickGivesDownUpDownUp()
{
    QStringList events;
    // The lambdas write to a local list by reference; cleanup destroys the sending form, and with
    // it these connections, before another row runs.
    connect(m_form->Image1, &ImageArea::mouseDown, this, [&](QObject *, Qt::MouseButton, ShiftState shift, int x, int y) {
        events << QStringLiteral("down %1 %2%3").arg(x).arg(y).arg(shift.doubleClick ? " double" : "");
    });
    connect(m_form->Image1, &ImageArea::mouseUp, this, [&](QObject *, Qt::MouseButton, ShiftState, int x, int y) {
        events << QStringLiteral("up %1 %2").arg(x).arg(y);
    });
    QTest::mouseDClick(m_form->windowHandle(), Qt::LeftButton, {}, inWindow({12, 34}));
    QCOMPARE(events, QStringList({"down 12 34", "up 12 34", "down 12 34 double", "up 12 34"}));
    QCOMPARE(readOuts(), QStringList({"12", "34", "12", "34"}));
}

// Labels grow and shrink to the right of their fixed left edge.
void TestPointCapture::readOutsFollowEveryEvent()
{
    QWindow *window = m_form->windowHandle();
    QTest::mousePress(window, Qt::LeftButton, {}, inWindow({100, 100}));
    QTest::mouseRelease(window, Qt::LeftButton, {}, inWindow({-300, 100}));
    // At this point the label holds -300, the longer text; the next release gives it 2, so the
    // width has to shrink.
    const int wide = m_form->Label7->width();
    QTest::mousePress(window, Qt::LeftButton, {}, inWindow({1, 1}), 1000);
    QTest::mouseRelease(window, Qt::LeftButton, {}, inWindow({2, 1}));
    QCOMPARE(m_form->Label7->text(), QStringLiteral("2"));
    QVERIFY(m_form->Label7->width() < wide);
    QCOMPARE(m_form->Label7->x(), 496);
}

QTEST_MAIN(TestPointCapture)
#include "tst_pointcapture.moc"
