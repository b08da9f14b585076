/*
 * Moves fixed-size messages over a packet socket and a pipe. Socket calls run inside a retry loop,
 * and their return is compared with the message's size, so a short or failed transfer never counts
 * as a whole message. The two descriptor functions share one packet layout, which the sender fills
 * in and the receiver searches. A pipe may split a message, so writing there loops until nothing
 * is left.
 */
#include "protocol/framing.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace DecoderProtocol {

namespace {

// Retried when a signal interrupts it, as no caller has anything to do in between.
template<typename Call>
ssize_t uninterrupted(Call call)
{
    ssize_t done;
    do
        done = call();
    while (done < 0 && errno == EINTR);
    return done;
}

int flagsFor(Wait wait)
{
    return MSG_NOSIGNAL | (wait == Wait::No ? MSG_DONTWAIT : 0);
}

// Room beside a message for one descriptor.
struct DescriptorRoom
{
    // Aligned as a cmsghdr because the CMSG macros treat these bytes as one.
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
};

// The packet only points at data and room, so both must outlive the call that uses it.
msghdr packetOf(iovec &data, DescriptorRoom &room)
{
    msghdr packet{};
    packet.msg_iov = &data;
    packet.msg_iovlen = 1;
    packet.msg_control = room.bytes;
    packet.msg_controllen = sizeof room.bytes;
    return packet;
}

} // namespace

bool sendPacket(int socket, const void *message, size_t size, Wait wait)
{
    return uninterrupted([&] { return ::send(socket, message, size, flagsFor(wait)); }) == ssize_t(size);
}

Arrival receivePacket(int socket, void *message, size_t size, Wait wait)
{
    const int flags = wait == Wait::No ? MSG_DONTWAIT : 0;
    const ssize_t got = uninterrupted([&] { return recv(socket, message, size, flags); });
    // An empty packet would also give 0, so a message needs at least one byte.
    if (got == 0)
        return Arrival::Closed;
    return got == ssize_t(size) ? Arrival::Whole : Arrival::None;
}

bool sendPacketWithDescriptor(int socket, const void *message, size_t size, int fd)
{
    iovec data{const_cast<void *>(message), size};
    DescriptorRoom room;
    msghdr packet = packetOf(data, room);
    cmsghdr *header = CMSG_FIRSTHDR(&packet);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts in the room.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return uninterrupted([&] { return sendmsg(socket, &packet, MSG_NOSIGNAL); }) == ssize_t(size);
}

int receivePacketWithDescriptor(int socket, void *message, size_t size)
{
    iovec data{message, size};
    DescriptorRoom room;
    msghdr packet = packetOf(data, room);
    // The flag sets close-on-exec on arrival, leaving no gap in which another thread's fork and
    // exec could inherit the descriptor.
    const ssize_t got = uninterrupted([&] { return recvmsg(socket, &packet, MSG_CMSG_CLOEXEC); });
    if (got != ssize_t(size) || (packet.msg_flags & MSG_CTRUNC))
        return -1;
    int fd = -1;
    for (cmsghdr *header = CMSG_FIRSTHDR(&packet); header; header = CMSG_NXTHDR(&packet, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS
            && header->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return fd;
}

bool writeWhole(int pipe, const void *message, size_t size)
{
    const char *data = static_cast<const char *>(message);
    while (size > 0) {
        const ssize_t written = uninterrupted([&] { return write(pipe, data, size); });
        // Stopping on 0 as well keeps a write without progress from looping forever.
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

} // namespace DecoderProtocol
