// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VELK {

enum ADDRESS_FAMILY {
    UNIX = 1,
    INET = 2,
    AX25 = 3,
    IPX = 4,
    APPLETALK = 5,
    ATMVC = 8,
    X25 = 9,
    INET6 = 10,
    NETLINK = 16,
    PACKET = 17,
};

enum SOCKET_TYPE {
    STREAM = 1,
    DATAGRAM = 2,
    RAW = 3,
    RDM = 4,
    SEQPACKET = 5,
};

// Owns one socket descriptor. The object exists only with a descriptor
// (the constructor throws otherwise); close() gives it up exactly once, and
// every later call that needs it throws "Invalid socket". Copying would
// make two owners of one descriptor, so it is not allowed.
class Socket : public CommonObject {
public:
    Socket(ADDRESS_FAMILY family, SOCKET_TYPE type, int protocol_)
        : address_family(family), socket_type(type), protocol(protocol_), fd(-1), autoClose(true) {
        create();
    }

    explicit Socket(const addrinfo* info) : address_family(0), socket_type(0), protocol(0), fd(-1), autoClose(true) {
        assert(info);
        address_family = info->ai_family;
        socket_type = info->ai_socktype;
        protocol = info->ai_protocol;
        create();
    }

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    ~Socket() override {
        if (autoClose) {
            close();
        }
    }

    int getSocket() {
        if (fd == -1) {
            throw Exception("%s (%d) %s: Invalid socket", VELK_HERE);
        }
        return fd;
    }

    // The descriptor is gone after close(2) whatever it returns (Linux
    // releases it even on EINTR), so it is forgotten before the call.
    bool close() {
        if (fd == -1) {
            return false;
        }
        int closing = fd;
        fd = -1;
        ::close(closing);
        return true;
    }

    int bind(sockaddr* addr, socklen_t size) {
        assert(addr);
        assert(size > 0);
        int rc = ::bind(getSocket(), addr, size);
        if (rc < 0) {
            throw Exception("%s (%d) %s: Failed to bind: %s", VELK_HERE, error());
        }
        return rc;
    }

    int bind(SockAddr& addr) { return bind(addr.getAddress(), addr.getSize()); }

    int bind(SockAddr* addr) {
        if (addr == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        return bind(*addr);
    }

    int connect(const sockaddr* addr, size_t size) {
        assert(addr);
        assert(size > 0);
        int rc = ::connect(getSocket(), addr, static_cast<socklen_t>(size));
        if (rc < 0) {
            throw Exception("%s (%d) %s: Failed to connect: %s", VELK_HERE, strerror(errno));
        }
        return rc;
    }

    int connect(SockAddr& addr) { return connect(addr.getAddress(), addr.getSize()); }

    int send(const char* buff, int len, int flag) {
        assert(buff);
        assert(len > 0);
        return static_cast<int>(::send(getSocket(), buff, static_cast<size_t>(len), flag));
    }

    int recv(char* buff, int len, int flag) {
        assert(buff);
        assert(len > 0);
        return static_cast<int>(::recv(getSocket(), buff, static_cast<size_t>(len), flag));
    }

    int ioctl(long request, void* arg) { return ::ioctl(getSocket(), static_cast<unsigned long>(request), arg); }

    int ioctl(long request, int* arg) { return ::ioctl(getSocket(), static_cast<unsigned long>(request), arg); }

    int isWritable() { return ready() & WRITABLE; }

    int isReadable() { return ready() & READABLE; }

    // Stop closing the descriptor in the destructor (it is handed on).
    void noAutoClose() { autoClose = false; }

    int getAddressFamily() { return address_family; }
    int getSocketType() { return socket_type; }
    int getProtocol() { return protocol; }

protected:
    int address_family;
    int socket_type;
    int protocol;
    int fd;
    bool autoClose;

private:
    enum { READABLE = 1, WRITABLE = 2 };

    void create() {
        fd = ::socket(address_family, socket_type, protocol);
        if (fd == -1) {
            throw Exception("%s (%d) %s: Failed to create a socket: address_family=%d, socket_type=%d, protocol=%d",
                            __FILE__, __LINE__, "Socket", address_family, socket_type, protocol);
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
        if (::ppoll(&entry, 1, &timeout, nullptr) <= 0) {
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
