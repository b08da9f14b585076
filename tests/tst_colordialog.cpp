/*
 * Checks how a list of "ColorX=hex" strings becomes sixteen custom colour slots, and how those
 * slots reach a real QColorDialog. The parsing half is table-driven: each row pairs entries with
 * the slots expected from them. The dialog half opens the same form's dialog twice, so that the
 * second opening shows what carried over from the first. Since execute() blocks while the dialog
 * is up, the steps to perform on it are queued beforehand.
 */
#include "support/fixtures.h"

#include <QColorDialog>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(CustomColorSlots)

class TestColorDialog : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void realDialogShowsFixedCustomColours();
};

void TestColorDialog::parse_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<CustomColorSlots>("expected");

    CustomColorSlots fromLayout;
    const TColor values[16] = {0x000000, 0x000080, 0x008000, 0x008080, 0x800000, 0x800080, 0x808000, 0x808080,
                               0xC0C0C0, 0x0000FF, 0x00FF00, 0x00FFFF, 0xFF0000, 0xFF00FF, 0xFFFF00, 0xFFFFFF};
    for (int i = 0; i < 16; ++i)
        fromLayout[i] = values[i];
    TForm1 form; // the list as the layout stores it
    QTest::newRow("layout's list; Q to T ignored")
        << form.property("ColorDialog1.CustomColors").toStringList() << fromLayout;

    CustomColorSlots some;
    some[0] = 0xABCDEF;
    // Fewer than six digits are accepted: "ColorC=12" gives 0x12 in slot 2, as C is the third
    // letter. Slots without a valid entry must stay as default-constructed.
    some[2] = 0x12;
    some[15] = 0x0000FF;
    QTest::newRow("malformed entries ignored")
        << QStringList{"ColorA=ABCDEF", "ColorC=12", "ColorP=0000ff", "ColorB=12G456", "ColorD=", "ColorE 123456",
                       "Colour=123456", "ColorFF=123456", "colorG=123456", "Colora=123456", "ColorH= 123456",
                       "ColorI=0x1234", "Color@=123456", "ColorQ=123456", "=ColorJ", "ColorK=-12345"}
        << some;
    CustomColorSlots later;
    later[1] = 0x654321;
    QTest::newRow("later entry wins") << QStringList{"ColorB=123456", "ColorB=654321"} << later;
}

void TestColorDialog::parse()
{
    QFETCH(QStringList, entries);
    QFETCH(CustomColorSlots, expected);
    QCOMPARE(parseCustomColors(entries), expected);
}

namespace {

// Acts on the real colour dialog once it is up.
void whenColorDialogShows(QObject *context, std::function<void(QColorDialog *)> act)
{
    // The zero timer fires only once an event loop runs, here the dialog's own, so this must be
    // called before execute().
    QTimer::singleShot(0, context, [act] {
        auto *dialog = qobject_cast<QColorDialog *>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        act(dialog);
    });
}

} // namespace

// Qt numbers its cells down the columns; the slots read A to H across the top row.
// Colours a user added are gone next time, and the dialog opens on the last colour.
void TestColorDialog::realDialogShowsFixedCustomColours()
{
    TForm1 form;
    whenColorDialogShows(this, [](QColorDialog *dialog) {
        // TColor keeps red in its lowest byte, so red 0x56, green 0x34, blue 0x12 reads back as
        // 0x123456.
        dialog->setCurrentColor(QColor(0x56, 0x34, 0x12));
        dialog->accept();
    });
    QVERIFY(form.ColorDialog1.execute());
    QCOMPARE(form.ColorDialog1.color(), TColor(0x123456));
    // Cell 4 is the top of the third column, slot 2; the next opening must show 0x008000 there
    // again.
    QColorDialog::setCustomColor(4, Qt::darkYellow); // added by the user

    QList<TColor> cells;
    QColor opened;
    // Starts true so that the check below fails if the callback never runs.
    bool native = true;
    whenColorDialogShows(this, [&](QColorDialog *dialog) {
        for (int cell = 0; cell < QColorDialog::customCount(); ++cell)
            cells << fromQColor(QColorDialog::customColor(cell));
        // Read before red is set below, which would replace it.
        opened = dialog->currentColor();
        native = !dialog->testOption(QColorDialog::DontUseNativeDialog);
        dialog->setCurrentColor(Qt::red); // then dismissed
        dialog->reject();
    });
    QVERIFY(!form.ColorDialog1.execute());

    QCOMPARE(cells, QList<TColor>({0x000000, 0xC0C0C0, 0x000080, 0x0000FF, 0x008000, 0x00FF00, 0x008080, 0x00FFFF,
                                   0x800000, 0xFF0000, 0x800080, 0xFF00FF, 0x808000, 0xFFFF00, 0x808080, 0xFFFFFF}));
    QCOMPARE(opened, QColor(0x56, 0x34, 0x12));
    QVERIFY(!native);
    QCOMPARE(form.ColorDialog1.color(), TColor(0x123456));
}

QTEST_MAIN(TestColorDialog)
#include "tst_colordialog.moc"
