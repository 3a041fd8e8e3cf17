// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace VELK {

/// What a netlink client needs of its socket: send a request, receive one
/// whole datagram, know its port id. The real one is `NetlinkRouteSocket`;
/// a test puts a stand-in in its place to script what the kernel answers.
///
/// Error contract of implementations: send() throws `Exception` when the
/// request did not go out whole; receive() returns -1 with errno set.
/// Thread-safety: none; one user at a time.
/// \ingroup netlink
class NetlinkChannel : public CommonObject {
public:
    /// Sends one request record whole; throws otherwise.
    virtual void send(const void* bytes, size_t length) = 0;
    /// Receives one whole datagram (flags as for recv, e.g. MSG_DONTWAIT);
    /// its length, or -1 with errno set.
    virtual ssize_t receive(int flags) = 0;
    /// The bytes of the last datagram received.
    virtual const char* data() const = 0;
    /// True when the last datagram still arrived cut.
    virtual bool truncated() const = 0;
    /// The socket's port id (the kernel answers to it).
    virtual uint32_t portId() const = 0;
    /// The descriptor to watch for readable, -1 when there is none (a stand-in).
    virtual int descriptor() const { return -1; }
};

} // namespace VELK
