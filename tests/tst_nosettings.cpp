/*
 * Starts a separate probe program whose config folder, home folder and working folder all lie in
 * one temporary tree, then checks what it printed and that the tree is unchanged. The tree is
 * prepared and its state taken before the probe starts, and taken again once it has ended. The
 * planted settings file names another folder as last visited, so a dialog that used it would print
 * that folder.
 */
#include "support/filesystem.h"

#include <QDirIterator>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every file under folder with its contents.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    // Keyed by path, so added, removed and changed files all make two snapshots unequal; the
    // marker for folders also shows a new empty one.
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[path] = QFileInfo(path).isDir() ? QByteArray("(folder)") : readFile(path);
    }
    return files;
}

} // namespace

// Qt's dialogs share one settings file among all Qt programs of a user; the editor
// neither reads it nor writes it, nor any other file of its own.
class TestNoSettings : public QObject
{
    Q_OBJECT

private slots:
    void dialogsLeaveSharedSettingsAlone();
};

void TestNoSettings::dialogsLeaveSharedSettingsAlone()
{
    QTemporaryDir root;
    const QString config = root.filePath("config"), home = root.filePath("home"), work = root.filePath("work");
    const QString visited = root.filePath("visited");
    for (const QString &folder : {config, home, work, visited})
        QDir().mkpath(folder);
    writeFile(config + "/QtProject.conf",
              "[FileDialog]\nlastVisited=file://" + visited.toUtf8() +
                  "\n\n[Qt]\ncustomColors\\0=4294901760\ncustomColors\\1=4278255360\n");
    const auto before = snapshot(root.path());

    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_CONFIG_HOME", config);
    environment.insert("HOME", home);
    probe.setProcessEnvironment(environment);
    probe.setWorkingDirectory(work);
    probe.start(PROBE_APP, {"dialogs"});
    QVERIFY(probe.waitForFinished(30000));
    QCOMPARE(probe.exitCode(), 0);

    // Both file dialogs open in the working folder, not in the planted one.
    QCOMPARE(QString::fromUtf8(probe.readAllStandardOutput()),
             "QColorDialog\nfile dialog in " + work + "\nfile dialog in " + work + "\n");
    QCOMPARE(snapshot(root.path()), before);
}

QTEST_MAIN(TestNoSettings)
#include "tst_nosettings.moc"
