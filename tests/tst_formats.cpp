/*
 * Checks how a file name is split into its extension and how that extension is looked up as a
 * picture format, one table row per name, with the lookup fed by the split's own result.
 */
#include "formats/formats.h"

#include <QTest>

class TestFormats : public QObject
{
    Q_OBJECT

private slots:
    void extensionAndFormat_data();
    void extensionAndFormat();
};

void TestFormats::extensionAndFormat_data()
{
    // QFETCH finds these columns by name and type, so both must match the ones fetched in the
    // test.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("description"); // empty: no format

    QTest::newRow("folder with a dot") << "C:\\my.folder\\picture" << "" << "";
    // The extension keeps its case, and the lookup ignores it: "PNG" still finds the format.
    QTest::newRow("upper case") << "photo.PNG" << "PNG" << "Portable Network Graphic";
    QTest::newRow("jpe") << "a.jpe" << "jpe" << "Joint Picture Expert Group";
    QTest::newRow("JFIF") << "a.JFIF" << "JFIF" << "Joint Picture Expert Group";
    QTest::newRow("part of an entry") << "a.jp" << "jp" << "";
    QTest::newRow("ends in a dot") << "name." << "" << "";
    QTest::newRow("only an extension") << ".png" << "png" << "Portable Network Graphic";
    QTest::newRow("unix folder with a dot") << "dir.d/file" << "" << "";
    QTest::newRow("several dots") << "/tmp/a.b.tiff" << "tiff" << "Tagged Image File Format";
    QTest::newRow("drive colon") << "c:name.ico" << "ico" << "Icon";
    // A colon after the last dot ends the search as a slash does, so "b:c" is no extension.
    QTest::newRow("dot before colon") << "a.b:c" << "" << "";
    QTest::newRow("pgm is anymap") << "x.pgm" << "pgm" << "Portable PixMap";
    QTest::newRow("cursor") << "x.Cur" << "Cur" << "Cursor";
    QTest::newRow("icns") << "x.icns" << "icns" << "Mac OS X Icon";
    // Only one whole extension matches, neither a part such as "jp" nor several joined by a
    // semicolon.
    QTest::newRow("list is not an entry") << "x.pbm;pgm" << "pbm;pgm" << "";
    QTest::newRow("no name") << "" << "" << "";
}

void TestFormats::extensionAndFormat()
{
    QFETCH(QString, name);
    QFETCH(QString, extension);
    QFETCH(QString, description);

    QCOMPARE(fileExtension(name), extension);
    const PictureFormat *format = findFormat(fileExtension(name));
    // A null format becomes a null QString, which compares equal to the empty description in the
    // table.
    QCOMPARE(format ? QString::fromLatin1(format->description) : QString(), description);
}

QTEST_APPLESS_MAIN(TestFormats)
#include "tst_formats.moc"
