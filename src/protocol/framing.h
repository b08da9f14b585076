#pragma once
#include "protocol/decoderprotocol.h"

#include <cstddef>
#include <type_traits>

// How the messages travel: each as its struct's bytes, nothing around it. On the
// control socket (SOCK_SEQPACKET) a message is one packet, whole or not at all; on the
// reply pipe Confined, Declared and Result follow one another once each, so that each
// has its place in the stream.
namespace DecoderProtocol {

// Whether a call on the control socket may wait: a send for room, a receive for a
// message.
enum class Wait { No, Yes };

// What a receive on the control socket found: a whole message; none (nothing waiting,
// or a packet of another size); or the other end closed.
enum class Arrival { Whole, None, Closed };

// Sending never raises SIGPIPE: a peer that is gone reads as false.
bool sendPacket(int socket, const void *message, size_t size, Wait wait);
Arrival receivePacket(int socket, void *message, size_t size, Wait wait);
// With one descriptor (SCM_RIGHTS), waiting.
bool sendPacketWithDescriptor(int socket, const void *message, size_t size, int fd);
// The descriptor that came with a whole message (close-on-exec), or -1.
int receivePacketWithDescriptor(int socket, void *message, size_t size);
// All of it, however the pipe splits it; false when the pipe fails.
bool writeWhole(int pipe, const void *message, size_t size);

template<typename Message>
bool send(int socket, const Message &message, Wait wait)
{
    return sendPacket(socket, &message, sizeof message, wait);
}

template<typename Message>
Arrival receive(int socket, Message &message, Wait wait)
{
    return receivePacket(socket, &message, sizeof message, wait);
}

template<typename Message>
constexpr size_t replyOffset = 0;
template<>
inline constexpr size_t replyOffset<Declared> = sizeof(Confined);
template<>
inline constexpr size_t replyOffset<Result> = sizeof(Confined) + sizeof(Declared);
// All the helper may say on the reply pipe.
constexpr size_t replyBytes = sizeof(Confined) + sizeof(Declared) + sizeof(Result);

template<typename Message>
bool writeReply(int pipe, const Message &message)
{
    static_assert(replyOffset<Message> > 0 || std::is_same_v<Message, Confined>, "not a reply");
    return writeWhole(pipe, &message, sizeof message);
}

} // namespace DecoderProtocol
