#pragma once
#include "protocol/framing.h"

#include <optional>

// What the helper has said so far: at most the protocol's three messages, in a buffer
// of their size. A byte beyond them, or a result of another size than the one declared,
// breaks the conversation.
class Conversation
{
public:
    enum class State { Talking, Complete, Closed, Broken };

    // Reads what has arrived on the reply pipe.
    State receive(int reply);
    State state() const { return m_state; }

    std::optional<DecoderProtocol::Confined> confined() const;
    std::optional<DecoderProtocol::Declared> declared() const;
    std::optional<DecoderProtocol::Result> result() const;
    // Whether the helper says it is confined as the editor does not allow: unfiltered,
    // or its root failed on a system that allows one.
    bool unconfined() const;

private:
    bool contradicts() const;
    template<typename Message>
    std::optional<Message> message() const;

    char m_bytes[DecoderProtocol::replyBytes];
    size_t m_size = 0;
    State m_state = State::Talking;
};
