#pragma once
#include "helperclient/decodersettings.h"
#include "memory/filebytes.h"
#include "formats/formats.h"

#include <QImage>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class Conversation;
class PixelCopy;
namespace DecoderProtocol {
struct Result;
}

// Decodes a file's bytes in the confined helper process and waits for it within a
// time budget that grows with the picture's size as the editor reads it. Whatever
// happens, the helper is gone when decode returns or throws.
class DecoderClient
{
public:
    using Settings = DecoderSettings;

    struct Outcome
    {
        // Misbehaved: the helper crashed, broke the conversation, started too many
        // threads, or answered what cannot be taken (pixels that cannot be copied, an
        // unknown status). Unconfined: the helper could not confine itself and decoded
        // nothing.
        enum class Kind { Decoded, Rejected, TooLarge, Misbehaved, TimedOut, NotStarted, Unconfined };
        Kind kind = Kind::NotStarted;
        QImage image;        // Decoded
        QSize declaredSize;  // as far as the helper told it
        int signal = 0;      // Misbehaved: the signal that ended the helper, 0 if none
        std::chrono::milliseconds budget{0}; // TimedOut: the limit it passed
    };

    // The helper beside the program: <program's folder>/../libexec/project1/.
    static QString defaultProgram() { return defaultDecoderProgram(); }

    DecoderClient();
    explicit DecoderClient(Settings settings);
    DecoderClient(DecoderClient &&) noexcept;
    DecoderClient &operator=(DecoderClient &&) noexcept;
    ~DecoderClient();
    const Settings &settings() const { return m_settings; }

    // Starts the helper ahead of the next decode, e.g. while the user chooses a file:
    // it loads Qt and its image plugins meanwhile. dropPrepared() stops it unused.
    void prepare();
    void dropPrepared();

    struct Running;

    // One decode, in two steps so that the caller may note the order: start() hands the
    // file's bytes to the prepared helper or a new one, finish() waits for it. Dropping a
    // session stops the helper.
    class Session
    {
    public:
        Session(const Settings &settings, std::unique_ptr<Running> running);
        Session(Session &&) noexcept;
        ~Session();
        // The budget follows reading, the editor's own reading of the file. whileWaiting
        // runs every few milliseconds until the helper is done; whatever it throws
        // stops the helper and passes on.
        Outcome finish(const EditorReading &reading, const std::function<void()> &whileWaiting = {});

    private:
        std::optional<Outcome::Kind> awaitAnswer(const EditorReading &reading, Conversation &conversation, PixelCopy &copy,
                                                 Outcome &outcome, const std::function<void()> &whileWaiting);
        Outcome takeAnswer(const DecoderProtocol::Result &result, Conversation &conversation, PixelCopy &copy,
                           Outcome outcome, const std::function<void()> &whileWaiting);

        Settings m_settings;
        std::unique_ptr<Running> m_running;
    };

    // The helper decodes these very bytes (it maps their sealed memory file).
    Session start(const PictureFormat &format, const FileBytes &bytes);

private:
    Settings m_settings;
    std::unique_ptr<Running> m_prepared;
};
