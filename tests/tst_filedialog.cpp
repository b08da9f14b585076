#include "support/filesystem.h"
#include "widgets/filedialog.h"

#include <QApplication>
#include <QCompleter>
#include <QAbstractItemView>
#include <QFileDialog>
#include <QTreeView>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

struct Seen
{
    QString title;
    QStringList filters;
    QString folder;
    QStringList selected;
    bool listingArrived = false;
    bool listsNameWithoutDot = false;
    QFileDialog::AcceptMode acceptMode = QFileDialog::AcceptOpen;
    QFileDialog::FileMode fileMode = QFileDialog::ExistingFile;
    bool confirmsOverwrite = true;
};

// Records the real dialog once it is up, then chooses `choice` or dismisses it (having
// typed `choice` first, when there is one and `dismiss` is set). What
// it lists and the name typed into it are reachable only through the widgets Qt names
// inside its own dialog ("treeView", "fileNameEdit"): this is the one test that must
// see the real dialog's listing.
void whenFileDialogShows(QObject *context, Seen &seen, const QString &listed, std::optional<QString> choice,
                         bool dismiss = false)
{
    QTimer::singleShot(0, context, [&seen, listed, choice, dismiss] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            qFatal("no file dialog");
        seen.title = dialog->windowTitle();
        seen.filters = dialog->nameFilters();
        seen.folder = dialog->directory().absolutePath();
        seen.selected = dialog->selectedFiles();
        seen.acceptMode = dialog->acceptMode();
        seen.fileMode = dialog->fileMode();
        seen.confirmsOverwrite = !dialog->testOption(QFileDialog::DontConfirmOverwrite);
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView")); // the detail view
        auto shown = [view] {
            QStringList names;
            for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row)
                names << view->model()->index(row, 0, view->rootIndex()).data().toString();
            return names;
        };
        seen.listingArrived = QTest::qWaitFor([&] { return shown().contains(QStringLiteral("dotted.name")); });
        seen.listsNameWithoutDot = shown().contains(QFileInfo(listed).fileName());
        if (choice)
            dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(*choice); // typed
        if (choice && !dismiss)
            static_cast<QDialog *>(dialog)->accept();
        else
            dialog->reject();
    });
}

} // namespace

class TestFileDialog : public QObject
{
    Q_OBJECT

private slots:
    void dialogsRememberTheirOwnLastFile();
    void completionListGoesWithTheDialog();
};

void TestFileDialog::dialogsRememberTheirOwnLastFile()
{
    QTemporaryDir folder;
    const QString listed = folder.filePath("README");
    writeFile(listed, "no dot in this name");
    writeFile(folder.filePath("dotted.name"), "");
    const QString chosen = folder.filePath("new picture.png"); // need not exist
    const QString testFolder = QDir::currentPath();
    QDir::setCurrent(folder.path()); // where a first showing starts
    const auto restore = qScopeGuard([&] { QDir::setCurrent(testFolder); });
    QWidget parent;
    FileDialog open(&parent, FileDialog::Mode::Open), save(&parent, FileDialog::Mode::Save);

    Seen first;
    whenFileDialogShows(this, first, listed, chosen);
    QVERIFY(open.execute());
    QCOMPARE(open.fileName(), chosen);
    QCOMPARE(first.title, QStringLiteral("Open existing file"));
    QCOMPARE(first.filters, QStringList{"All File Types(*.*)"});
    QVERIFY(first.listingArrived);
    QVERIFY(first.listsNameWithoutDot);
    QCOMPARE(first.fileMode, QFileDialog::AnyFile);
    QCOMPARE(first.acceptMode, QFileDialog::AcceptOpen);

    Seen second;
    whenFileDialogShows(this, second, listed, std::nullopt);
    QVERIFY(!open.execute());
    QCOMPARE(second.folder, folder.path());
    QCOMPARE(second.selected, QStringList{chosen});
    QCOMPARE(open.fileName(), chosen); // dismissed: nothing changes

    // A name typed into a dismissed showing is not offered the next time.
    Seen typedThenDismissed, afterwards;
    whenFileDialogShows(this, typedThenDismissed, listed, folder.filePath("not this.png"), true);
    QVERIFY(!open.execute());
    whenFileDialogShows(this, afterwards, listed, std::nullopt);
    QVERIFY(!open.execute());
    QCOMPARE(afterwards.selected, QStringList{chosen});
    QCOMPARE(open.fileName(), chosen);

    Seen saving;
    whenFileDialogShows(this, saving, listed, std::nullopt);
    QVERIFY(!save.execute());
    QCOMPARE(saving.title, QStringLiteral("Save file as"));
    QCOMPARE(saving.acceptMode, QFileDialog::AcceptSave);
    QVERIFY(!saving.confirmsOverwrite);
    QVERIFY(!saving.selected.contains(chosen)); // the open dialog's memory is its own
    QCOMPARE(save.fileName(), QString());

    QCOMPARE(QDir::currentPath(), folder.path());
}

// A name typed and taken with Return while the dialog's list of completions is up, as
// a quick user does: the list goes with the dialog, which is kept hidden for next time.
void TestFileDialog::completionListGoesWithTheDialog()
{
    QTemporaryDir folder;
    writeFile(folder.filePath("camera.png"), "");
    writeFile(folder.filePath("camera.jpg"), "");
    QWidget parent;
    FileDialog open(&parent, FileDialog::Mode::Open);
    bool listed = false, listShown = false;
    QTimer::singleShot(0, this, [&] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            qFatal("no file dialog");
        QWindow *window = dialog->windowHandle();
        const auto type = [](QWindow *into, const QString &text) {
            for (const QChar c : text)
                QTest::keyClick(into, c.toLatin1());
        };
        dialog->setDirectory(folder.path()); // a first showing may start elsewhere
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("treeView"));
        listed = QTest::qWaitFor([view] { return view->model()->rowCount(view->rootIndex()) == 2; });
        type(window, QStringLiteral("cam"));
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QCompleter *completer = edit->completer();
        listShown = QTest::qWaitFor([&] { return completer->popup()->isVisible(); });
        type(QGuiApplication::focusWindow(), QStringLiteral("era.png"));
        for (int i = 0; i < 5 && dialog->isVisible(); ++i)
            QTest::keyClick(QGuiApplication::focusWindow(), Qt::Key_Return);
    });
    QVERIFY(open.execute());
    QVERIFY(listed);
    QVERIFY(listShown);
    QCOMPARE(open.fileName(), folder.filePath("camera.png"));
    for (QWidget *widget : QApplication::topLevelWidgets())
        QVERIFY2(!widget->isVisible() || widget->windowType() != Qt::Popup, "a completion list is left on screen");
}

QTEST_MAIN(TestFileDialog)
#include "tst_filedialog.moc"
