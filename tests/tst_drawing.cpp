/*
 * Runs the form's drawing commands as direct handler calls and reads the resulting pixels back. A
 * test scripts the colour dialogs' answers with ColorScript, sets the two marked points through
 * mark(), calls a handler, then checks image(). The points are variables outside the test class,
 * so init() puts them back to the origin along with making a new form. The last three tests leave
 * the form out and work on a PictureAndFiles directly, covering canvas defaults, a failed
 * conversion, and conversion on another thread.
 */
#include "support/filesystem.h"
#include "support/fixtures.h"
#include "work/failure.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <future>
#include <thread>

namespace {

// TColor keeps red in its lowest byte and blue in its third, the reverse of QRgb: 0x0000FF is red,
// and yellow is red plus green, 0x00FFFF.
constexpr TColor red = 0x0000FF, blue = 0xFF0000, yellow = 0x00FFFF, lime = 0x00FF00;

// Counts the drawing area's paints, to show that commands leave them to the loop.
class PaintCounter : public QObject
{
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        // The comparison adds 1 for a paint and 0 for another event. Returning false passes the
        // event on, so the widget still paints while it is being counted.
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

} // namespace

class TestDrawing : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void firstCommandMakesBlackBitmapAndPaintsLater();
    void figures_data();
    void figures();
    void clearWhitensAndKeepsPen();
    void dialogsOpenOnLastConfirmedColour();
    void clearOnLargerBitmapWhitensOnlyTheArea();
    void drawingOnLoadedPngTurnsItIntoBitmap();
    void thinPenAndFillRectEdges();
    void strokeWithoutMemoryKeepsThePicture();
    void firstStrokeConvertsWhereItIsTold_data();
    void firstStrokeConvertsWhereItIsTold();

private:
    // Dereferences the graphic without a check, so call it only once a command or setGraphic has
    // given the picture one. Call it again after a command instead of keeping the reference, as a
    // command may replace the image.
    const QImage &image() const { return m_form->Image1->picture().graphic()->image; }
    void mark(QPoint first, QPoint second)
    {
        X1 = first.x(), Y1 = first.y(), X2 = second.x(), Y2 = second.y();
    }

    std::unique_ptr<TForm1> m_form;
};

void TestDrawing::init()
{
    m_form = std::make_unique<TForm1>();
    mark({0, 0}, {0, 0});
}

void TestDrawing::cleanup()
{
    m_form.reset();
}

void TestDrawing::firstCommandMakesBlackBitmapAndPaintsLater()
{
    m_form->show();
    // Waits for the window's first exposure before the counter is installed, so that showing the
    // window is not mistaken for the command's repaint.
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    QVERIFY(m_form->Image1->picture().isEmpty());
    PaintCounter counter;
    m_form->Image1->installEventFilter(&counter);
    ColorScript colors(*m_form, {});

    m_form->MenuItem5Click(m_form->MenuItem5); // a line from (0, 0) to (0, 0)

    // No event loop has run since the command, so a count above 0 here could only come from a
    // paint made inside the handler.
    QCOMPARE(counter.paints, 0);
    const Graphic *graphic = m_form->Image1->picture().graphic();
    QVERIFY(graphic->isBitmap());
    QCOMPARE(graphic->image.size(), QSize(400, 400));
    for (const QPoint p : {QPoint(0, 0), QPoint(399, 0), QPoint(200, 200), QPoint(0, 399), QPoint(399, 399)})
        QCOMPARE(pixelAt(graphic->image, p.x(), p.y()), clBlack);
    // QTRY_VERIFY runs the event loop while it waits, which lets the queued paint arrive.
    QTRY_VERIFY(counter.paints > 0);
}

// The points follow from a 3-pixel pen centred on the geometry: an edge at x = 40 colours columns
// 39 to 41, the fill starts at 42, and 37 is clear of the outline. The points just inside and
// outside an edge catch a pen that is shifted or of the wrong width.
void TestDrawing::figures_data()
{
    QTest::addColumn<int>("command"); // 5 line, 6 rectangle, 7 ellipse
    QTest::addColumn<QPoint>("first");
    QTest::addColumn<QPoint>("second");
    QTest::addColumn<QList<QPoint>>("outline"); // pen colour (red)
    QTest::addColumn<QList<QPoint>>("inside");  // brush colour (yellow)
    QTest::addColumn<QList<QPoint>>("outside"); // still black

    using Points = QList<QPoint>;
    // The line on row 10 covers rows 9 to 11, so 8 and 12 stay black. The round cap reaches x = 9,
    // but not the corner points (8, 8) and (102, 12), and no fill is expected.
    QTest::newRow("line, 3 px, round ends")
        << 5 << QPoint(10, 10) << QPoint(100, 10)
        << Points{{10, 9}, {10, 11}, {55, 9}, {55, 10}, {55, 11}, {100, 9}, {100, 10}, {9, 10}}
        << Points{} << Points{{55, 8}, {55, 12}, {7, 10}, {103, 10}, {8, 8}, {102, 12}};
    QTest::newRow("rectangle, outline centred on the edges")
        << 6 << QPoint(40, 30) << QPoint(300, 220)
        << Points{{39, 100}, {40, 100}, {41, 100}, {299, 100}, {300, 100}, {301, 100}, {150, 29}, {150, 31}, {150, 219}, {150, 221}}
        << Points{{42, 100}, {298, 100}, {150, 32}, {150, 218}, {170, 125}}
        << Points{{37, 100}, {303, 100}, {150, 27}, {150, 223}, {20, 20}};
    // The same box as the row above with its corners swapped: the handler must not depend on which
    // corner was marked first.
    QTest::newRow("rectangle from reversed corners")
        << 6 << QPoint(300, 220) << QPoint(40, 30)
        << Points{{40, 100}, {300, 100}, {150, 30}, {150, 220}}
        << Points{{170, 125}} << Points{{37, 100}, {303, 100}};
    // The box has its centre at (200, 100) and radii 200 and 100. Point (5, 5) gives 0.975² +
    // 0.95², about 1.85, which is above 1 and so outside; (20, 100) gives 0.9² = 0.81, inside. The
    // right side is probed at 398 because the bitmap's last column is 399.
    QTest::newRow("ellipse touching top, left and right")
        << 7 << QPoint(0, 0) << QPoint(400, 200)
        << Points{{200, 0}, {0, 100}, {398, 100}, {200, 198}}
        << Points{{200, 100}, {20, 100}, {380, 100}}
        << Points{{5, 5}, {394, 5}, {5, 195}, {200, 203}, {200, 300}};
}

void TestDrawing::figures()
{
    QFETCH(int, command);
    QFETCH(QPoint, first);
    QFETCH(QPoint, second);
    QFETCH(QList<QPoint>, outline);
    QFETCH(QList<QPoint>, inside);
    QFETCH(QList<QPoint>, outside);

    // Answers are used in the order the dialogs open: the pen's red first, then the fill's yellow.
    // The line command asks for the pen colour only, so yellow is left over there.
    ColorScript colors(*m_form, {red, yellow});
    mark(first, second);
    // Indexed by the command number less 5, so 7 picks entry 2, the ellipse. A new figure has to
    // keep this list in step with the numbers in figures_data.
    const QList<void (TForm1::*)(QObject *)> commands{&TForm1::MenuItem5Click, &TForm1::MenuItem6Click,
                                                      &TForm1::MenuItem7Click};
    (m_form.get()->*commands[command - 5])(nullptr);

    for (const QPoint p : outline)
        QVERIFY2(pixelAt(image(), p.x(), p.y()) == red, qPrintable(QStringLiteral("outline at %1,%2").arg(p.x()).arg(p.y())));
    for (const QPoint p : inside)
        QVERIFY2(pixelAt(image(), p.x(), p.y()) == yellow, qPrintable(QStringLiteral("fill at %1,%2").arg(p.x()).arg(p.y())));
    for (const QPoint p : outside)
        QVERIFY2(pixelAt(image(), p.x(), p.y()) == clBlack, qPrintable(QStringLiteral("outside at %1,%2").arg(p.x()).arg(p.y())));
}

void TestDrawing::clearWhitensAndKeepsPen()
{
    ColorScript colors(*m_form, {lime});
    mark({10, 10}, {50, 50});
    // Drawn first so that Clear has something to wipe and a pen colour to keep; (30, 30), checked
    // below, lies on this diagonal.
    m_form->MenuItem5Click(nullptr);
    m_form->MenuItem8Click(nullptr);

    QCOMPARE(colors.openedOn.size(), 1); // Clear shows no dialog
    for (const QPoint p : {QPoint(0, 0), QPoint(30, 30), QPoint(399, 399)})
        QCOMPARE(pixelAt(image(), p.x(), p.y()), clWhite);
    Canvas &canvas = m_form->Image1->canvas();
    // 3 is the width the commands draw with, not a canvas default: a new canvas starts at 1, as
    // thinPenAndFillRectEdges checks.
    QCOMPARE(canvas.penWidth(), 3);
    QCOMPARE(canvas.penColor(), lime);
    QCOMPARE(canvas.brushColor(), clWhite);
}

// Pen and fill share the one dialog; dismissing keeps the last confirmed colour.
void TestDrawing::dialogsOpenOnLastConfirmedColour()
{
    // One answer for each dialog in turn, with nullopt standing for a dismissed one.
    ColorScript colors(*m_form, {blue, std::nullopt, std::nullopt, red});
    mark({20, 20}, {80, 80});
    m_form->MenuItem6Click(nullptr); // outline blue, fill dismissed: blue too
    QCOMPARE(pixelAt(image(), 20, 20), blue);
    QCOMPARE(pixelAt(image(), 50, 50), blue);

    mark({100, 100}, {200, 100});
    m_form->MenuItem5Click(nullptr); // dismissed: the line is blue
    QCOMPARE(pixelAt(image(), 150, 100), blue);

    m_form->MenuItem7Click(nullptr); // outline red
    // In order: the rectangle's outline opens on black and gets blue; its fill and the line open
    // on blue and are dismissed; the ellipse's outline opens on blue and gets red; its fill opens
    // on red. This fifth dialog is recorded although the script holds only four answers.
    QCOMPARE(colors.openedOn, QList<TColor>({clBlack, blue, blue, blue, red}));
}

void TestDrawing::clearOnLargerBitmapWhitensOnlyTheArea()
{
    QTemporaryDir folder;
    const QString name = folder.filePath("big.bmp");
    // 500 by 450 exceeds the 400 by 400 drawing area both ways, so the checks below can sit on
    // either side of each border: column 399 is the last one whitened and 400 the first one kept.
    writeFile(name, encodedFixture("bmp", testPattern({500, 450})));
    m_form->Image1->picture().setGraphic(m_form->PictureFiles1.open(name));

    m_form->MenuItem8Click(nullptr);

    QCOMPARE(image().size(), QSize(500, 450));
    QCOMPARE(pixelAt(image(), 0, 0), clWhite);
    QCOMPARE(pixelAt(image(), 399, 100), clWhite); // was green
    QCOMPARE(pixelAt(image(), 100, 399), clWhite); // was blue
    QCOMPARE(pixelAt(image(), 400, 100), lime);    // beyond the area: kept
    QCOMPARE(pixelAt(image(), 100, 400), blue);
    // The pixels no longer match the file, so its bytes must go; a save could otherwise write the
    // old file back.
    QVERIFY(!m_form->Image1->picture().graphic()->fileBytes);
}

// What is drawn on a loaded PNG stays in the picture: it becomes a bitmap with the
// same pixels, transparency included.
void TestDrawing::drawingOnLoadedPngTurnsItIntoBitmap()
{
    QTemporaryDir folder;
    const QString name = folder.filePath("a.png");
    const QImage pattern = testPattern({40, 40}, true);
    writeFile(name, encodedFixture("png", pattern));
    m_form->Image1->picture().setGraphic(m_form->PictureFiles1.open(name));
    ColorScript colors(*m_form, {lime});
    // Row 30 with a 3-pixel pen touches rows 29 to 31 only, leaving (0, 0) and (30, 5) free to
    // show that the pattern survived.
    mark({5, 30}, {30, 30});

    m_form->MenuItem5Click(nullptr);

    const Graphic *graphic = m_form->Image1->picture().graphic();
    QVERIFY(graphic->isBitmap());
    QVERIFY(!graphic->fileBytes);
    QCOMPARE(graphic->image.size(), QSize(40, 40));
    // Compared through QImage::pixel, which includes alpha; a TColor comparison would not notice
    // lost transparency.
    QCOMPARE(graphic->image.pixel(0, 0), pattern.pixel(0, 0)); // transparent
    QCOMPARE(graphic->image.pixel(30, 5), pattern.pixel(30, 5));
    QCOMPARE(pixelAt(graphic->image, 20, 30), lime);
}

void TestDrawing::thinPenAndFillRectEdges()
{
    PictureAndFiles picture;
    Canvas &canvas = picture.canvas();
    QCOMPARE(canvas.penWidth(), 1);
    QCOMPARE(canvas.penColor(), clBlack);
    QCOMPARE(canvas.brushColor(), clWhite);

    canvas.fillRect(10, 10, 20, 20); // white, right and bottom edges excluded
    canvas.setPenColor(red);
    canvas.moveTo(0, 5);
    canvas.lineTo(8, 5); // the one-pixel pen leaves out the end pixel
    const QImage &image = picture.graphic()->image;
    QCOMPARE(pixelAt(image, 10, 10), clWhite);
    QCOMPARE(pixelAt(image, 19, 19), clWhite);
    QCOMPARE(pixelAt(image, 20, 19), clBlack);
    QCOMPARE(pixelAt(image, 19, 20), clBlack);
    QCOMPARE(pixelAt(image, 0, 5), red);
    QCOMPARE(pixelAt(image, 7, 5), red);
    QCOMPARE(pixelAt(image, 8, 5), clBlack);
    QCOMPARE(pixelAt(image, 4, 4), clBlack);
    // The position moves to the end point although its pixel is left unpainted. A next lineTo
    // starts there and paints it, so joined segments have no gap.
    QCOMPARE(canvas.penPos(), QPoint(8, 5));
}

// Qt makes no 32-bit copy of a 1-bit picture 2^26 pixels wide (its rows would take
// more bits than an int counts), as it makes none when memory runs out: the stroke
// fails, and the picture keeps its pixels, file bytes and format, still unsaved-free,
// so that a save writes the file as it was.
void TestDrawing::strokeWithoutMemoryKeepsThePicture()
{
    // One row of 2^26 pixels takes only 8 MiB at 1 bit each, but 2^31 bits at 32, one more than
    // the largest int.
    QImage wide(QSize(1 << 26, 1), QImage::Format_Mono);
    QVERIFY(!wide.isNull());
    wide.fill(0);
    // Deliberately not PNG data: when the saved file equals this text, the save must have copied
    // the kept bytes instead of encoding the image.
    const QByteArray fileBytes("the file's own bytes");
    PictureAndFiles picture;
    picture.setGraphic(Graphic{findFormat("png"), wide, FileBytes(fileBytes)});
    QSignalSpy changes(&picture, &Picture::changed);

    try {
        picture.canvas().lineTo(10, 0);
        // Reached only if nothing was thrown; QFAIL then records the failure and returns from the
        // test.
        QFAIL("the stroke was drawn");
    } catch (const Failure &failure) {
        QCOMPARE(failure.message(), "Out of memory");
    }

    QCOMPARE(changes.count(), 0);
    const Graphic *graphic = picture.graphic();
    QCOMPARE(graphic->format, findFormat("png"));
    QCOMPARE(graphic->image.format(), QImage::Format_Mono);
    QCOMPARE(graphic->image.size(), wide.size());
    QVERIFY(graphic->fileBytes);
    QCOMPARE(graphic->fileBytes->bytes(), fileBytes);
    QVERIFY(!picture.hasUnsavedChanges());
    QTemporaryDir folder;
    const QString path = folder.filePath("again.png");
    picture.saveToFile(path);
    QCOMPARE(readFile(path), fileBytes);
}


void TestDrawing::firstStrokeConvertsWhereItIsTold_data()
{
    QTest::addColumn<bool>("stopped");
    QTest::newRow("converted") << false;
    QTest::newRow("stopped by the user") << true;
}

// A picture's first stroke converts its pixels in the work its runner is given (the
// window runs it off its thread), band by band: the pixels and metadata of one whole
// conversion, or, stopped, the picture as it was.
void TestDrawing::firstStrokeConvertsWhereItIsTold()
{
    QFETCH(bool, stopped);
    // At 4 bytes a pixel this is 12,000,000 bytes, nearly three times 4 MiB, so the conversion
    // crosses band borders.
    QImage indexed(1000, 3000, QImage::Format_Indexed8); // several bands of 4 MiB at 32 bits
    QList<QRgb> colours;
    // Alpha is i | 1, so it runs from 1 to 255 and no colour is fully transparent; varying it
    // shows whether the conversion carries alpha through.
    for (int i = 0; i < 256; ++i)
        colours << qRgba(i, 255 - i, i / 2, i | 1);
    indexed.setColorTable(colours);
    for (int y = 0; y < indexed.height(); ++y)
        for (int x = 0; x < indexed.width(); ++x)
            indexed.scanLine(y)[x] = uchar(x * 7 + y);
    indexed.setDotsPerMeterX(1234);
    indexed.setText(QStringLiteral("Title"), QStringLiteral("kept"));
    PictureAndFiles picture;
    picture.setGraphic(Graphic{findFormat("png"), indexed, std::nullopt});
    const StopFlag stop = stopped;
    std::thread::id convertedOn;
    // Runs the work on another thread and waits for it, which keeps the captured references valid.
    // get() also rethrows the work's exception on the calling thread; that is how Cancelled comes
    // out of canvas() in the stopped case.
    picture.setLongWorkRunner([&](const Picture::LongWork &work) {
        std::async(std::launch::async, [&] {
            convertedOn = std::this_thread::get_id();
            work(stop);
        }).get();
    });

    if (stopped) {
        QVERIFY_THROWS_EXCEPTION(Cancelled, picture.canvas());
        QCOMPARE(picture.graphic()->format, findFormat("png"));
        QCOMPARE(picture.graphic()->image, indexed);
        return;
    }
    // Asking for the canvas is enough to convert the picture; no stroke is needed.
    picture.canvas();
    QVERIFY(convertedOn != std::this_thread::get_id());
    const QImage &converted = picture.graphic()->image;
    QVERIFY(picture.graphic()->isBitmap());
    QCOMPARE(converted, indexed.convertToFormat(QImage::Format_ARGB32));
    // Image equality covers the pixels but not the metadata, so resolution and text are checked
    // separately.
    QCOMPARE(converted.dotsPerMeterX(), 1234);
    QCOMPARE(converted.text(QStringLiteral("Title")), QStringLiteral("kept"));
}

QTEST_MAIN(TestDrawing)
#include "tst_drawing.moc"
