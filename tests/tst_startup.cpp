/*
 * Starts the editor as a child process in a prepared environment and compares everything it prints
 * and how it ends. Each data row gives a display, a platform plugin and the expected line; an
 * empty display or platform leaves its variable unset. The test process itself needs no display,
 * so it can run where the editor cannot come up.
 */
#include <QProcess>
#include <QTest>

// The editor itself, started where it cannot come up: one line on standard error
// that names the cause, and exit code 1.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void failureNamesTheCause_data();
    void failureNamesTheCause();
};

void TestStartup::failureNamesTheCause_data()
{
    QTest::addColumn<QString>("display");
    QTest::addColumn<QString>("platform"); // empty: Qt's default
    QTest::addColumn<QString>("line");

    QTest::newRow("no display") << "" << ""
                                << "project1: cannot start: no display configured (DISPLAY is not set)";
    QTest::newRow("display unreachable")
        << ":64999" << ""
        << "project1: cannot start: display :64999 unreachable (could not connect to display :64999)";
    QTest::newRow("plugin missing")
        << ":0" << "nonexistent"
        << "project1: cannot start: platform plugin \"nonexistent\" missing "
           "(Could not find the Qt platform plugin \"nonexistent\" in \"\")";
    // Options follow the plugin's name after a colon. The expected line names just linuxfb, and
    // the framebuffer path comes back in the bracketed reason.
    QTest::newRow("plugin failing")
        << ":0" << "linuxfb:fb=/nonexistent/fb0"
        << "project1: cannot start: platform plugin \"linuxfb\" failed "
           "(Failed to open framebuffer /nonexistent/fb0 (No such file or directory))";
}

void TestStartup::failureNamesTheCause()
{
    QFETCH(QString, display);
    QFETCH(QString, platform);
    QFETCH(QString, line);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Qt would otherwise pick its platform from the desktop session.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM"})
        environment.remove(name);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    if (!platform.isEmpty())
        environment.insert("QT_QPA_PLATFORM", platform);

    QProcess editor;
    editor.setProcessEnvironment(environment);
    editor.start(PROJECT1, {});
    // Also false when the program could not be started; a run that hangs fails here after 30
    // seconds.
    QVERIFY(editor.waitForFinished(30000));
    QCOMPARE(editor.exitStatus(), QProcess::NormalExit);
    // The whole stream is compared, so a single extra warning from Qt fails the row.
    QCOMPARE(QString::fromLocal8Bit(editor.readAllStandardError()), line + '\n');
    QCOMPARE(editor.readAllStandardOutput(), QByteArray());
    QCOMPARE(editor.exitCode(), 1);
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
