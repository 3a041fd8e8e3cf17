// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace VELK {
namespace detail {

/// Receives whole datagrams of any size into a buffer it owns and grows.
///
/// A netlink reader must never receive less than the kernel sent: a
/// notification larger than the buffer arrives cut (MSG_TRUNC), and a dump
/// read with 4096 bytes loses a 5.8 KiB link message and every link after
/// it, ending with a clean NLMSG_DONE (measured). So each datagram is first
/// peeked with MSG_TRUNC, which reports its true length, and the buffer grows
/// to hold it before the real receive. The kernel also sizes the datagrams of
/// a dump by what the reader last asked for (at most 32 KiB), so the buffer
/// starts at 32 KiB.
class DatagramBuffer {
public:
    /// The size the buffer starts with.
    static constexpr size_t INITIAL_SIZE = 32768;

    /// An empty buffer of INITIAL_SIZE bytes.
    DatagramBuffer() : bytes(INITIAL_SIZE), received(0), cut(false) {}

    /// Receives one whole datagram from fd (flags as for recvmsg, e.g.
    /// MSG_DONTWAIT). Its length, or -1 with errno set when the receive failed.
    ssize_t receive(int fd, int flags = 0) {
        received = 0;
        cut = false;
        for (;;) {
            ssize_t length = ::recv(fd, bytes.data(), bytes.size(), flags | MSG_PEEK | MSG_TRUNC);
            if (length < 0) {
                return -1;
            }
            if (static_cast<size_t>(length) <= bytes.size()) {
                break;
            }
            bytes.resize((static_cast<size_t>(length) + 4095) & ~static_cast<size_t>(4095));
        }
        iovec io = {bytes.data(), bytes.size()};
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        ssize_t length = ::recvmsg(fd, &message, flags);
        if (length < 0) {
            return -1;
        }
        // Only another reader of the same socket between the two calls can
        // make this happen; the caller reports it.
        cut = (message.msg_flags & MSG_TRUNC) != 0;
        received = static_cast<size_t>(length) < bytes.size() ? static_cast<size_t>(length) : bytes.size();
        return static_cast<ssize_t>(received);
    }

    /// The bytes of the last datagram received.
    const char* data() const { return bytes.data(); }
    /// The length of the last datagram received.
    size_t size() const { return received; }
    /// True when the last datagram still arrived cut.
    bool truncated() const { return cut; }
    /// The buffer's current capacity.
    size_t capacity() const { return bytes.size(); }

private:
    std::vector<char> bytes;
    size_t received;
    bool cut;
};

} // namespace detail
} // namespace VELK
