// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/NetlinkSocket.h>
#include <velk++/Socket.h>

#include <linux/netlink.h>

namespace VELK {

/// A socket of the kernel's routing netlink service. Everything else
/// (bind, send, recv, close) is the plain Socket's.
///
/// Ownership: owns its descriptor, as a Socket (made close-on-exec by the
/// netlink socket core). Errors: the constructor throws when the socket
/// cannot be made. Thread-safety: none.
/// \ingroup netlink
class SocketNetlink : public Socket {
public:
    /// Builds the object.
    explicit SocketNetlink(SOCKET_TYPE type)
        : Socket(NetlinkSocket::open(type, NETLINK_ROUTE), NETLINK, type, NETLINK_ROUTE) {}
};

} // namespace VELK
