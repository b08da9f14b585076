/*
 * Collects the helper's reply in one fixed buffer as it arrives; the accessors read each message
 * from its own offset once enough bytes are in, so callers can poll them after every receive().
 */
#include "helperclient/conversation.h"

#include <cerrno>
#include <cstring>
#include <sys/uio.h>

using namespace DecoderProtocol;

Conversation::State Conversation::receive(int reply)
{
    char beyond;
    const size_t wanted = sizeof m_bytes - m_size;
    // The spare byte catches excess; with the buffer full, wanted is 0 and this read still tells
    // end of pipe from a byte too many.
    iovec parts[2] = {{m_bytes + m_size, wanted}, {&beyond, 1}};
    const ssize_t received = readv(reply, parts, 2);
    if (received < 0 && errno == EINTR)
        return state();
    // An end after the last message keeps Complete; any earlier end, or a failed read, gives
    // Closed.
    if (received <= 0)
        return m_state = m_state == State::Complete ? State::Complete : State::Closed;
    if (size_t(received) > wanted)
        return m_state = State::Broken;
    m_size += size_t(received);
    m_state = m_size == sizeof m_bytes ? State::Complete : State::Talking;
    if (contradicts())
        m_state = State::Broken;
    return m_state;
}

std::optional<Confined> Conversation::confined() const
{
    return message<Confined>();
}

std::optional<Declared> Conversation::declared() const
{
    return message<Declared>();
}

std::optional<Result> Conversation::result() const
{
    return message<Result>();
}

bool Conversation::unconfined() const
{
    const std::optional<Confined> told = confined();
    return told && (told->filtered != 1 || (told->root != Root::Entered && told->root != Root::Refused));
}

bool Conversation::contradicts() const
{
    const std::optional<Declared> told = declared();
    const std::optional<Result> answer = result();
    // A declared 0 by 0 binds nothing; after 640 by 480, a result of 640 by 479 contradicts.
    return told && answer && (told->width != 0 || told->height != 0)
           && (answer->width != told->width || answer->height != told->height);
}

template<typename Message>
std::optional<Message> Conversation::message() const
{
    const size_t offset = replyOffset<Message>;
    if (m_size < offset + sizeof(Message))
        return std::nullopt;
    Message message;
    // Copied out because the char buffer promises no alignment for Message.
    std::memcpy(&message, m_bytes + offset, sizeof message);
    return message;
}
