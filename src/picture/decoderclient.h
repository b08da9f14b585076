#pragma once
#include "codecs.h"
#include "filebytes.h"
#include "formats.h"

#include <QImage>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

// Decodes a file's bytes in the confined helper process and waits for it within a
// time budget that grows with the picture's declared size. Whatever happens, the
// helper is gone when decode returns or throws.
class DecoderClient
{
public:
    struct Settings
    {
        QString program = defaultProgram();
        QStringList extraArguments;
        qint64 pixelLimit = defaultPixelLimit;
        std::chrono::milliseconds baseBudget{2000};
        std::chrono::microseconds budgetPerMegapixel{60000};
    };

    struct Outcome
    {
        enum class Kind { Decoded, Rejected, TooLarge, Crashed, TimedOut, NotStarted };
        Kind kind = Kind::NotStarted;
        QImage image;        // Decoded
        QSize declaredSize;  // as far as the helper told it
        int signal = 0;      // Crashed: the signal that ended the helper, 0 if none
        std::chrono::milliseconds budget{0};
    };

    // The helper beside the program: <program's folder>/../libexec/project1/.
    static QString defaultProgram();

    DecoderClient() = default;
    explicit DecoderClient(Settings settings) : m_settings(std::move(settings)) {}
    const Settings &settings() const { return m_settings; }

    // One decode, in two steps so that the helper decodes while the editor reads its
    // own copy of the file: start() launches it on the open file (fileFd), finish()
    // waits for it. Dropping a session stops the helper.
    class Session
    {
    public:
        Session(const Settings &settings, const PictureFormat &format, int fileFd, qint64 fileLimit);
        Session(Session &&) noexcept;
        ~Session();
        // whileWaiting runs every few milliseconds until the helper is done; whatever
        // it throws stops the helper and passes on.
        Outcome finish(const std::function<void()> &whileWaiting = {});

    private:
        struct State;
        Settings m_settings;
        std::unique_ptr<State> m_state;
    };

    // The helper reads at most fileLimit bytes of the file.
    Session start(const PictureFormat &format, int fileFd, qint64 fileLimit) const
    {
        return Session(m_settings, format, fileFd, fileLimit);
    }
    Outcome decode(const PictureFormat &format, const FileBytes &bytes,
                   const std::function<void()> &whileWaiting = {}) const;

private:
    Settings m_settings;
};
