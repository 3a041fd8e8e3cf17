// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/Error.h>

namespace VELK {

/// An IPv6 socket address: one sockaddr_in6 and the last text made of it.
///
/// Ownership: holds its record by value and owns the text `toString()`
/// made, which stays valid until the next call or the object's end.
///
/// Errors: a system record of another family and a host that is not a
/// numeric IPv6 address throw "Invalid argument"; a failed conversion to
/// text throws "Failed to inet_ntop; %s". Nothing asserts.
///
/// Thread-safety: none per object; distinct objects may be used from
/// distinct threads.
/// \ingroup sockets
class SockAddrInet6 : public SockAddr {
public:
    /// An all-zero record (family 0).
    SockAddrInet6() { memset(&address, 0, sizeof(address)); }

    /// A copy of an IPv6 record from the system (an interface address, a
    /// netmask); NULL gives the all-zero record.
    explicit SockAddrInet6(const sockaddr* sa) {
        memset(&address, 0, sizeof(address));
        if (sa == nullptr) {
            return;
        }
        if (sa->sa_family != AF_INET6) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        memcpy(&address, sa, sizeof(address));
    }

    /// The numeric IPv6 address host ("::1", "::") and port; anything else
    /// throws "Invalid argument" (errno EINVAL).
    SockAddrInet6(std::string_view host, unsigned short port) {
        memset(&address, 0, sizeof(address));
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        if (inet_pton(AF_INET6, detail::cString(host).c_str(), &address.sin6_addr) != 1) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
    }

    /// A copy of the record and of the last text.
    SockAddrInet6(const SockAddrInet6& other) : SockAddr(), address(other.address), string(other.string) {}

    /// Replaces the record and the last text with other's.
    SockAddrInet6& operator=(const SockAddrInet6& other) {
        address = other.address;
        string = other.string;
        return *this;
    }

    sockaddr* getAddress() override { return reinterpret_cast<sockaddr*>(&address); }
    socklen_t getSize() override { return sizeof(address); }
    sa_family_t getFamily() override { return address.sin6_family; }

    /// The port in host byte order.
    unsigned short getPort() { return ntohs(address.sin6_port); }

    /// The address as text ("::1"), valid until the next call or the end of
    /// the object; throws "Failed to inet_ntop; %s".
    const char* toString() override {
        char buffer[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &address.sin6_addr, buffer, sizeof(buffer)) == nullptr) {
            sys::fail(errno, VELK_HERE, "Failed to inet_ntop; ");
        }
        string = buffer;
        return string.toString();
    }

    /// The address as text in a std::string; throws as toString().
    std::string str() { return toString(); }

    /// Prints the port and the address as text, one line each.
    void display() override {
        printf("Port  %d\n", getPort());
        printf("ipv6 inet_addr = %s\n", toString());
    }

protected:
    sockaddr_in6 address; ///< the record, in network byte order
    CharString string;    ///< the last text toString() made
};

} // namespace VELK
