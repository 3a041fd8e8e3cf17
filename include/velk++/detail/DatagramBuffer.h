// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

namespace VELK {
namespace detail {

/// The port of the process that sent a netlink datagram, 0 when the kernel
/// sent it (or the address is not a netlink one). Any process with
/// CAP_NET_ADMIN may send to a socket's port id, so only port 0 is the kernel.
inline uint32_t senderPort(const sockaddr_nl& from, socklen_t length) {
    return length >= sizeof(from) && from.nl_family == AF_NETLINK ? from.nl_pid : 0;
}

/// Receives whole datagrams of any size into a buffer it owns and grows.
///
/// A netlink reader must never receive less than the kernel sent: a
/// notification larger than the buffer arrives cut (MSG_TRUNC), and a dump
/// read with 4096 bytes loses a 5.8 KiB link message and every link after
/// it, ending with a clean NLMSG_DONE (measured). So each datagram is first
/// peeked with MSG_TRUNC, which reports its true length, and the buffer grows
/// to hold it before the real receive. The kernel also sizes the datagrams of
/// a dump by the largest receive the socket has made (capped at 32 KiB less
/// overhead; measured: 10 KiB datagrams once the reader asked for 16 KiB), so
/// the buffer starts at 32 KiB and every peek asks for at least that much.
///
/// On a netlink socket only the kernel's datagrams (sender port 0) are
/// taken: any process with CAP_NET_ADMIN may send to a socket's port id, so
/// a datagram from another port (a forged notification, a forged end of a
/// dump) is skipped and counted (takeForeign()), never handed on.
///
/// Ownership: the buffer owns its bytes; data() lends them until the next
/// receive. Errors: receive() returns -1 with errno as recv(2) left it
/// (EAGAIN with MSG_DONTWAIT when only foreign datagrams were waiting);
/// growth past MAX_SIZE is refused and the datagram reported as cut.
/// Thread-safety: none; one reader per buffer.
class DatagramBuffer {
public:
    /// The size the buffer starts with.
    static constexpr size_t INITIAL_SIZE = 32768;
    /// The most the buffer grows to; a longer datagram is received cut.
    static constexpr size_t MAX_SIZE = 16 * 1024 * 1024;

    /// An empty buffer of INITIAL_SIZE bytes.
    DatagramBuffer() : bytes(INITIAL_SIZE), received(0), full(0), cut(false) {}

    /// Receives one whole datagram from fd (flags as for recvmsg, e.g.
    /// MSG_DONTWAIT). Its length, or -1 with errno set when the receive failed.
    ssize_t receive(int fd, int flags = 0) {
        for (;;) {
            ssize_t length = receiveOne(fd, flags);
            if (length < 0 || !fromOtherPort) {
                return length;
            }
            foreign++;
            foreignPort = sender;
        }
    }

    /// Datagrams skipped since the last call because a process, not the
    /// kernel, sent them; resets the count.
    size_t takeForeign() {
        size_t count = foreign;
        foreign = 0;
        return count;
    }

    /// The sender's port id of the last datagram skipped.
    uint32_t lastForeignPort() const { return foreignPort; }

    /// The bytes of the last datagram received.
    const char* data() const { return bytes.data(); }
    /// The bytes of the last datagram held in the buffer.
    size_t size() const { return received; }
    /// The true length of the last datagram (more than size() when it arrived cut).
    size_t length() const { return full; }
    /// True when the last datagram still arrived cut.
    bool truncated() const { return cut; }
    /// The buffer's current capacity.
    size_t capacity() const { return bytes.size(); }

    /// Receives the next datagram whoever sent it: its length, or -1 with
    /// errno set. foreignSender() then names a sender that is not the
    /// kernel (0 for the kernel's). receive() is this, skipping the foreign ones.
    ssize_t receiveAny(int fd, int flags = 0) { return receiveOne(fd, flags); }

    /// The port of the last datagram's sender when it was not the kernel, else 0.
    uint32_t foreignSender() const { return fromOtherPort ? sender : 0; }

private:
    ssize_t receiveOne(int fd, int flags) {
        received = 0;
        full = 0;
        cut = false;
        fromOtherPort = false;
        for (;;) {
            ssize_t length = sys::recv(fd, bytes.data(), bytes.size(), flags | MSG_PEEK | MSG_TRUNC);
            if (length < 0) {
                return -1;
            }
            if (static_cast<size_t>(length) <= bytes.size() || bytes.size() >= MAX_SIZE) {
                break;
            }
            size_t want = (static_cast<size_t>(length) + 4095) & ~static_cast<size_t>(4095);
            bytes.resize(want < MAX_SIZE ? want : MAX_SIZE);
        }
        iovec io = {bytes.data(), bytes.size()};
        sockaddr_nl from = {};
        msghdr message = {};
        message.msg_name = &from;
        message.msg_namelen = sizeof(from);
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        // With MSG_TRUNC the result is the datagram's true length.
        ssize_t length = sys::recvmsg(fd, &message, flags | MSG_TRUNC);
        if (length < 0) {
            return -1;
        }
        if (uint32_t port = senderPort(from, message.msg_namelen)) {
            fromOtherPort = true;
            sender = port;
        }
        full = static_cast<size_t>(length);
        // Cut only when the datagram passed MAX_SIZE, or another reader of
        // the same socket took the peeked one between the two calls; the
        // caller reports it.
        cut = (message.msg_flags & MSG_TRUNC) != 0 || full > bytes.size();
        received = full < bytes.size() ? full : bytes.size();
        return static_cast<ssize_t>(received);
    }

    std::vector<char> bytes;
    size_t received;
    size_t full;
    bool cut;
    bool fromOtherPort = false;
    uint32_t sender = 0;
    size_t foreign = 0;
    uint32_t foreignPort = 0;
};

/// Receives many small datagrams in one call (recvmmsg), for a source that
/// sends a great many of them, each far smaller than a slot (process
/// events): one system call takes what a burst queued, where a receive per
/// datagram would cost one call each.
///
/// As DatagramBuffer, only the kernel's datagrams (sender port 0) are kept
/// on a netlink socket; the others are skipped and counted (takeForeign()).
/// A datagram longer than a slot arrives cut and says so (truncated()).
///
/// Ownership: owns its slots; data() lends them until the next receive.
/// Errors: receive() returns -1 with errno as recvmmsg(2) left it.
/// Thread-safety: none; one reader per batch.
class DatagramBatch {
public:
    /// Room for slots datagrams of up to slotSize bytes each.
    explicit DatagramBatch(size_t slots = 64, size_t slotSize = 512)
        : width(slotSize > 0 ? slotSize : 1), bytes((slots > 0 ? slots : 1) * width), messages(bytes.size() / width),
          io(messages.size()), from(messages.size()), kept(messages.size()) {}

    /// Receives the datagrams waiting, up to slots of them (flags as for
    /// recvmmsg, e.g. MSG_DONTWAIT): how many of the kernel's were kept (0
    /// when only foreign ones came), or -1 with errno set.
    ssize_t receive(int fd, int flags) {
        for (size_t i = 0; i < messages.size(); i++) {
            io[i] = {bytes.data() + i * width, width};
            from[i] = {};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof(from[i]);
            messages[i].msg_hdr.msg_iov = &io[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        int got = sys::recvmmsg(fd, messages.data(), static_cast<unsigned>(messages.size()), flags, nullptr);
        if (got < 0) {
            count = 0;
            filled = false;
            return -1;
        }
        filled = static_cast<size_t>(got) == messages.size();
        count = 0;
        for (size_t i = 0; i < static_cast<size_t>(got); i++) {
            const msghdr& header = messages[i].msg_hdr;
            if (senderPort(from[i], header.msg_namelen) != 0) {
                foreign++;
                continue;
            }
            kept[count++] = i;
        }
        return static_cast<ssize_t>(count);
    }

    /// The bytes of the i-th datagram kept by the last receive.
    const char* data(size_t i) const { return bytes.data() + kept[i] * width; }
    /// The bytes of it held in its slot.
    size_t size(size_t i) const {
        size_t length = messages[kept[i]].msg_len;
        return length < width ? length : width;
    }
    /// True when it arrived cut (longer than a slot).
    bool truncated(size_t i) const { return (messages[kept[i]].msg_hdr.msg_flags & MSG_TRUNC) != 0; }
    /// True when the last receive filled every slot: more may be waiting.
    bool full() const { return filled; }

    /// Datagrams skipped since the last call because a process, not the
    /// kernel, sent them; resets the count.
    size_t takeForeign() {
        size_t skipped = foreign;
        foreign = 0;
        return skipped;
    }

private:
    size_t width;
    std::vector<char> bytes;
    std::vector<mmsghdr> messages;
    std::vector<iovec> io;
    std::vector<sockaddr_nl> from;
    std::vector<size_t> kept;
    size_t count = 0;
    bool filled = false;
    size_t foreign = 0;
};

} // namespace detail
} // namespace VELK
