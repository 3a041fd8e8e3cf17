// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <vector>

#ifndef SOL_NETLINK
#define SOL_NETLINK 270
#endif

namespace VELK {

/// The one place a netlink socket of any protocol is made and read: every
/// netlink class (routing, generic, process events) opens its socket here
/// and classifies each receive with readReady(), so close-on-exec, the port
/// id, the receive buffer, the acknowledgement options, group joins and what
/// an overrun means are decided once.
///
/// Ownership: owns its descriptor (movable, not copyable). Errors: the
/// constructor, join() and setReceiveBuffer() throw `Exception` with the
/// errno; readReady() throws for a failed receive that is no overrun.
/// Thread-safety: none; one user at a time.
/// \ingroup netlink
class NetlinkSocket : public CommonObject {
public:
    /// How the socket is made.
    struct Setup {
        int protocol = NETLINK_ROUTE;  ///< NETLINK_ROUTE, NETLINK_GENERIC, NETLINK_CONNECTOR, ...
        int type = SOCK_RAW;           ///< SOCK_RAW or SOCK_DGRAM (the same to netlink)
        bool nonBlocking = false;      ///< SOCK_NONBLOCK
        int rcvbuf = 0;                ///< the receive buffer in bytes (0: the kernel's default)
        bool bind = true;              ///< bind to a port the kernel picks and read it back
        uint32_t bindGroups = 0;       ///< the group mask given to bind (the connector's groups)
        std::vector<unsigned> groups;  ///< groups joined after the bind
        bool acknowledgements = false; ///< extended, capped acknowledgements where the kernel has them
        const char* name = "netlink";  ///< what the socket is called in a failure
    };

    /// No socket.
    NetlinkSocket() = default;

    /// A socket made as setup says.
    explicit NetlinkSocket(const Setup& setup) {
        int fd = open(setup.type | (setup.nonBlocking ? SOCK_NONBLOCK : 0), setup.protocol, setup.name);
        owned.setFD(fd);
        if (setup.acknowledgements) {
            int on = 1;
            // Older kernels lack these; the socket works without them.
            (void)sys::setsockopt(fd, SOL_NETLINK, NETLINK_EXT_ACK, &on, sizeof(on));
            (void)sys::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof(on));
        }
        if (setup.rcvbuf > 0) {
            setReceiveBuffer(setup.rcvbuf);
        }
        if (!setup.bind) {
            return;
        }
        sockaddr_nl address = {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = setup.bindGroups;
        if (sys::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to bind: ");
        }
        for (unsigned group : setup.groups) {
            join(group);
        }
        socklen_t size = sizeof(address);
        if (sys::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to read the port id: ");
        }
        port = address.nl_pid;
    }

    /// A close-on-exec netlink descriptor of type and protocol, unbound, for
    /// an owner of its own; throws naming the socket as name.
    static int open(int type, int protocol, const char* name = "netlink") {
        int fd = sys::socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol);
        if (fd < 0) {
            sys::fail(errno, VELK_HERE, "Failed to create a %s socket: ", name);
        }
        return fd;
    }

    /// The descriptor (-1 when none).
    int descriptor() const { return owned.getFD(); }
    /// The port id the kernel bound the socket to (0 before a bind).
    uint32_t portId() const { return port; }

    /// Joins multicast group (NETLINK_ADD_MEMBERSHIP).
    void join(unsigned group) { join(owned.getFD(), group); }
    /// The same on a netlink descriptor owned elsewhere.
    static void join(int fd, unsigned group) {
        if (sys::setsockopt(fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to join netlink group %u: ", group);
        }
    }

    /// Sets the receive buffer (the kernel doubles it; root may exceed rmem_max).
    void setReceiveBuffer(int bytes) {
        int fd = owned.getFD();
        if (sys::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0 &&
            sys::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to set the receive buffer: ");
        }
    }

    /// Asks the kernel to check requests strictly and to apply the filters
    /// of a dump request (table, device); false when the kernel cannot.
    bool setStrictChecking(bool on) {
        int value = on ? 1 : 0;
        return sys::setsockopt(owned.getFD(), SOL_NETLINK, NETLINK_GET_STRICT_CHK, &value, sizeof(value)) == 0;
    }

    /// Reads what a non-blocking netlink source has waiting, in at most
    /// maxReads receives. receive() makes one (its result, -1 with errno
    /// set); what it got goes to datagram(length), an overrun of the socket
    /// (ENOBUFS: the kernel dropped messages, the reader must resync) to
    /// overrun(); either returns false to stop reading. Stops at once when
    /// nothing is waiting. The number of receives that gave a datagram or an
    /// overrun; any other failure throws.
    template <typename Receive, typename Datagram, typename Overrun>
    static size_t readReady(Receive&& receive, size_t maxReads, Datagram&& datagram, Overrun&& overrun) {
        size_t count = 0;
        while (count < maxReads) {
            ssize_t n = receive();
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    break;
                }
                if (errno != ENOBUFS) {
                    int saved = errno;
                    sys::fail(saved, VELK_HERE, "Failed to receive: ");
                }
                count++;
                if (!overrun()) {
                    break;
                }
                continue;
            }
            count++;
            if (!datagram(n)) {
                break;
            }
        }
        return count;
    }

private:
    FileDescriptor owned;
    uint32_t port = 0;
};

} // namespace VELK
