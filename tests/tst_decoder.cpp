#include "support/filesystem.h"
#include "support/fixtures.h"
#include "picture/failure.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/wait.h>

// The confined helper that decodes every file the editor opens: what the editor makes
// of it crashing, hanging, running out of memory or breaking its confinement.
namespace {

DecoderClient::Settings withFault(const QString &fault)
{
    DecoderClient::Settings settings;
    settings.program = QStringLiteral(DECODER_WITH_FAULTS);
    settings.extraArguments = {QStringLiteral("--fault=") + fault};
    settings.baseBudget = std::chrono::milliseconds(300);
    return settings;
}

bool helperRunning()
{
    return waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
}

// Field n (from 1) of a process's /proc stat line after its name: 1 is the state, 2
// the parent. The name may hold spaces, so fields count from its end.
QString statField(const QString &pid, int n)
{
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(status.readAll()).section(QLatin1Char(')'), -1).section(QLatin1Char(' '), n, n);
}

// The processes this one has started and not yet reaped.
QList<pid_t> childProcesses()
{
    QList<pid_t> found;
    const QString self = QString::number(getpid());
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs))
        if (statField(entry, 2) == self)
            found << entry.toInt();
    return found;
}

bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#else
    return false;
#endif
}

} // namespace

class TestDecoder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void faults_data();
    void faults();
    void helperStartsWithTheOpenDialog_data();
    void helperStartsWithTheOpenDialog();
    void helperKilledWhileWaitingIsReplaced();
    void decodesKeptBytes();
    void forbiddenCallKillsTheHelper();
    void waitingKeepsTheCallerGoing();
    void stoppingWhileWaitingEndsTheHelper();
    void sixteenBitSamplesCountAtTheirDepth_data();
    void sixteenBitSamplesCountAtTheirDepth();
    void missingHelper();

private:
    QString writePng(const QString &name, const QImage &image);
    QString loadOver(Picture &picture, const QString &path);

    QTemporaryDir m_folder;
};

void TestDecoder::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

QString TestDecoder::writePng(const QString &name, const QImage &image)
{
    const QString path = m_folder.filePath(name);
    writeFile(path, encodedFixture("png", image));
    return path;
}

// Loads path into a picture that holds a drawing; the failure's message, or empty.
// A failure must leave the drawing as it was, and no helper may outlive the load.
QString TestDecoder::loadOver(Picture &picture, const QString &path)
{
    picture.canvas().fillRect(0, 0, 10, 10);
    const QImage before = picture.graphic()->image;
    QString message;
    try {
        picture.loadFromFile(path);
    } catch (const Failure &failure) {
        message = failure.message();
        if (picture.graphic()->image != before || !picture.graphic()->isBitmap())
            message += " (picture changed)";
    }
    if (helperRunning())
        message += " (helper left running)";
    return message;
}

// Each fault with a helper started for the load, and with one started ahead that
// waited for its order, as the open command's is.
void TestDecoder::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("startedAhead");

    for (const bool ahead : {false, true}) {
        const char *when = ahead ? "started ahead" : "started for the load";
        QTest::addRow("confinement complete, %s", when) << "audit" << "" << ahead;
        QTest::addRow("crash, %s", when) << "crash" << "Wrong image format" << ahead;
        QTest::addRow("forbidden system call, %s", when) << "syscall" << "Wrong image format" << ahead;
        QTest::addRow("past its time, %s", when) << "hang" << "Image took too long to load (stopped after 0.3 s)" << ahead;
        if (!sanitized()) // the address-space limit and AddressSanitizer's shadow memory do not mix
            QTest::addRow("past its memory, %s", when) << "allocate" << "Image is too large to load (16 x 16 pixels)" << ahead;
    }
}

void TestDecoder::faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(bool, startedAhead);
    Picture picture;
    picture.setDecoder(DecoderClient(withFault(fault)));
    if (startedAhead) {
        picture.prepareLoad();
        QTest::qWait(300); // long enough to load its plugins and wait
    }
    QCOMPARE(loadOver(picture, writePng("a.png", testPattern({16, 16}))), message);
    if (message.isEmpty())
        QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
}

// The open command starts the helper while the user chooses; a dismissed dialog
// stops it, a chosen file is decoded by it.
void TestDecoder::helperStartsWithTheOpenDialog_data()
{
    QTest::addColumn<bool>("chosen");
    QTest::newRow("dismissed") << false;
    QTest::newRow("file chosen") << true;
}

void TestDecoder::helperStartsWithTheOpenDialog()
{
    QFETCH(bool, chosen);
    const QString path = writePng("chosen.png", testPattern({16, 16}));
    TForm1 form;
    bool runningWhileChoosing = false;
    form.OpenDialog1.setChooser([&](QWidget *, FileDialog::Mode, const QString &) -> std::optional<QString> {
        runningWhileChoosing = helperRunning();
        return chosen ? std::optional(path) : std::nullopt;
    });
    form.MenuItem3->trigger();
    QVERIFY(runningWhileChoosing);
    QVERIFY(!helperRunning());
    const Graphic *opened = form.Image1->picture().graphic();
    QCOMPARE(opened ? opened->image.size() : QSize(), chosen ? QSize(16, 16) : QSize());
}

void TestDecoder::helperKilledWhileWaitingIsReplaced()
{
    Picture picture;
    picture.prepareLoad();
    const QList<pid_t> waiting = childProcesses();
    QCOMPARE(waiting.size(), 1);
    kill(waiting.first(), SIGKILL);
    QTRY_COMPARE(statField(QString::number(waiting.first()), 1), QStringLiteral("Z")); // dead, not yet reaped
    QCOMPARE(loadOver(picture, writePng("b.png", testPattern({16, 16}))), QString());
    QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
}

// Bytes already in memory, written there before, decode from their start.
void TestDecoder::decodesKeptBytes()
{
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = DecoderClient().decode(*findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), testPattern().convertToFormat(QImage::Format_RGB32));
}

void TestDecoder::forbiddenCallKillsTheHelper()
{
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = DecoderClient(withFault("syscall")).decode(*findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Crashed);
    QCOMPARE(outcome.signal, SIGSYS);
}

void TestDecoder::waitingKeepsTheCallerGoing()
{
    int calls = 0;
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = DecoderClient(withFault("hang")).decode(*findFormat("png"), bytes, [&] { ++calls; });
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::TimedOut);
    QVERIFY2(calls >= 5, qPrintable(QString::number(calls)));
}

void TestDecoder::stoppingWhileWaitingEndsTheHelper()
{
    struct Stop {};
    const FileBytes bytes(encodedFixture("png"));
    QVERIFY_THROWS_EXCEPTION(Stop, DecoderClient(withFault("hang")).decode(*findFormat("png"), bytes, [] { throw Stop(); }));
    QVERIFY(!helperRunning());
}

// Qt decodes 16-bit samples to 64-bit pixels: the limit counts those.
void TestDecoder::sixteenBitSamplesCountAtTheirDepth_data()
{
    QTest::addColumn<QImage::Format>("layout");
    QTest::addColumn<QString>("message");
    QTest::newRow("8-bit samples fit") << QImage::Format_RGBA8888 << "";
    QTest::newRow("16-bit samples do not") << QImage::Format_RGBA64 << "Image is too large to load (100 x 100 pixels)";
}

void TestDecoder::sixteenBitSamplesCountAtTheirDepth()
{
    QFETCH(QImage::Format, layout);
    QFETCH(QString, message);
    DecoderClient::Settings settings;
    settings.pixelLimit = 100 * 100 * 6; // between 32 and 64 bits a pixel
    Picture picture;
    picture.setDecoder(DecoderClient(settings));
    QImage image = testPattern({100, 100}).convertToFormat(layout);
    QCOMPARE(loadOver(picture, writePng("deep.png", image)), message);
}

void TestDecoder::missingHelper()
{
    DecoderClient::Settings settings;
    settings.program = m_folder.filePath("no-such-decoder");
    Picture picture;
    picture.setDecoder(DecoderClient(settings));
    QCOMPARE(loadOver(picture, writePng("a.png", testPattern())),
             "Unable to start the picture decoder \"" + settings.program + "\"");
}

QTEST_MAIN(TestDecoder)
#include "tst_decoder.moc"
