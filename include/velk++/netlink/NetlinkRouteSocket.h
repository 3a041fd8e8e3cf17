// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/DatagramBuffer.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/NetlinkSocket.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <vector>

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
                                int protocol = NETLINK_ROUTE)
        : owned(setup(groups, nonBlocking, rcvbuf, protocol)) {}

    /// Takes over other's descriptor.
    NetlinkRouteSocket(NetlinkRouteSocket&& other) noexcept = default;
    /// Closes the held descriptor and takes over other's.
    NetlinkRouteSocket& operator=(NetlinkRouteSocket&& other) noexcept = default;
    NetlinkRouteSocket(const NetlinkRouteSocket&) = delete;
    NetlinkRouteSocket& operator=(const NetlinkRouteSocket&) = delete;

    /// The descriptor (for poll or an event loop).
    int descriptor() const override { return owned.descriptor(); }

    /// Asks the kernel to check requests strictly and to apply the filters
    /// of a dump request (table, device); false when the kernel cannot.
    bool setStrictChecking(bool on) { return owned.setStrictChecking(on); }

    /// Sets the receive buffer (the kernel doubles it; root may exceed rmem_max).
    void setReceiveBuffer(int bytes) { owned.setReceiveBuffer(bytes); }

    /// Joins multicast group (one of the protocol's groups).
    void join(unsigned group) { owned.join(group); }

    /// Sends one request record whole; throws otherwise.
    void send(const void* bytes, size_t length) override {
        for (;;) {
            ssize_t sent = sys::send(owned.descriptor(), bytes, length, 0);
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
            ssize_t n = buffer.receive(owned.descriptor(), flags);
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
    uint32_t portId() const override { return owned.portId(); }

private:
    static NetlinkSocket::Setup setup(const std::vector<unsigned>& groups, bool nonBlocking, int rcvbuf, int protocol) {
        NetlinkSocket::Setup made;
        made.protocol = protocol;
        made.nonBlocking = nonBlocking;
        made.rcvbuf = rcvbuf;
        made.groups = groups;
        made.acknowledgements = true;
        return made;
    }

    NetlinkSocket owned;
    size_t ignored = 0;
    detail::DatagramBuffer buffer;
};

} // namespace VELK
