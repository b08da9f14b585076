#include "helperclient/decoderclient.h"

#include "helperclient/budget.h"
#include "helperclient/conversation.h"
#include "protocol/framing.h"
#include "helperclient/helperprocess.h"
#include "helperclient/pixelcopy.h"

#include <QFileInfo>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace DecoderProtocol;
using Kind = DecoderClient::Outcome::Kind;

namespace {

constexpr std::chrono::milliseconds waitSlice{20};

// Qt's conversions use a thread a core at most; the readers none of their own. Past this,
// the helper is starting threads for no decoding's sake.
int threadLimit()
{
    return QThread::idealThreadCount() + 8;
}

QStringList helperArguments(const DecoderSettings &settings)
{
    return QStringList{settings.programToRun(), QString::number(settings.pixelLimit)} + settings.extraArguments;
}

// Hands the helper what to decode and the bytes; false when it is gone.
bool sendOrder(const Descriptor &control, const PictureFormat &format, const FileBytes &bytes)
{
    const int fileFd = bytes.fd();
    Order order;
    const QByteArray ext = QByteArray(format.extensions).split(';').first();
    std::memcpy(order.format, ext.constData(), size_t(std::min<qsizetype>(ext.size(), sizeof order.format - 1)));
    order.fileLimit = bytes.size();
    return sendPacketWithDescriptor(control.get(), &order, sizeof order, fileFd);
}

// What the helper's last message means; without one, what its end means. A helper
// that has answered is not waited for (it is killed then): its answer stands. One
// that ended without an answer decoded nothing, whatever its end, which may go unseen
// (another waiter in the editor took it): that reads as no exit status and no signal.
DecoderClient::Outcome outcomeOf(const siginfo_t &ending, const std::optional<Result> &result, DecoderClient::Outcome outcome)
{
    const bool exited = ending.si_code == CLD_EXITED;
    if (exited && ending.si_status == unconfinedExit && !result) {
        outcome.kind = Kind::Unconfined;
        return outcome;
    }
    if (!result) {
        outcome.kind = Kind::Misbehaved;
        outcome.signal = ending.si_code == CLD_KILLED || ending.si_code == CLD_DUMPED ? ending.si_status : 0;
        return outcome;
    }
    switch (result->status) {
    case Status::Decoded:
        outcome.kind = outcome.image.isNull() ? Kind::Misbehaved : Kind::Decoded;
        break;
    case Status::Rejected:
        outcome.kind = Kind::Rejected;
        break;
    case Status::TooLarge:
    case Status::OutOfMemory:
        outcome.declaredSize = QSize(result->width, result->height);
        outcome.kind = Kind::TooLarge;
        break;
    default:
        outcome.kind = Kind::Misbehaved;
    }
    return outcome;
}

struct Readable
{
    bool reply = false;
    bool control = false;
};

// Waits up to one slice for the reply pipe (while it is open), the control socket (while
// rows are expected on it) or the helper's end; says which can be read.
Readable awaitAny(int reply, int control, const HelperProcess &helper)
{
    pollfd watched[3] = {{reply, POLLIN, 0}, {control, POLLIN, 0}, {helper.pidfd(), POLLIN, 0}};
    const int ready = poll(watched, 3, int(waitSlice.count()));
    if (ready < 0 && errno != EINTR)
        usleep(1000);
    return {ready > 0 && watched[0].revents != 0, ready > 0 && watched[1].revents != 0};
}

// A helper that cannot be trusted to end: killed, and reaped when it is dropped, its
// outcome as given.
DecoderClient::Outcome stopped(HelperProcess &helper, DecoderClient::Outcome outcome, Kind kind)
{
    helper.kill_();
    outcome.image = QImage();
    outcome.kind = kind;
    return outcome;
}

} // namespace

QString defaultDecoderProgram()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QFileInfo(self).absolutePath() + QStringLiteral("/../libexec/project1/project1-decoder");
}

// A started helper and the editor's ends of its socket and pipe.
struct DecoderClient::Running
{
    Descriptor control, replyRead;
    std::unique_ptr<HelperProcess> helper;
};

namespace {

std::unique_ptr<DecoderClient::Running> launch(const DecoderSettings &settings)
{
    auto running = std::make_unique<DecoderClient::Running>();
    int control[2], reply[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0)
        return running;
    running->control = Descriptor(control[0]);
    const Descriptor helperControl(control[1]);
    if (pipe2(reply, O_CLOEXEC) != 0)
        return running;
    running->replyRead = Descriptor(reply[0]);
    const Descriptor replyWrite(reply[1]);
    running->helper = std::make_unique<HelperProcess>(helperArguments(settings), helperControl, replyWrite);
    if (!running->helper->started())
        running->helper.reset();
    else // until the editor knows the picture: the ceiling of the largest
        running->helper->limitCpu(Budget(settings, {QSize(), settings.pixelLimit}).ceiling());
    // The ends given to the helper close here: its exit then ends the reply pipe.
    return running;
}

} // namespace

DecoderClient::DecoderClient() = default;
DecoderClient::DecoderClient(Settings settings) : m_settings(std::move(settings)) {}
DecoderClient::DecoderClient(DecoderClient &&) noexcept = default;
DecoderClient &DecoderClient::operator=(DecoderClient &&) noexcept = default;
DecoderClient::~DecoderClient() = default;

void DecoderClient::prepare()
{
    if (!m_prepared)
        m_prepared = launch(m_settings);
}

void DecoderClient::dropPrepared()
{
    m_prepared.reset();
}

DecoderClient::Session DecoderClient::start(const PictureFormat &format, const FileBytes &bytes)
{
    std::unique_ptr<Running> running = std::move(m_prepared);
    // One prepared earlier may have been killed while it waited: a new one then.
    if (!running || !running->helper || !sendOrder(running->control, format, bytes)) {
        running = launch(m_settings);
        // One that cannot take its order has died: finish() reports what became of it.
        if (running->helper)
            sendOrder(running->control, format, bytes);
    }
    return Session(m_settings, std::move(running));
}

DecoderClient::Session::Session(const Settings &settings, std::unique_ptr<Running> running)
    : m_settings(settings), m_running(std::move(running))
{
}

DecoderClient::Session::~Session() = default;
DecoderClient::Session::Session(Session &&) noexcept = default;

// Waits until the result is in, or the helper has closed the pipe and ended without
// one; the kind of outcome when the helper had to be stopped instead.
std::optional<DecoderClient::Outcome::Kind> DecoderClient::Session::awaitAnswer(
    const EditorReading &reading, Conversation &conversation, PixelCopy &copy, Outcome &outcome,
    const std::function<void()> &whileWaiting)
{
    HelperProcess &helper = *m_running->helper;
    const int reply = m_running->replyRead.get();
    const int control = m_running->control.get();
    Budget budget(m_settings, reading);
    helper.limitCpu(budget.ceiling());
    while (conversation.state() == Conversation::State::Talking
           || (conversation.state() == Conversation::State::Closed && !helper.reap(false))) {
        if (const auto passed = budget.passed(helper.cpuTime())) {
            outcome.budget = *passed;
            return Kind::TimedOut;
        }
        // One that has ended has no threads left, whatever /proc says of it by now.
        if (!helper.threadsAtMost(threadLimit()) && !helper.ended())
            return Kind::Misbehaved;
        if (whileWaiting)
            whileWaiting();
        const bool talking = conversation.state() == Conversation::State::Talking;
        const bool declaredBefore = conversation.declared().has_value();
        const Readable readable = awaitAny(talking ? reply : -1, copy.expecting() ? control : -1, helper);
        if (readable.reply && conversation.receive(reply) == Conversation::State::Broken)
            return Kind::Misbehaved;
        if (conversation.unconfined())
            return Kind::Unconfined;
        if (conversation.confined())
            budget.countCpuFrom(helper.cpuTime());
        if (const auto declared = conversation.declared(); declared && !declaredBefore) {
            outcome.declaredSize = QSize(declared->width, declared->height);
            budget.setFor(outcome.declaredSize);
            copy.expect(*declared);
        }
        // Rows are copied while the rest are decoded, on the other core.
        if (readable.control && !copy.copyReady(whileWaiting))
            return Kind::Misbehaved;
        budget.setTold(copy.toldPart());
    }
    return std::nullopt;
}

// The pixels of a decoded result copied out; then the helper has said all it may: a
// byte more by now breaks the conversation. What it might do later cannot reach the
// pixels, copied into the editor's own memory: it is killed before the control socket
// closes, so it never runs past its answer, and its end is waited for off the open's
// path.
DecoderClient::Outcome DecoderClient::Session::takeAnswer(const Result &result, Conversation &conversation,
                                                          PixelCopy &copy, Outcome outcome,
                                                          const std::function<void()> &whileWaiting)
{
    HelperProcess &helper = *m_running->helper;
    if (result.status == Status::Decoded) {
        outcome.image = copy.finish(result, whileWaiting);
        if (outcome.image.isNull()) // refused: nothing more to hear from this helper
            return stopped(helper, std::move(outcome), Kind::Misbehaved);
    }
    pollfd more{m_running->replyRead.get(), POLLIN, 0};
    const bool broken = poll(&more, 1, 0) == 1
                        && conversation.receive(m_running->replyRead.get()) != Conversation::State::Complete;
    m_running->helper.reset();
    if (broken) {
        outcome.image = QImage();
        outcome.kind = Kind::Misbehaved;
        return outcome;
    }
    return outcomeOf({}, result, std::move(outcome));
}

DecoderClient::Outcome DecoderClient::Session::finish(const EditorReading &reading, const std::function<void()> &whileWaiting)
{
    Outcome outcome;
    if (!m_running->helper)
        return outcome;
    Conversation conversation;
    PixelCopy copy(m_running->helper->pid(), m_running->helper->pidfd(), m_running->control.get(), m_settings.pixelLimit,
                   m_settings.copySlice);
    if (const std::optional<Kind> stop = awaitAnswer(reading, conversation, copy, outcome, whileWaiting))
        return stopped(*m_running->helper, std::move(outcome), *stop);
    if (const std::optional<Result> result = conversation.result())
        return takeAnswer(*result, conversation, copy, std::move(outcome), whileWaiting);
    return outcomeOf(m_running->helper->ending(), std::nullopt, std::move(outcome)); // ended without an answer
}
