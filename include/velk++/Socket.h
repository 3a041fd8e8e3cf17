// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/CloseHook.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>
#include <velk++/sys/System.h>

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace VELK {

/// The Linux address families a socket is made for.
enum ADDRESS_FAMILY {
    UNIX = 1,      ///< AF_UNIX
    INET = 2,      ///< AF_INET
    AX25 = 3,      ///< AF_AX25
    IPX = 4,       ///< AF_IPX
    APPLETALK = 5, ///< AF_APPLETALK
    ATMVC = 8,     ///< AF_ATMPVC
    X25 = 9,       ///< AF_X25
    INET6 = 10,    ///< AF_INET6
    NETLINK = 16,  ///< AF_NETLINK
    PACKET = 17,   ///< AF_PACKET
};

/// The Linux socket types.
enum SOCKET_TYPE {
    STREAM = 1,    ///< SOCK_STREAM
    DATAGRAM = 2,  ///< SOCK_DGRAM
    RAW = 3,       ///< SOCK_RAW
    RDM = 4,       ///< SOCK_RDM
    SEQPACKET = 5, ///< SOCK_SEQPACKET
};

/// Owns one socket descriptor.
///
/// Ownership: the object exists only with a descriptor (the constructor
/// throws otherwise); close() gives it up exactly once, and every later call
/// that needs it throws "Invalid socket". A move hands the descriptor on and
/// leaves the source without one; copying would make two owners of one
/// descriptor, so it is not allowed.
/// Errors: failed system calls of the server calls (listen, accept, shutdown,
/// options, non-blocking mode, sendSome) throw Exception keeping errno;
/// send() and recv() return the system result; null pointers and
/// non-positive sizes assert. Thread-safety: one object is used by one thread
/// at a time.
/// \ingroup sockets
class Socket : public CommonObject {
public:
    /// socket(family, type, protocol); throws when it fails.
    Socket(ADDRESS_FAMILY family, SOCKET_TYPE type, int proto)
        : address_family(family), socket_type(type), protocol(proto), fd(-1), autoClose(true) {
        create();
    }

    /// A socket of the family, type and protocol of one address-information entry.
    explicit Socket(const addrinfo* info) : address_family(0), socket_type(0), protocol(0), fd(-1), autoClose(true) {
        assert(info);
        address_family = info->ai_family;
        socket_type = info->ai_socktype;
        protocol = info->ai_protocol;
        create();
    }

    /// Takes over a descriptor made elsewhere (accept(2), say); throws
    /// "Invalid argument" for a negative one.
    Socket(int descriptor, int family, int type, int proto)
        : address_family(family), socket_type(type), protocol(proto), fd(-1), autoClose(true) {
        if (descriptor < 0) {
            sys::reject(EBADF, VELK_HERE, "Invalid argument");
        }
        fd = descriptor;
    }

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    /// Takes the descriptor of other, which is left without one.
    Socket(Socket&& other) noexcept
        : CommonObject(other), address_family(other.address_family), socket_type(other.socket_type),
          protocol(other.protocol), fd(std::exchange(other.fd, -1)), autoClose(other.autoClose) {}

    /// Closes the descriptor held (when it closes automatically), then takes the one of other.
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            if (autoClose) {
                close();
            }
            address_family = other.address_family;
            socket_type = other.socket_type;
            protocol = other.protocol;
            fd = std::exchange(other.fd, -1);
            autoClose = other.autoClose;
        }
        return *this;
    }

    /// Closes the descriptor unless noAutoClose() was called.
    ~Socket() override {
        if (autoClose) {
            close();
        }
    }

    /// The descriptor; throws "Invalid socket" when there is none.
    int getSocket() {
        if (fd == -1) {
            sys::reject(EBADF, VELK_HERE, "Invalid socket");
        }
        return fd;
    }

    /// Closes the descriptor; false when there was none.
    // The descriptor is gone after close(2) whatever it returns (Linux
    // releases it even on EINTR), so it is forgotten before the call.
    bool close() {
        if (fd == -1) {
            return false;
        }
        int closing = fd;
        fd = -1;
        detail::CloseHook::closing(closing);
        sys::close(closing);
        return true;
    }

    /// bind(2); throws "Failed to bind" when it fails.
    int bind(sockaddr* addr, socklen_t size) {
        assert(addr);
        assert(size > 0);
        int rc = sys::bind(getSocket(), addr, size);
        if (rc < 0) {
            sys::fail(errno, VELK_HERE, "Failed to bind: ");
        }
        return rc;
    }

    /// bind(2) to an address object.
    int bind(SockAddr& addr) { return bind(addr.getAddress(), addr.getSize()); }

    /// bind(2) to an address object; a null pointer throws "Invalid argument".
    int bind(SockAddr* addr) {
        if (addr == nullptr) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        return bind(*addr);
    }

    /// connect(2); throws "Failed to connect" when it fails.
    int connect(const sockaddr* addr, size_t size) {
        assert(addr);
        assert(size > 0);
        int rc = sys::connect(getSocket(), addr, static_cast<socklen_t>(size));
        if (rc < 0) {
            sys::fail(errno, VELK_HERE, "Failed to connect: ");
        }
        return rc;
    }

    /// connect(2) to an address object.
    int connect(SockAddr& addr) { return connect(addr.getAddress(), addr.getSize()); }

    /// send(2); the system result.
    int send(const char* buff, int len, int flag) {
        assert(buff);
        assert(len > 0);
        return static_cast<int>(sys::send(getSocket(), buff, static_cast<size_t>(len), flag));
    }

    /// recv(2); the system result.
    int recv(char* buff, int len, int flag) {
        assert(buff);
        assert(len > 0);
        return static_cast<int>(sys::recv(getSocket(), buff, static_cast<size_t>(len), flag));
    }

    /// ioctl(2); the system result.
    int ioctl(long request, void* arg) { return sys::ioctl(getSocket(), static_cast<unsigned long>(request), arg); }

    /// ioctl(2) with an int argument; the system result.
    int ioctl(long request, int* arg) { return sys::ioctl(getSocket(), static_cast<unsigned long>(request), arg); }

    /// Non-zero when the descriptor can be written (looks for at most 100 us).
    int isWritable() { return ready() & WRITABLE; }

    /// Non-zero when the descriptor can be read (looks for at most 100 us).
    int isReadable() { return ready() & READABLE; }

    /// Stop closing the descriptor in the destructor (it is handed on).
    void noAutoClose() { autoClose = false; }

    /// The family given at construction.
    int getAddressFamily() { return address_family; }
    /// The type given at construction.
    int getSocketType() { return socket_type; }
    /// The protocol given at construction.
    int getProtocol() { return protocol; }

    /// listen(2); throws "Failed to listen" when it fails.
    void listen(int backlog = SOMAXCONN) {
        if (sys::listen(getSocket(), backlog) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to listen: ");
        }
    }

    /// accept4(2) of one pending connection as a socket of this family and
    /// type; throws "Failed to accept" when it fails (EAGAIN included: see
    /// getErrno()). peer, when given, receives the peer's address.
    Socket accept(SockAddr* peer = nullptr, int flags = SOCK_CLOEXEC) {
        int accepted = acceptDescriptor(peer, flags);
        if (accepted == -1) {
            sys::fail(EAGAIN, VELK_HERE, "Failed to accept: ");
        }
        return Socket(accepted, address_family, socket_type, protocol);
    }

    /// shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR; throws "Failed to shutdown".
    void shutdown(int how) {
        if (sys::shutdown(getSocket(), how) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to shutdown: ");
        }
    }

    /// setsockopt(2) of an int option; throws "Failed to setsockopt".
    void setOption(int level, int name, int value) { setOption(level, name, &value, sizeof(value)); }

    /// setsockopt(2) of any option; throws "Failed to setsockopt".
    void setOption(int level, int name, const void* value, socklen_t size) {
        if (sys::setsockopt(getSocket(), level, name, value, size) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to setsockopt: ");
        }
    }

    /// getsockopt(2) of an int option; throws "Failed to getsockopt".
    int getOption(int level, int name) {
        int value = 0;
        socklen_t size = sizeof(value);
        getOption(level, name, &value, &size);
        return value;
    }

    /// getsockopt(2) of any option (size in: room, out: length); throws "Failed to getsockopt".
    void getOption(int level, int name, void* value, socklen_t* size) {
        if (sys::getsockopt(getSocket(), level, name, value, size) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to getsockopt: ");
        }
    }

    /// Turns O_NONBLOCK on or off; throws "Failed to fcntl".
    void setNonBlocking(bool on = true) {
        int descriptor = getSocket();
        int flags = sys::fcntl(descriptor, F_GETFL);
        if (flags == -1 || sys::fcntl(descriptor, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to fcntl: ");
        }
    }

    /// True when O_NONBLOCK is set; throws "Failed to fcntl".
    bool isNonBlocking() {
        int flags = sys::fcntl(getSocket(), F_GETFL);
        if (flags == -1) {
            sys::fail(errno, VELK_HERE, "Failed to fcntl: ");
        }
        return (flags & O_NONBLOCK) != 0;
    }

    /// The local port the socket is bound to (host byte order; 0 when not an
    /// internet socket); throws "Failed to getsockname".
    unsigned short getLocalPort() {
        sockaddr_storage local;
        socklen_t size = sizeof(local);
        if (sys::getsockname(getSocket(), reinterpret_cast<sockaddr*>(&local), &size) == -1) {
            sys::fail(errno, VELK_HERE, "Failed to getsockname: ");
        }
        if (local.ss_family == AF_INET) {
            return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        }
        if (local.ss_family == AF_INET6) {
            return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
        }
        return 0;
    }

    /// Sends what the kernel takes now of data (MSG_NOSIGNAL: a closed peer
    /// is an error, not SIGPIPE). Returns the bytes taken, 0 when none can be
    /// (EAGAIN on a non-blocking socket); throws "Failed to send" otherwise.
    size_t sendSome(std::string_view data) {
        int descriptor = getSocket();
        if (data.empty()) {
            return 0;
        }
        ssize_t sent;
        do {
            sent = sys::send(descriptor, data.data(), data.size(), MSG_NOSIGNAL);
        } while (sent == -1 && errno == EINTR);
        if (sent == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            sys::fail(errno, VELK_HERE, "Failed to send: ");
        }
        return static_cast<size_t>(sent);
    }

protected:
    /// accept4(2): the new descriptor, or -1 when no connection is pending
    /// (EAGAIN, or one that was aborted before it was taken); throws otherwise.
    int acceptDescriptor(SockAddr* peer, int flags) {
        int listening = getSocket();
        socklen_t size = peer != nullptr ? peer->getSize() : 0;
        int accepted;
        do {
            accepted = sys::accept4(listening, peer != nullptr ? peer->getAddress() : nullptr,
                                    peer != nullptr ? &size : nullptr, flags);
        } while (accepted == -1 && errno == EINTR);
        if (accepted == -1) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
                return -1;
            }
            sys::fail(errno, VELK_HERE, "Failed to accept: ");
        }
        return accepted;
    }

    /// The family given at construction.
    int address_family;
    /// The type given at construction.
    int socket_type;
    /// The protocol given at construction.
    int protocol;
    /// The descriptor, -1 when none.
    int fd;
    /// While set, the destructor closes the descriptor.
    bool autoClose;

private:
    enum { READABLE = 1, WRITABLE = 2 };

    void create() {
        fd = sys::socket(address_family, socket_type, protocol);
        if (fd == -1) {
            sys::reject(errno, __FILE__, __LINE__, "Socket",
                        "Failed to create a socket: address_family=%d, socket_type=%d, protocol=%d", address_family,
                        socket_type, protocol);
        }
    }

    // A 100 microsecond look at the descriptor. poll has no limit on the
    // descriptor number (an fd_set holds only 1024); the events counted
    // are the ones select would report as readable or writable.
    int ready() {
        pollfd entry;
        entry.fd = getSocket();
        entry.events = POLLIN | POLLOUT;
        entry.revents = 0;
        timespec timeout = {0, 100 * 1000};
        if (sys::ppoll(&entry, 1, &timeout, nullptr) <= 0) {
            return 0;
        }
        int result = 0;
        if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
            result |= READABLE;
        }
        if (entry.revents & (POLLOUT | POLLERR)) {
            result |= WRITABLE;
        }
        return result;
    }
};

} // namespace VELK
