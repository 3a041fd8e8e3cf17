// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <exception>
#include <functional>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <vector>

namespace VELK {

/// A non-blocking socket joined to routing notification groups, for an
/// event loop: watch `descriptor()` for readable, then call `readReady()`,
/// which hands each message to a callback as a `NetlinkEvent` and prints
/// nothing.
///
/// Nothing is lost in silence: an overrun of the socket (ENOBUFS), a
/// datagram that still arrived cut, or a message that cannot be read is
/// handed over as an `NetlinkEvent::OVERRUN` event (the reader should read
/// its tables again). Ownership: owns its socket. Errors: the constructor
/// and readReady() throw `Exception` with the errno on any other failure;
/// an exception from the callback reaches the caller once the datagram in
/// hand has been handed over. Thread-safety: none; one reader.
/// \ingroup netlink
class NetlinkMonitorSocket : public CommonObject {
public:
    /// What readReady() hands each event to.
    using Callback = std::function<void(const NetlinkEvent&)>;

    /// The groups of links, IPv4 and IPv6 addresses and routes, and neighbours.
    static std::vector<unsigned> allGroups() {
        return {RTNLGRP_LINK,       RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR,
                RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE,  RTNLGRP_NEIGH};
    }

    /// A monitor of the RTNLGRP_* groups given, with a receive buffer of
    /// rcvbuf bytes when not 0.
    explicit NetlinkMonitorSocket(const std::vector<unsigned>& groups = allGroups(), int rcvbuf = 0)
        : socket(groups, true, rcvbuf) {}

    /// The non-blocking descriptor to watch for readable.
    int descriptor() const { return socket.descriptor(); }

    /// The socket itself (for its options).
    NetlinkRouteSocket& routeSocket() { return socket; }

    /// Reads what is ready (at most maxDatagrams datagrams) and hands each
    /// message to callback. The number of datagrams read (0 when none was ready).
    size_t readReady(const Callback& callback, size_t maxDatagrams = 256) {
        return readReady(socket, callback, maxDatagrams);
    }

    /// The same on any channel that receives notifications (a stand-in in tests).
    static size_t readReady(NetlinkChannel& channel, const Callback& callback, size_t maxDatagrams = 256) {
        size_t count = 0;
        while (count < maxDatagrams) {
            ssize_t n = channel.receive(MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if (errno == ENOBUFS) {
                    count++;
                    callback(NetlinkEvent::overrun(ENOBUFS));
                    continue;
                }
                int saved = errno;
                sys::fail(saved, VELK_HERE, "Failed to receive: ");
            }
            count++;
            deliver(channel.data(), static_cast<size_t>(n), channel.truncated(), callback);
        }
        return count;
    }

    /// Hands every message of one datagram to callback (also usable on
    /// bytes from elsewhere, e.g. a capture).
    static void deliver(const char* data, size_t size, bool cut, const Callback& callback) {
        std::exception_ptr failure;
        auto call = [&](const NetlinkEvent& event) {
            try {
                callback(event);
            } catch (...) {
                if (!failure) {
                    failure = std::current_exception();
                }
            }
        };
        if (cut) {
            call(NetlinkEvent::overrun(EMSGSIZE));
        }
        using Walker = sys::RecordWalker<sys::NetlinkMessageRecord>;
        Walker walker(data, size);
        walker.each([&](const Walker::Record& record) {
            const __u16 type = record.header.nlmsg_type;
            if (type == NLMSG_NOOP || type == NLMSG_DONE || type == NLMSG_ERROR) {
                return;
            }
            bool parsed = false;
            NetlinkEvent event;
            try {
                event = NetlinkEvent::fromMessage(record.bytes, record.length);
                parsed = true;
            } catch (const Exception&) {
                call(NetlinkEvent::overrun(EINVAL));
            }
            if (parsed) {
                call(event);
            }
        });
        if (walker.malformed()) {
            call(NetlinkEvent::overrun(EINVAL));
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

private:
    NetlinkRouteSocket socket;
};

} // namespace VELK
