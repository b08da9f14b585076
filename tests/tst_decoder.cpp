#include "support/decodeimage.h"
#include "support/filebuilders.h"
#include "support/filesystem.h"
#include "support/fixtures.h"
#include "support/procstatus.h"
#include "work/failure.h"
#include "work/loadstages.h"
#include "helperclient/budget.h"
#include "helperclient/conversation.h"
#include "helperclient/helperprocess.h"
#include "helperclient/vouchedcopy.h"
#include "protocol/procstat.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>
#include <QThread>
#include <csignal>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

Q_DECLARE_METATYPE(PixelLayout)

// The confined helper that decodes every file the editor opens: what the editor makes
// of it crashing, hanging, running out of memory or breaking its confinement.
namespace {

// Whether this machine lets a process like the helper have namespaces of its own,
// with a root of its own in them.
bool namespacesAllowed()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                      && mount("none", "/tmp", "tmpfs", MS_RDONLY, "size=4k") == 0 && chroot("/tmp") == 0
                  ? 0 : 1);
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A budget no machine runs out of, however slow or busy: a decode that must finish is
// never stopped by it.
constexpr std::chrono::minutes endlessBudget{30};

bool anyOf(const QString &faults, std::initializer_list<QLatin1String> names)
{
    const QStringList named = faults.split(QLatin1Char(','));
    return std::any_of(names.begin(), names.end(), [&](QLatin1String name) { return named.contains(name); });
}

// Faults named with commas between them combine. Only a helper that never ends gets a
// short budget, which it surely passes.
DecoderClient::Settings withFault(const QString &fault)
{
    DecoderClient::Settings settings;
    settings.program = QStringLiteral(DECODER_WITH_FAULTS);
    for (const QString &one : fault.split(QLatin1Char(',')))
        settings.extraArguments << QStringLiteral("--fault=") + one;
    if (namespacesAllowed())
        settings.extraArguments << QStringLiteral("--empty-root");
    settings.baseBudget = endlessBudget;
    // A helper that spins is stopped by its CPU time, however busy the machine: its real
    // time, which a busy machine stretches, gets room enough never to come first.
    if (anyOf(fault, {QLatin1String("hang"), QLatin1String("spin")})) {
        settings.baseBudget = std::chrono::milliseconds(300);
        settings.wallCeilingFactor = 20;
    }
    // One that sleeps is stopped by its real time; its CPU time gets as long, so that
    // should a slow machine's start come first, the message is the same.
    if (anyOf(fault, {QLatin1String("declare-huge")})) {
        settings.baseBudget = std::chrono::milliseconds(1200);
        settings.wallCeilingFactor = 1;
    }
    return settings;
}

QByteArray processName(const QString &pid)
{
    QFile name(QStringLiteral("/proc/%1/comm").arg(pid));
    return name.open(QIODevice::ReadOnly) ? name.readAll().trimmed() : QByteArray();
}

bool helperRunning()
{
    return !childProcesses().isEmpty();
}

// How long a wait for something that must come may take before the test gives up: ample
// on a slow or busy machine, and a wait that succeeds returns at once.
constexpr int patienceMs = 60000;

// Helpers are killed when done with, and reaped off the caller's thread: gone soon after.
bool helpersGone()
{
    return QTest::qWaitFor([] { return !helperRunning(); }, patienceMs);
}

// What this process holds past baselineKiB, and its helpers all they hold, in KiB.
qint64 editorAndHelperKiB(qint64 baselineKiB)
{
    qint64 total = statusKiB("VmRSS") - baselineKiB;
    for (const pid_t helper : childProcesses())
        total += statusKiB("VmRSS", QString::number(helper));
    return total;
}

// The picture as an 8-bit RGB PNG, its zlib stream's check value (Adler-32) in an IDAT
// of its own, there replaced by lastIdat(the check value) where given.
QByteArray rgbPng(const QImage &picture, const std::function<QByteArray(QByteArray)> &lastIdat = {})
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    QByteArray rows;
    for (int y = 0; y < rgb.height(); ++y)
        rows += '\0' + QByteArray(reinterpret_cast<const char *>(rgb.constScanLine(y)), rgb.width() * 3);
    uLongf size = compressBound(uLong(rows.size()));
    QByteArray stream(qsizetype(size), '\0');
    compress2(reinterpret_cast<Bytef *>(stream.data()), &size, reinterpret_cast<const Bytef *>(rows.constData()),
              uLong(rows.size()), 1);
    stream.truncate(qsizetype(size));
    QByteArray header(13, '\0');
    qToBigEndian<quint32>(quint32(rgb.width()), header.data());
    qToBigEndian<quint32>(quint32(rgb.height()), header.data() + 4);
    header[8] = 8; // bits a sample
    header[9] = 2; // RGB
    const QByteArray check = stream.right(4);
    return QByteArray("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) + pngChunk("IDAT", stream.chopped(4))
           + pngChunk("IDAT", lastIdat ? lastIdat(check) : check) + pngChunk("IEND", {});
}

std::chrono::milliseconds childrenCpuTime()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + std::chrono::milliseconds((usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000);
}

// Stand-ins for the editor's waitid.
std::atomic<int> blockingWaitsOnMainThread{0};

// Counts the waits that could hold up the window's thread.
int countingWaits(idtype_t type, id_t id, siginfo_t *info, int options)
{
    if (!(options & WNOHANG) && QThread::currentThread() == QCoreApplication::instance()->thread())
        ++blockingWaitsOnMainThread;
    return waitid(type, id, info, options);
}

// Linux 5.3: pidfd_open, but no waitid on a pidfd.
int refusingPidfds(idtype_t type, id_t id, siginfo_t *info, int options)
{
    if (type == idtype_t(3)) { // P_PIDFD
        errno = EINVAL;
        return -1;
    }
    return waitid(type, id, info, options);
}

// Another waiter in the editor (a library's waitpid(-1)) that takes each helper's end
// just before the editor looks.
int foreignReaperFirst(idtype_t type, id_t id, siginfo_t *info, int options)
{
    siginfo_t taken{};
    const int done = waitid(type, id, &taken, options);
    if (done == 0 && taken.si_pid != 0) {
        errno = ECHILD;
        return -1;
    }
    *info = taken;
    return done;
}

// Puts a stand-in in place until the end of the scope.
auto standIn(HelperWaiter waiter)
{
    helperWaiter = waiter;
    return qScopeGuard([] { helperWaiter = &::waitid; });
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
    void cleanup();
    void budget_data();
    void budget();
    void rowsToldEarnTime_data();
    void rowsToldEarnTime();
    void fileTakenEarnsTime_data();
    void fileTakenEarnsTime();
    void qtsReaderTellsTheFileTaken();
    void conversation_data();
    void conversation();
    void resultVouchesForTheCopyAhead_data();
    void resultVouchesForTheCopyAhead();
    void faults_data();
    void faults();
    void hostileHelper_data();
    void hostileHelper();
    void paletteResults_data();
    void paletteResults();
    void helperDiesWithTheEditor();
    void refusedLayoutTakesNoMemory();
    void helperEndSeenWithChildSignalIgnored();
    void threadBoundFromProcStat_data();
    void threadBoundFromProcStat();
    void endingRefusedOrTaken_data();
    void endingRefusedOrTaken();
    void helperEndNotWaitedFor_data();
    void helperEndNotWaitedFor();
    void budgetFollowsTheEditorsReading_data();
    void budgetFollowsTheEditorsReading();
    void fileRewrittenWhileOpened();
    void helperStartsWithTheOpenDialog_data();
    void helperStartsWithTheOpenDialog();
    void helperKilledWhileWaitingIsReplaced();
    void decodesKeptBytes();
    void rowsCopiedWhileDecoding_data();
    void rowsCopiedWhileDecoding();
    void helperGivesBackCopiedPixels();
    void giveUpAfterEveryRowTakesNoMoreMemory_data();
    void giveUpAfterEveryRowTakesNoMoreMemory();
    void closedControlSocketIsNotWatched();
    void forbiddenCallKillsTheHelper();
    void failedNewIsARefusal();
    void waitingKeepsTheCallerGoing();
    void stoppingWhileWaitingEndsTheHelper();
    void sixteenBitSamplesCountAtTheirDepth_data();
    void sixteenBitSamplesCountAtTheirDepth();
    void missingHelper();

private:
    QString writePng(const QString &name, const QImage &image);
    QString loadOver(PictureAndFiles &picture, const QString &path);

    QTemporaryDir m_folder;
};

void TestDecoder::initTestCase()
{
    QVERIFY(m_folder.isValid());
}

// No test leaves a helper behind, running or unreaped.
void TestDecoder::cleanup()
{
    QVERIFY(helpersGone());
}

QString TestDecoder::writePng(const QString &name, const QImage &image)
{
    const QString path = m_folder.filePath(name);
    writeFile(path, encodedFixture("png", image));
    return path;
}

// Loads path into a picture that holds a drawing; the failure's message, or empty.
// A failure must leave the drawing as it was, and no helper may outlive the load.
QString TestDecoder::loadOver(PictureAndFiles &picture, const QString &path)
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
    if (!helpersGone())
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

    const QString unconfined = "Unable to open the picture safely: this system refused to confine the picture decoder";
    for (const bool ahead : {false, true}) {
        const char *when = ahead ? "started ahead" : "started for the load";
        QTest::addRow("confinement complete, %s", when) << "audit" << "" << ahead;
        QTest::addRow("crash, %s", when) << "crash" << "Wrong image format" << ahead;
        QTest::addRow("forbidden system call, %s", when) << "syscall" << "Wrong image format" << ahead;
        QTest::addRow("past its time, %s", when) << "hang" << "Image took too long to load (stopped after 0.3 s)" << ahead;
        if (!sanitized()) // the address-space limit and AddressSanitizer's shadow memory do not mix
            QTest::addRow("past its memory, %s", when) << "allocate" << "Image is too large to load (16 x 16 pixels)" << ahead;
        QTest::addRow("filter refused, %s", when) << "unconfined" << unconfined << ahead;
        // Each step of the confinement fails closed; only the system's refusal of
        // namespaces leaves the filter alone, as allowed.
        QTest::addRow("close_range missing, %s", when) << "audit,closerangefails" << "" << ahead;
        QTest::addRow("namespaces refused by the system, %s", when) << "rootrefused" << "" << ahead;
        if (namespacesAllowed())
            QTest::addRow("root failing once namespaces are allowed, %s", when) << "rootfails" << unconfined << ahead;
        QTest::addRow("filter not to cover every thread, %s", when) << "tsyncfails" << unconfined << ahead;
        QTest::addRow("thread started before the filter, %s", when) << "thread-before-filter" << "" << ahead;
        QTest::addRow("shared mapping of the kept copy refused, %s", when) << "sharedmapfails" << "" << ahead;
    }
}

void TestDecoder::faults()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(bool, startedAhead);
    // A descriptor the editor lets its children have, which the helper must close.
    const int inherited = open("/dev/null", O_RDONLY);
    const auto closeInherited = qScopeGuard([inherited] { close(inherited); });
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(withFault(fault)));
    if (startedAhead) {
        picture.prepareLoad();
        QTest::qWait(300); // long enough to load its plugins and wait
    }
    QCOMPARE(loadOver(picture, writePng("a.png", testPattern({16, 16}))), message);
    if (message.isEmpty())
        QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
}

// The budget on its own, given the helper's CPU time since its confinement report, how
// much it has told and the real time since the wait began: base 2 s plus 75 ms a
// megapixel, ten times that more for the whole picture told, four times that in real
// time.
void TestDecoder::budget_data()
{
    QTest::addColumn<QSize>("header");
    QTest::addColumn<qint64>("fileBytes");
    QTest::addColumn<QSize>("declared");
    QTest::addColumn<bool>("reported");
    QTest::addColumn<double>("told");
    QTest::addColumn<int>("cpuMs");
    QTest::addColumn<int>("wallMs");
    QTest::addColumn<int>("passedMs"); // 0: within

    const QSize none;
    const QSize camera(6000, 4000);
    QTest::newRow("within, 24 MP") << camera << qint64(1) << none << true << 0.0 << 3700 << 10000 << 0;
    QTest::newRow("CPU passed, 24 MP") << camera << qint64(1) << none << true << 0.0 << 3900 << 1000 << 3800;
    QTest::newRow("real time passed, 24 MP") << camera << qint64(1) << none << true << 0.0 << 0 << 15300 << 15200;
    QTest::newRow("CPU before the confinement report not counted")
        << camera << qint64(1) << none << false << 0.0 << 30000 << 1000 << 0;
    QTest::newRow("real time counted before the report") << camera << qint64(1) << none << false << 0.0 << 0 << 15300 << 15200;
    QTest::newRow("half told: five budgets more") << camera << qint64(1) << none << true << 0.5 << 22700 << 90000 << 0;
    QTest::newRow("half told, CPU passed") << camera << qint64(1) << none << true << 0.5 << 22900 << 1000 << 22800;
    QTest::newRow("half told, real time passed") << camera << qint64(1) << none << true << 0.5 << 0 << 91300 << 91200;
    QTest::newRow("all told, CPU passed") << camera << qint64(1) << none << true << 1.0 << 41900 << 1000 << 41800;
    QTest::newRow("a declared size does not lengthen the header's")
        << QSize(100, 100) << qint64(1) << QSize(6000, 4000) << true << 0.0 << 2100 << 0 << 2000;
    QTest::newRow("no header size: a pixel a byte of the file")
        << none << qint64(4000000) << none << true << 0.0 << 2200 << 0 << 0;
    QTest::newRow("no header size: the declared size shortens it")
        << none << qint64(4000000) << QSize(10, 10) << true << 0.0 << 2100 << 0 << 2000;
    QTest::newRow("at most the pixel limit's worth at 32 bits")
        << QSize(100000, 100000) << qint64(1) << none << true << 0.0 << 22200 << 0 << 22132;
}

void TestDecoder::budget()
{
    QFETCH(QSize, header);
    QFETCH(qint64, fileBytes);
    QFETCH(QSize, declared);
    QFETCH(bool, reported);
    QFETCH(double, told);
    QFETCH(int, cpuMs);
    QFETCH(int, wallMs);
    QFETCH(int, passedMs);
    const auto start = Budget::Clock::time_point();
    const auto cpuAtReport = std::chrono::milliseconds(500);
    Budget budget(DecoderSettings(), EditorReading{header, fileBytes}, start);
    budget.setFor(declared);
    if (reported)
        budget.countCpuFrom(cpuAtReport);
    budget.setTold(told);
    const auto passed = budget.passed(cpuAtReport + std::chrono::milliseconds(cpuMs), start + std::chrono::milliseconds(wallMs));
    QCOMPARE(passed.value_or(std::chrono::milliseconds(0)).count(), passedMs);
}

// Rows told decoded earn a helper time in step with them, through the whole wait: one
// that needs four times its budget but tells its rows as it goes hands its picture
// over; one that tells half of them and then spins gets six budgets, no more.
void TestDecoder::rowsToldEarnTime_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");
    QTest::newRow("a row each tenth of a second, 1.6 s in all") << "tell-slowly" << "";
    QTest::newRow("half told, then spinning") << "tell-half-then-spin" << "Image took too long to load (stopped after 2.4 s)";
}

void TestDecoder::rowsToldEarnTime()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    DecoderClient::Settings settings = withFault(fault);
    settings.baseBudget = std::chrono::milliseconds(400);
    // Stopped by its CPU time: its real time, a slow machine's start included, gets
    // room enough never to come first.
    settings.wallCeilingFactor = 100;
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    QCOMPARE(loadOver(picture, writePng("told.png", testPattern({16, 16}))), message);
    if (message.isEmpty())
        QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
}

// Qt's readers tell no rows: while one decodes (here a 16-bit PNG, which ours leaves to
// Qt's), the file's bytes it takes earn the helper time instead. One that needs four
// times its budget hands its picture over; one that spins once it has taken half the
// file is stopped past its budget, and before the whole picture's earnings.
void TestDecoder::fileTakenEarnsTime_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("opens");
    QTest::newRow("25 ms a 64th of the file, 1.6 s in all") << "take-slowly" << true;
    QTest::newRow("half taken, then spinning") << "take-half-then-spin" << false;
}

void TestDecoder::fileTakenEarnsTime()
{
    QFETCH(QString, fault);
    QFETCH(bool, opens);
    DecoderClient::Settings settings = withFault(fault);
    settings.baseBudget = std::chrono::milliseconds(400);
    settings.wallCeilingFactor = 100; // stopped by its CPU time, never by its real time
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    QByteArray deep;
    QBuffer buffer(&deep);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(QImageWriter(&buffer, "png").write(testPattern({16, 16}).convertToFormat(QImage::Format_RGBA64)));
    const QString path = m_folder.filePath("deep.png");
    writeFile(path, deep);
    const QString message = loadOver(picture, path);
    if (opens) {
        QCOMPARE(message, QString());
        QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
        return;
    }
    static const QRegularExpression stopped(R"(^Image took too long to load \(stopped after ([0-9.]+) s\)$)");
    const QRegularExpressionMatch match = stopped.match(message);
    QVERIFY2(match.hasMatch(), qPrintable(message));
    const double seconds = match.captured(1).toDouble();
    QVERIFY2(seconds > 0.4 && seconds < 4.4, qPrintable(message));
}

// What earns the time above: Qt's reader tells, as it goes, how much of the file it has
// taken, in steps of a 64th and up to the whole file.
void TestDecoder::qtsReaderTellsTheFileTaken()
{
    QImage noise(256, 256, QImage::Format_RGBA64);
    for (int y = 0; y < noise.height(); ++y)
        QRandomGenerator(y).fillRange(reinterpret_cast<quint32 *>(noise.scanLine(y)), noise.bytesPerLine() / 4);
    QByteArray deep;
    QBuffer buffer(&deep);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    QVERIFY(QImageWriter(&buffer, "png").write(noise));
    QList<qint64> told;
    QImage image;
    PixelReader reader(*findFormat("png"), deep);
    QVERIFY(reader.read(&image, {}, [&](qint64 bytes) { told.append(bytes); }));
    QCOMPARE(image, noise);
    QVERIFY2(told.size() >= 8, qPrintable(QString::number(told.size())));
    QVERIFY(std::is_sorted(told.begin(), told.end()) && std::adjacent_find(told.begin(), told.end()) == told.end());
    QCOMPARE(told.last(), qint64(deep.size()));
}

// The conversation on its own, fed through a pipe as the helper writes it.
void TestDecoder::conversation_data()
{
    using namespace DecoderProtocol;
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("unconfined");

    const auto bytes = [](const auto &message) { return QByteArray(reinterpret_cast<const char *>(&message), sizeof message); };
    const QByteArray confined = bytes(Confined{Root::Entered, 1});
    const QByteArray declared = bytes(Declared{16, 16});
    Result answer;
    answer.status = Status::Decoded;
    answer.width = answer.height = 16;
    Result other = answer;
    other.width = 17;
    using State = Conversation::State;
    QTest::newRow("whole") << confined + declared + bytes(answer) << false << int(State::Complete) << false;
    QTest::newRow("a byte beyond") << confined + declared + bytes(answer) + "x" << false << int(State::Broken) << false;
    QTest::newRow("another size than declared") << confined + declared + bytes(other) << false << int(State::Broken) << false;
    QTest::newRow("half a message, then closed") << confined + declared.left(5) << true << int(State::Closed) << false;
    QTest::newRow("filter alone where namespaces are refused")
        << bytes(Confined{Root::Refused, 1}) << false << int(State::Talking) << false;
    QTest::newRow("root failed") << bytes(Confined{Root::Failed, 1}) << false << int(State::Talking) << true;
    QTest::newRow("no filter") << bytes(Confined{Root::Entered, 0}) << false << int(State::Talking) << true;
}

void TestDecoder::conversation()
{
    QFETCH(QByteArray, said);
    QFETCH(bool, closed);
    QFETCH(int, state);
    QFETCH(bool, unconfined);
    int pipeEnds[2];
    QCOMPARE(pipe2(pipeEnds, O_CLOEXEC), 0);
    const auto closeRead = qScopeGuard([&] { close(pipeEnds[0]); });
    QCOMPARE(write(pipeEnds[1], said.constData(), size_t(said.size())), ssize_t(said.size()));
    if (closed)
        close(pipeEnds[1]);
    // All of it is in the pipe: one read takes it, one more sees the pipe closed.
    Conversation conversation;
    conversation.receive(pipeEnds[0]);
    if (closed)
        conversation.receive(pipeEnds[0]);
    else
        close(pipeEnds[1]);
    QCOMPARE(int(conversation.state()), state);
    QCOMPARE(conversation.unconfined(), unconfined);
}

// Rows copied while they are decoded stand only where the result's streamed count
// vouches for them, in the room it names; the rest is copied again, into new room where
// its pixels lie elsewhere.
void TestDecoder::resultVouchesForTheCopyAhead_data()
{
    QTest::addColumn<QList<qint64>>("told");
    QTest::addColumn<qint64>("copied");
    QTest::addColumn<PixelLayout>("result");
    QTest::addColumn<qint64>("streamed");
    QTest::addColumn<bool>("roomKept");
    QTest::addColumn<int>("settled");
    QTest::addColumn<qint64>("standing");

    using Settled = VouchedCopy::Settled;
    const PixelLayout declared{16, 16, QImage::Format_RGB32, 64, 0x10000};
    PixelLayout elsewhere = declared;
    elsewhere.address += 0x1000;
    PixelLayout wider = declared;
    wider.bytesPerLine = 128;
    QTest::newRow("all copied, all streamed") << QList<qint64>{1024} << qint64(1024) << declared << qint64(1024) << true
                                              << int(Settled::Kept) << qint64(1024);
    QTest::newRow("more streamed than heard of") << QList<qint64>{256} << qint64(256) << declared << qint64(512) << true
                                                 << int(Settled::Kept) << qint64(256);
    QTest::newRow("nothing told") << QList<qint64>{} << qint64(0) << declared << qint64(0) << true
                                  << int(Settled::Kept) << qint64(0);
    QTest::newRow("decoded afresh: nothing streamed") << QList<qint64>{512} << qint64(512) << declared << qint64(0) << true
                                                      << int(Settled::CopiedAgain) << qint64(0);
    QTest::newRow("streamed short of the copy") << QList<qint64>{256, 512} << qint64(512) << declared << qint64(256)
                                                << true << int(Settled::CopiedAgain) << qint64(0);
    QTest::newRow("pixels elsewhere") << QList<qint64>{512} << qint64(512) << elsewhere << qint64(512) << true
                                      << int(Settled::NewRoom) << qint64(512);
    QTest::newRow("rows of another length") << QList<qint64>{512} << qint64(512) << wider << qint64(512) << true
                                            << int(Settled::NewRoom) << qint64(512);
    QTest::newRow("room let go after rows unsaid") << QList<qint64>{512, 0} << qint64(0) << declared << qint64(0) << false
                                                   << int(Settled::NewRoom) << qint64(0);
}

void TestDecoder::resultVouchesForTheCopyAhead()
{
    QFETCH(QList<qint64>, told);
    QFETCH(qint64, copied);
    QFETCH(PixelLayout, result);
    QFETCH(qint64, streamed);
    QFETCH(bool, roomKept);
    QFETCH(int, settled);
    QFETCH(qint64, standing);
    VouchedCopy vouched;
    vouched.begin({16, 16, QImage::Format_RGB32, 64, 0x10000});
    bool unsaid = false;
    for (const qint64 bytes : told)
        unsaid = vouched.tell(bytes);
    QCOMPARE(unsaid, !roomKept); // the copier lets its room go only on rows unsaid
    if (unsaid)
        vouched.letGo();
    QVERIFY(copied <= vouched.readyWithin(1024));
    vouched.copied(copied);
    QCOMPARE(int(vouched.settle(result, streamed, roomKept)), settled);
    QCOMPARE(vouched.copiedBytes(), standing);
}

// A helper taken over by a hostile file, after its confinement: at most a message
// within the budget's ceiling, the editor's memory bounded, the picture kept and no
// process left.
void TestDecoder::hostileHelper_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    const QString crashed = "Wrong image format";
    QTest::newRow("floods its pipe") << "flood" << crashed;
    QTest::newRow("declares 2147483647 x 2147483647, then sleeps")
        << "declare-huge" << "Image took too long to load (stopped after 1.2 s)";
    QTest::newRow("answers another size than it declared") << "contradict" << crashed;
    QTest::newRow("starts threads until refused") << "threads" << crashed;
    QTest::newRow("spins on four threads") << "spin" << "Image took too long to load (stopped after 0.3 s)";
    if (namespacesAllowed())
        QTest::newRow("looks for outside paths") << "stat" << "";
}

void TestDecoder::hostileHelper()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    DecoderClient::Settings settings = withFault(fault);
    settings.pixelLimit = qint64(16) << 20;
    const auto ceiling = settings.baseBudget * settings.wallCeilingFactor;
    const QString path = writePng("hostile.png", testPattern({16, 16}));
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    picture.canvas();
    QVERIFY(resetPeakMemory());
    const qint64 baselineKiB = statusKiB("VmRSS");
    const auto cpuBefore = childrenCpuTime();

    QCOMPARE(loadOver(picture, path), message);
    const qint64 grownKiB = statusKiB("VmHWM") - baselineKiB;
    QVERIFY2(grownKiB <= (settings.pixelLimit >> 10) + 16 * 1024, qPrintable(QString::number(grownKiB) + " KiB more"));
    // Which limit stopped it is in the message; the kernel's own stop, at the ceiling,
    // bounds what it took however late the editor looked.
    const auto helperCpu = childrenCpuTime() - cpuBefore;
    QVERIFY2(helperCpu <= std::chrono::ceil<std::chrono::seconds>(ceiling) + std::chrono::milliseconds(100),
             qPrintable(QString::number(helperCpu.count()) + " ms of CPU"));
}

// A palette picture from the helper: one without colours is refused (painting it would
// read a table that is not there); a short table gets the colours Qt's conversion
// gives the indices past it, so that what is painted is what a save writes.
void TestDecoder::paletteResults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message");

    QTest::newRow("no colour table") << "no-colours" << "Wrong image format";
    QTest::newRow("one colour for indices up to 255") << "one-colour" << "";
}

void TestDecoder::paletteResults()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(withFault(fault)));
    QCOMPARE(loadOver(picture, writePng("palette.png", testPattern({16, 16}))), message);
    if (!message.isEmpty())
        return;
    const QImage opened = picture.graphic()->image;
    QCOMPARE(opened.colorCount(), 256);
    QImage expected(16, 16, QImage::Format_RGB32);
    expected.fill(Qt::black);
    expected.setPixel(0, 0, 0xff336699u);
    QImage painted(16, 16, QImage::Format_RGB32);
    QPainter(&painted).drawImage(0, 0, opened);
    QCOMPARE(painted, expected);
    QCOMPARE(opened.convertToFormat(QImage::Format_RGB32), expected);
}

// The death signal the helper cannot clear: it dies with an editor killed outright.
void TestDecoder::helperDiesWithTheEditor()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1); // an orphaned helper then comes to this process
    const FileBytes bytes(encodedFixture("png"));
    DecoderClient client(withFault("orphan"));
    const pid_t editor = fork();
    if (editor == 0) {
        decodeInHelper(client, *findFormat("png"), bytes);
        _exit(0);
    }
    const auto stopEditor = qScopeGuard([editor] {
        kill(editor, SIGKILL);
        waitpid(editor, nullptr, 0);
    });
    QTRY_COMPARE_WITH_TIMEOUT(childProcesses(editor).size(), 1, patienceMs);
    const QString helper = QString::number(childProcesses(editor).first());
    // Renamed once it has tried to clear its death signal.
    QTRY_COMPARE_WITH_TIMEOUT(processName(helper), QByteArray("innocent"), patienceMs);
    kill(editor, SIGKILL);
    waitpid(editor, nullptr, 0);
    const auto reapHelper = qScopeGuard([&helper] {
        kill(helper.toInt(), SIGKILL); // a survivor, or a child of this process dead already
        waitpid(helper.toInt(), nullptr, 0);
    });
    QTRY_COMPARE_WITH_TIMEOUT(statField(helper, 1), QStringLiteral("Z"), patienceMs); // dead, now this process's to reap
}

// A layout within the pixel limit that QImage refuses: no room is kept for it, and no
// copy tried again.
void TestDecoder::refusedLayoutTakesNoMemory()
{
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(withFault("too-wide")));
    const QString path = writePng("wide.png", testPattern({16, 16}));
    picture.canvas();
    // The threads a first load starts reserve memory of their own.
    PictureAndFiles warmUp;
    QCOMPARE(loadOver(warmUp, path), QString());
    const qint64 before = statusKiB("VmSize");
    QCOMPARE(loadOver(picture, path), QStringLiteral("Wrong image format"));
    // Threads that meet in malloc may each reserve an arena of 64 MiB more, as often as a
    // slow machine lets them meet: far below the room the layout would take.
    const qint64 roomKiB = qint64(70000000) * 3 * 4 / 1024;
    QVERIFY2(statusKiB("VmSize") - before < roomKiB / 4, qPrintable(QString::number(statusKiB("VmSize") - before) + " KiB more"));
}

// The budget comes from the size the editor reads in the header, not from what the
// helper declares: an icon whose directory lists 16 x 16 but whose image is a PNG of
// 512 x 512 gets the PNG's time.
void TestDecoder::budgetFollowsTheEditorsReading_data()
{
    QTest::addColumn<QString>("ext");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");

    const QByteArray png = encodedFixture("png", testPattern({512, 512}));
    QByteArray icon = QByteArray::fromHex("0000010001001010000001002000") + QByteArray(8, '\0') + png;
    qToLittleEndian<quint32>(quint32(png.size()), icon.data() + 14);
    qToLittleEndian<quint32>(22, icon.data() + 18);
    const QString stopped = "Image took too long to load (stopped after %1 s)";
    QTest::newRow("png of 512 x 512") << "png" << png << stopped.arg("0.6");
    QTest::newRow("icon listing 16 x 16, holding a png of 512 x 512") << "ico" << icon << stopped.arg("0.6");
    QTest::newRow("png of 16 x 16") << "png" << encodedFixture("png", testPattern({16, 16})) << stopped.arg("0.1");
}

void TestDecoder::budgetFollowsTheEditorsReading()
{
    QFETCH(QString, ext);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    DecoderClient::Settings settings = withFault("hang");
    settings.baseBudget = std::chrono::milliseconds(100);
    settings.budgetPerMegapixel = std::chrono::seconds(2); // 0.52 s for 512 x 512
    const QString path = m_folder.filePath("budget." + ext);
    writeFile(path, bytes);
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    QCOMPARE(loadOver(picture, path), message);
}

// An editor started with SIGCHLD ignored still sees how its helper ended: the kernel
// would reap it unseen otherwise.
void TestDecoder::helperEndSeenWithChildSignalIgnored()
{
    const auto restore = qScopeGuard([] { signal(SIGCHLD, SIG_DFL); });
    signal(SIGCHLD, SIG_IGN);
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(withFault("syscall")), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Misbehaved);
    QCOMPARE(outcome.signal, SIGSYS);
}

// The thread bound reads /proc/<pid>/stat; whatever does not read as a count is over it.
void TestDecoder::threadBoundFromProcStat_data()
{
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("within");

    // Fields 3 to 19, then the thread count, then the rest.
    const QByteArray before = " S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 ";
    const QByteArray after = " 0 98765 41000000 900 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 17 1 0 0 0 0 0\n";
    QTest::newRow("5 threads, 10 allowed") << "4242 (project1-decod)" + before + "5" + after << 10 << true;
    QTest::newRow("5 threads, 5 allowed") << "4242 (project1-decod)" + before + "5" + after << 5 << true;
    QTest::newRow("400 threads, 10 allowed") << "4242 (project1-decod)" + before + "400" + after << 10 << false;
    // A name the helper chose, one that reads as small counts when cut at its first ')'.
    QTest::newRow("name holding \") 1 1 1 1 1 1\", 400 threads")
        << "4242 () 1 1 1 1 1 1)" + before + "400" + after << 10 << false;
    QTest::newRow("name holding \") \" and spaces, 5 threads") << "4242 (a) (b) c)" + before + "5" + after << 10 << true;
    QTest::newRow("cut before the count") << "4242 (project1-decod)" + before.chopped(1) << 10 << false;
    QTest::newRow("cut inside the count: 40 of 400") << "4242 (project1-decod)" + before + "40" << 10 << false;
    QTest::newRow("nothing read") << QByteArray() << 10 << false;
    QTest::newRow("status, not stat") << QByteArray("Name:\tproject1-decod\nThreads:\t5\n") << 10 << false;
    QTest::newRow("no name") << QByteArray("4242 S 1 4242 4242 0 -1 4194560 120 0 0 0 3 1 0 0 20 0 5 0\n") << 10 << false;
    QTest::newRow("count not a number") << "4242 (d)" + before + "x" + after << 10 << false;
    QTest::newRow("negative count") << "4242 (d)" + before + "-1" + after << 10 << false;
    QTest::newRow("count past any int") << "4242 (d)" + before + "99999999999" + after << 10 << false;
    QTest::newRow("fields run together") << "4242 (d)" + QByteArray(before).replace(" 0 -1 ", " 0  -1 ") + "5" + after << 10 << false;
}

void TestDecoder::threadBoundFromProcStat()
{
    QFETCH(QByteArray, stat);
    QFETCH(int, limit);
    QFETCH(bool, within);
    QCOMPARE(threadsWithin(std::string_view(stat.constData(), size_t(stat.size())), limit), within);
}

// How a helper's end reads when the kernel cannot wait on a pidfd, or another waiter
// in the editor took it: an answer stands, the confinement report stands, and an end
// without either reads as a crash, by the signal where it could be seen.
void TestDecoder::endingRefusedOrTaken_data()
{
    using Kind = DecoderClient::Outcome::Kind;
    QTest::addColumn<HelperWaiter>("waiter");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<int>("signal");

    QTest::newRow("no waitid on pidfds: decoded") << &refusingPidfds << "none" << Kind::Decoded << 0;
    QTest::newRow("no waitid on pidfds: forbidden call") << &refusingPidfds << "syscall" << Kind::Misbehaved << SIGSYS;
    QTest::newRow("no waitid on pidfds: filter refused") << &refusingPidfds << "unconfined" << Kind::Unconfined << 0;
    QTest::newRow("taken by another waiter: decoded") << &foreignReaperFirst << "none" << Kind::Decoded << 0;
    if (!sanitized())
        QTest::newRow("taken by another waiter: past its memory") << &foreignReaperFirst << "allocate" << Kind::TooLarge << 0;
    QTest::newRow("taken by another waiter: filter refused") << &foreignReaperFirst << "unconfined" << Kind::Unconfined << 0;
    QTest::newRow("taken by another waiter: forbidden call, unseen") << &foreignReaperFirst << "syscall" << Kind::Misbehaved << 0;
}

void TestDecoder::endingRefusedOrTaken()
{
    QFETCH(HelperWaiter, waiter);
    QFETCH(QString, fault);
    QFETCH(DecoderClient::Outcome::Kind, kind);
    QFETCH(int, signal);
    const auto restore = standIn(waiter);
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(withFault(fault)), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, kind);
    QCOMPARE(outcome.signal, signal);
    if (kind == DecoderClient::Outcome::Kind::Decoded)
        QCOMPARE(outcome.image.size(), testPattern().size());
    QVERIFY(helpersGone()); // reaped all the same
}

// Once the pixels are copied, the helper is killed and its end waited for off the
// window's thread: a helper that lingers or crashes after its answer does not cost the
// picture, and neither its end nor a stopped or unused helper's holds up the window.
enum class Ends { Answering, Stopped, TimedOut, Unused };

void TestDecoder::helperEndNotWaitedFor_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Ends>("ends");
    QTest::newRow("answers, then never exits") << "linger" << Ends::Answering;
    QTest::newRow("crashes after its answer") << "crash-after-answer" << Ends::Answering;
    QTest::newRow("stopped by its caller") << "hang" << Ends::Stopped;
    QTest::newRow("past its time") << "hang" << Ends::TimedOut;
    QTest::newRow("started ahead, not needed") << "hang" << Ends::Unused;
}

void TestDecoder::helperEndNotWaitedFor()
{
    QFETCH(QString, fault);
    QFETCH(Ends, ends);
    using Kind = DecoderClient::Outcome::Kind;
    blockingWaitsOnMainThread = 0;
    const auto restore = standIn(&countingWaits);
    const FileBytes bytes(encodedFixture("png"));
    DecoderClient client(withFault(fault));
    switch (ends) {
    case Ends::Answering: {
        const auto outcome = decodeInHelper(client, *findFormat("png"), bytes);
        QCOMPARE(outcome.kind, Kind::Decoded);
        QCOMPARE(outcome.image.size(), testPattern().size());
        break;
    }
    case Ends::Stopped: {
        struct Stop {};
        QVERIFY_THROWS_EXCEPTION(Stop, decodeInHelper(client, *findFormat("png"), bytes, [] { throw Stop(); }));
        break;
    }
    case Ends::TimedOut:
        QCOMPARE(decodeInHelper(client, *findFormat("png"), bytes).kind, Kind::TimedOut);
        break;
    case Ends::Unused:
        client.prepare();
        client.dropPrepared();
        break;
    }
    QCOMPARE(blockingWaitsOnMainThread.load(), 0);
    QVERIFY(helpersGone());
}

// The helper decodes the editor's own read of the file: a file rewritten after that
// read changes neither the picture nor the bytes kept with it.
void TestDecoder::fileRewrittenWhileOpened()
{
    // Rewrites the file in place, with a wider picture, after the editor has read and
    // checked its copy and before the helper decodes.
    static QString path;
    path = writePng("rewritten.png", testPattern({16, 16}));
    const QByteArray read = readFile(path);
    loadStageWatcher = [](LoadStage stage) {
        if (stage == LoadStage::HeaderChecked)
            writeFile(path, encodedFixture("png", testPattern({17, 16})));
    };
    const auto unwatched = qScopeGuard([] { loadStageWatcher = nullptr; });
    PictureAndFiles picture;
    QCOMPARE(loadOver(picture, path), QString());
    QCOMPARE(picture.graphic()->image.convertToFormat(QImage::Format_ARGB32), testPattern({16, 16}).convertToFormat(QImage::Format_ARGB32));
    QCOMPARE(picture.graphic()->fileBytes->view(), QByteArrayView(read));
    QVERIFY(readFile(path) != read);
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
    QVERIFY(helpersGone());
    const Graphic *opened = form.Image1->picture().graphic();
    QCOMPARE(opened ? opened->image.size() : QSize(), chosen ? QSize(16, 16) : QSize());
}

void TestDecoder::helperKilledWhileWaitingIsReplaced()
{
    PictureAndFiles picture;
    picture.prepareLoad();
    const QList<pid_t> waiting = childProcesses();
    QCOMPARE(waiting.size(), 1);
    kill(waiting.first(), SIGKILL);
    QTRY_COMPARE_WITH_TIMEOUT(statField(QString::number(waiting.first()), 1), QStringLiteral("Z"), patienceMs); // dead, not yet reaped
    QCOMPARE(loadOver(picture, writePng("b.png", testPattern({16, 16}))), QString());
    QCOMPARE(picture.graphic()->image.size(), QSize(16, 16));
}

// Bytes already in memory, written there before, decode from their start.
void TestDecoder::decodesKeptBytes()
{
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), testPattern().convertToFormat(QImage::Format_RGB32));
}

namespace {

// The PNG with its zlib stream in one IDAT chunk and bytes after it, or with its
// Adler-32 wrong in an IDAT chunk of its own.
QByteArray spoiltPng(const QByteArray &png, const QString &spoil)
{
    QByteArray before, stream, after;
    for (qsizetype at = 8; at < png.size();) {
        const qsizetype whole = 12 + qFromBigEndian<quint32>(png.constData() + at);
        if (png.mid(at + 4, 4) == "IDAT")
            stream += png.mid(at + 8, whole - 12);
        else
            (stream.isEmpty() ? before : after) += png.mid(at, whole);
        at += whole;
    }
    QByteArray adler = stream.right(4);
    adler[3] = char(adler[3] ^ 1);
    const QByteArray data = spoil.startsWith(QLatin1String("bytes after"))
                                ? pngChunk("IDAT", stream + "junk")
                                : pngChunk("IDAT", stream.chopped(4)) + pngChunk("IDAT", adler);
    return png.left(8) + before + data + after;
}

} // namespace

// Rows are copied while the rest are decoded: a helper that waits, after telling rows
// ready, until the editor has copied them still hands its picture over (were they only
// copied at the end, it would wait until its time ran out). Rows told and then unsaid,
// as when a reader gives up and another decodes afresh, are copied again.
void TestDecoder::rowsCopiedWhileDecoding_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("slowCopy");
    QTest::addColumn<bool>("repainted");
    QTest::addColumn<QString>("spoil");
    // 2 MiB, told 8 times; 16 MiB, told where no huge page ends
    const QSize small(256, 2048), large(1000, 4200);
    QTest::newRow("copied ahead") << "bmp" << "await-copy" << small << false << false << "";
    QTest::newRow("decoded afresh after") << "bmp" << "await-copy,redecode" << small << false << true << "";
    // The helper moves copied memory to where it decodes next.
    QTest::newRow("memory used again") << "bmp" << "await-copy" << large << false << false << "";
    QTest::newRow("memory used again, copied behind") << "bmp" << "" << large << true << false << "";
    QTest::newRow("decoded afresh after using memory again")
        << "bmp" << "await-copy,redecode" << large << false << true << "";
    QTest::newRow("png, memory used again") << "png" << "await-copy" << large << false << false << "";
    QTest::newRow("png, memory used again, copied behind") << "png" << "" << large << true << false << "";
    // Our reader tells every row, then finds the file spoilt at its end and gives it up;
    // Qt's reader decodes it afresh over the memory moved.
    for (const char *spoil : {"bytes after the stream", "Adler-32 wrong, in an IDAT of its own"})
        QTest::addRow("png, %s, memory used again", spoil) << "png" << "await-copy" << large << false << false
                                                          << QString::fromLatin1(spoil);
}

void TestDecoder::rowsCopiedWhileDecoding()
{
    QFETCH(QString, format);
    QFETCH(QString, fault);
    QFETCH(QSize, size);
    QFETCH(bool, slowCopy);
    QFETCH(bool, repainted);
    QFETCH(QString, spoil);
    // Every row unlike every other: a row copied from the wrong place shows.
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            picture.setPixel(x, y, qRgb(x & 0xff, y & 0xff, y >> 8));
    const QByteArray encoded = encodedFixture(format, picture);
    const FileBytes bytes(spoil.isEmpty() ? encoded : spoiltPng(encoded, spoil));
    DecoderClient::Settings settings = fault.isEmpty() ? DecoderClient::Settings() : withFault(fault);
    settings.copySlice = 1 << 16; // several slices a telling
    // Copied well behind the decoding, so that rows told but not yet copied are there
    // when the helper moves memory.
    const auto behind = [&] {
        if (slowCopy)
            QThread::usleep(200);
    };
    const auto outcome = decodeInHelper(DecoderClient(settings), *findFormat(format), bytes, behind);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QImage expected = picture;
    if (repainted)
        expected.fill(Qt::magenta);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), expected);
}

// The helper gives back the pixels the editor has copied, so that the two hold them
// little more than once; also when our reader left the file to Qt's (international
// text), as it did not until a fix. Once three quarters are copied, the helper must
// come to hold half of them less than after the first slice.
void TestDecoder::helperGivesBackCopiedPixels()
{
    QImage picture = testPattern({2048, 2048}).convertToFormat(QImage::Format_RGB32); // 16 MiB
    picture.setText(QStringLiteral("Title"), QStringLiteral("\u015dablono"));
    const FileBytes bytes(encodedFixture("png", picture));
    DecoderClient::Settings settings;
    settings.copySlice = 1 << 20;
    static bool copying;
    copying = false;
    loadStageWatcher = [](LoadStage stage) { copying = copying || stage == LoadStage::Decoded; };
    const auto unwatched = qScopeGuard([] { loadStageWatcher = nullptr; });
    int slices = 0;
    qint64 afterFirstKiB = 0;
    bool gaveBack = false;
    const auto outcome = decodeInHelper(DecoderClient(settings), *findFormat("png"), bytes, [&] {
        if (!copying)
            return;
        const QList<pid_t> helpers = childProcesses();
        const QString helper = QString::number(helpers.isEmpty() ? 0 : helpers.last());
        if (++slices == 1)
            afterFirstKiB = statusKiB("VmRSS", helper);
        else if (slices == 12)
            gaveBack = QTest::qWaitFor([&] { return statusKiB("VmRSS", helper) < afterFirstKiB - 8 * 1024; }, patienceMs);
    });
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), picture);
    QVERIFY(slices >= 12);
    QVERIFY(gaveBack);
}

// Our PNG reader gives up after telling every row of a file that Qt's reader forgives,
// which then decodes it afresh: the editor lets its copy of the rows told go before Qt's
// fills the helper, and the helper gives the new pixels back as the editor copies them.
// Editor and helper together then never hold much more than for the clean file: once
// the helper has caught up with the copy, at most a quarter more than the clean file's
// peak (they would hold the 64 MiB of pixels twice over). The helper waits, after
// telling, until the editor has copied, and after unsaying, until it has let go.
void TestDecoder::giveUpAfterEveryRowTakesNoMoreMemory_data()
{
    QTest::addColumn<QByteArray>("png");
    QImage picture(4096, 4096, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x)
            row[x] = qRgb(y & 0xff, y >> 8, x >> 6); // every row unlike every other, in runs that deflate well
    }
    QTest::newRow("check value wrong") << rgbPng(picture, [](QByteArray check) {
        check[3] = char(check[3] ^ 1);
        return check;
    });
    QTest::newRow("bytes after the stream") << rgbPng(picture, [](QByteArray check) { return check + "junk"; });
}

void TestDecoder::giveUpAfterEveryRowTakesNoMoreMemory()
{
    QFETCH(QByteArray, png);
    const QImage expected = QImage::fromData(png, "png").convertToFormat(QImage::Format_RGB32);
    QVERIFY(!expected.isNull());
    DecoderClient::Settings settings = withFault("await-copy");
    settings.baseBudget = DecoderClient::Settings().baseBudget;
    const FileBytes clean(rgbPng(expected));
    qint64 baselineKiB = statusKiB("VmRSS");
    qint64 cleanPeakKiB = 0;
    auto outcome = decodeInHelper(DecoderClient(settings), *findFormat("png"), clean, [&] {
        cleanPeakKiB = std::max(cleanPeakKiB, editorAndHelperKiB(baselineKiB));
    });
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    outcome = {};
    QVERIFY(helpersGone());

    const FileBytes spoilt(png);
    baselineKiB = statusKiB("VmRSS");
    qint64 overKiB = 0; // what they held when they did not come within the bound
    outcome = decodeInHelper(DecoderClient(settings), *findFormat("png"), spoilt, [&] {
        if (!overKiB && !QTest::qWaitFor([&] { return editorAndHelperKiB(baselineKiB) <= cleanPeakKiB * 5 / 4; }))
            overKiB = editorAndHelperKiB(baselineKiB);
    });
    QVERIFY2(!overKiB, qPrintable(QStringLiteral("%1 KiB against %2 KiB for the clean file").arg(overKiB).arg(cleanPeakKiB)));
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), expected);
}

// A helper that shuts its end of the control socket leaves the editor nothing to watch
// there once it has declared where it decodes: it waits in slices as before instead of waking at once
// for ever (the helper takes half a second, some 25 slices), and still copies the pixels.
// A wait with no news lasts its whole slice (20 ms), however fast or slow the machine;
// news comes a few times only (the messages, the end).
void TestDecoder::closedControlSocketIsNotWatched()
{
    const QImage picture = testPattern({64, 64}).convertToFormat(QImage::Format_RGB32);
    const FileBytes bytes(encodedFixture("bmp", picture));
    int waits = 0;
    QElapsedTimer waited;
    waited.start();
    const auto outcome = decodeInHelper(DecoderClient(withFault("shut-control")), *findFormat("bmp"), bytes, [&] { ++waits; });
    const qint64 slicesAtMost = waited.elapsed() / 20 + 50;
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Decoded);
    QCOMPARE(outcome.image.convertToFormat(QImage::Format_RGB32), picture);
    QVERIFY2(waits <= slicesAtMost, qPrintable(QString::number(waits) + " waits, " + QString::number(slicesAtMost) + " slices"));
}

void TestDecoder::forbiddenCallKillsTheHelper()
{
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(withFault("syscall")), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Misbehaved);
    QCOMPARE(outcome.signal, SIGSYS);
}

// A codec whose containers cannot get the memory a file claims (new throws) refuses
// the file: the helper answers instead of ending on the exception.
void TestDecoder::failedNewIsARefusal()
{
    if (sanitized())
        QSKIP("the address-space limit and AddressSanitizer's shadow memory do not mix");
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(withFault("allocate-new")), *findFormat("png"), bytes);
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::Rejected);
    QCOMPARE(outcome.signal, 0);
}

void TestDecoder::waitingKeepsTheCallerGoing()
{
    int calls = 0;
    const FileBytes bytes(encodedFixture("png"));
    const auto outcome = decodeInHelper(DecoderClient(withFault("hang")), *findFormat("png"), bytes, [&] { ++calls; });
    QCOMPARE(outcome.kind, DecoderClient::Outcome::Kind::TimedOut);
    QVERIFY2(calls >= 5, qPrintable(QString::number(calls)));
}

void TestDecoder::stoppingWhileWaitingEndsTheHelper()
{
    struct Stop {};
    const FileBytes bytes(encodedFixture("png"));
    QVERIFY_THROWS_EXCEPTION(Stop, decodeInHelper(DecoderClient(withFault("hang")), *findFormat("png"), bytes, [] { throw Stop(); }));
    QVERIFY(helpersGone());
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
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    QImage image = testPattern({100, 100}).convertToFormat(layout);
    QCOMPARE(loadOver(picture, writePng("deep.png", image)), message);
}

void TestDecoder::missingHelper()
{
    DecoderClient::Settings settings;
    settings.program = m_folder.filePath("no-such-decoder");
    PictureAndFiles picture;
    picture.setDecoder(DecoderClient(settings));
    QCOMPARE(loadOver(picture, writePng("a.png", testPattern())),
             "Unable to start the picture decoder \"" + settings.program + "\"");
}

QTEST_MAIN(TestDecoder)
#include "tst_decoder.moc"
