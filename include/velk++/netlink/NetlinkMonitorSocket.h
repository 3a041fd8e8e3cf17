// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkRouteSocket.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <linux/rtnetlink.h>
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
        return channel.readReady(
            maxDatagrams, [&](const char* data, size_t size, bool cut) { deliver(data, size, cut, callback); },
            [&] { callback(NetlinkEvent::overrun(ENOBUFS)); });
    }

    /// Hands every message of one datagram to callback (also usable on
    /// bytes from elsewhere, e.g. a capture).
    static void deliver(const char* data, size_t size, bool cut, const Callback& callback) {
        NetlinkChannel::deliver(
            data, size, cut,
            [&](const NetlinkChannel::Record& record) {
                NetlinkEvent event;
                try {
                    event = NetlinkEvent::fromMessage(record.bytes, record.length);
                } catch (const Exception&) {
                    return false;
                }
                callback(event);
                return true;
            },
            [&](int error) { callback(NetlinkEvent::overrun(error)); });
    }

private:
    NetlinkRouteSocket socket;
};

} // namespace VELK
