// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/DatagramBuffer.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace VELK {

/// A routing netlink socket, bound, with extended acknowledgements on.
///
/// Owns its descriptor (closed by the destructor; movable, not copyable)
/// and a `detail::DatagramBuffer` that receives whole datagrams, the
/// kernel's only (others are counted in ignoredDatagrams()). Errors:
/// the constructor and send() throw `Exception` with the errno; receive()
/// returns -1 with errno set. Thread-safety: none; one user at a time.
/// \ingroup netlink
class NetlinkRouteSocket : public NetlinkChannel {
public:
    /// A socket joined to the RTNLGRP_* groups listed (none for a request
    /// socket), non-blocking when asked, with a receive buffer of rcvbuf
    /// bytes when rcvbuf is not 0. Another netlink protocol (NETLINK_GENERIC)
    /// gets the same socket core: its groups are that protocol's.
    explicit NetlinkRouteSocket(const std::vector<unsigned>& groups = {}, bool nonBlocking = false, int rcvbuf = 0,
                                int protocol = NETLINK_ROUTE) {
        int type = SOCK_RAW | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0);
        int fd = sys::socket(AF_NETLINK, type, protocol);
        if (fd < 0) {
            sys::fail(errno, VELK_HERE, "Failed to create a netlink socket: ");
        }
        owned.setFD(fd);
        {
            int on = 1;
            // Older kernels lack these; the socket works without them.
            (void)sys::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on));
            (void)sys::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof(on));
            if (rcvbuf > 0) {
                setReceiveBuffer(rcvbuf);
            }
            sockaddr_nl address = {};
            address.nl_family = AF_NETLINK;
            if (sys::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                sys::fail(errno, VELK_HERE, "Failed to bind: ");
            }
            for (unsigned group : groups) {
                if (sys::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
                    sys::fail(errno, VELK_HERE, "Failed to join a group: ");
                }
            }
            socklen_t size = sizeof(address);
            if (sys::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                sys::fail(errno, VELK_HERE, "Failed to read the port id: ");
            }
            port = address.nl_pid;
        }
    }

    /// Takes over other's descriptor.
    NetlinkRouteSocket(NetlinkRouteSocket&& other) noexcept = default;
    /// Closes the held descriptor and takes over other's.
    NetlinkRouteSocket& operator=(NetlinkRouteSocket&& other) noexcept = default;
    NetlinkRouteSocket(const NetlinkRouteSocket&) = delete;
    NetlinkRouteSocket& operator=(const NetlinkRouteSocket&) = delete;

    /// The descriptor (for poll or an event loop).
    int descriptor() const override { return owned.getFD(); }

    /// Asks the kernel to check requests strictly and to apply the filters
    /// of a dump request (table, device); false when the kernel cannot.
    bool setStrictChecking(bool on) {
        int value = on ? 1 : 0;
        return sys::setsockopt(owned.getFD(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &value, sizeof(value)) == 0;
    }

    /// Joins one more RTNLGRP_* group; false when the kernel has no such
    /// group (an older kernel), the socket unchanged.
    bool joinGroup(unsigned group) {
        return sys::setsockopt(owned.getFD(), SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) == 0;
    }

    /// Sets the receive buffer (the kernel doubles it; root may exceed rmem_max).
    void setReceiveBuffer(int bytes) {
        int fd = owned.getFD();
        if (sys::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
            sys::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to set the receive buffer: ");
        }
    }

    /// Sends one request record whole; throws otherwise.
    void send(const void* bytes, size_t length) override {
        for (;;) {
            ssize_t sent = sys::send(owned.getFD(), bytes, length, 0);
            if (sent == static_cast<ssize_t>(length)) {
                return;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            if (sent < 0) {
                sys::fail(errno, VELK_HERE, "Failed to send: ");
            }
            sys::reject(EIO, VELK_HERE, "Sent %zd of %zu bytes", sent, length);
        }
    }

    /// Receives one whole datagram; its length, or -1 with errno set.
    ssize_t receive(int flags) override {
        for (;;) {
            ssize_t n = buffer.receive(owned.getFD(), flags);
            ignored += buffer.takeForeign();
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return n;
        }
    }
    /// Datagrams skipped so far because another process, not the kernel,
    /// sent them to this socket's port (a forged notification or answer).
    size_t ignoredDatagrams() const { return ignored; }
    /// The bytes of the last datagram received.
    const char* data() const override { return buffer.data(); }
    /// True when the last datagram still arrived cut.
    bool truncated() const override { return buffer.truncated(); }
    /// The port id the kernel gave the socket.
    uint32_t portId() const override { return port; }

private:
    FileDescriptor owned;
    uint32_t port = 0;
    size_t ignored = 0;
    detail::DatagramBuffer buffer;
};

} // namespace VELK
