// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/SockAddr.h>
#include <velk++/Socket.h>
#include <velk++/sys/System.h>

#include <cassert>
#include <netdb.h>
#include <sys/socket.h>

namespace VELK {

/// A datagram (UDP) socket: one datagram per call, to and from an address.
///
/// Ownership: owns its descriptor (moves hand it on, as Socket). Errors: as
/// Socket; recvFrom and sendTo return the system result and throw only
/// "Invalid socket". Thread-safety: one object is used by one thread at a time.
/// \ingroup sockets
class SocketDatagram : public Socket {
public:
    /// A socket of the family, type and protocol of one address-information entry.
    explicit SocketDatagram(const addrinfo* info) : Socket(info) {}

    /// A datagram socket of family and protocol.
    SocketDatagram(ADDRESS_FAMILY family, int proto) : Socket(family, DATAGRAM, proto) {}

    /// Bytes received or -1; the sender is written into from (cut to its
    /// size when the sender's address is longer).
    int recvFrom(char* buffer, int size, int flags, SockAddr& from) {
        assert(buffer);
        assert(size > 0);
        socklen_t length = from.getSize();
        return static_cast<int>(
            sys::recvfrom(getSocket(), buffer, static_cast<size_t>(size), flags, from.getAddress(), &length));
    }

    /// Sends one datagram to to; nothing is sent for a length below 1 (an
    /// empty datagram is not echoed). The system result.
    int sendTo(const char* buffer, int length, int flags, SockAddr& to) {
        int descriptor = getSocket();
        if (length < 1) {
            return 0;
        }
        assert(buffer);
        return static_cast<int>(
            sys::sendto(descriptor, buffer, static_cast<size_t>(length), flags, to.getAddress(), to.getSize()));
    }
};

} // namespace VELK
