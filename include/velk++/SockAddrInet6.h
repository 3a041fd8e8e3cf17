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

namespace VELK {

// An IPv6 socket address: one sockaddr_in6 and the last text made of it.
class SockAddrInet6 : public SockAddr {
public:
    SockAddrInet6() { memset(&address, 0, sizeof(address)); }

    explicit SockAddrInet6(const sockaddr* sa) {
        memset(&address, 0, sizeof(address));
        if (sa == nullptr) {
            return;
        }
        if (sa->sa_family != AF_INET6) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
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
            throw Exception(EINVAL, "%s (%d) %s: Invalid argument", VELK_HERE);
        }
    }

    SockAddrInet6(const SockAddrInet6& other) : SockAddr(), address(other.address), string(other.string) {}

    SockAddrInet6& operator=(const SockAddrInet6& other) {
        address = other.address;
        string = other.string;
        return *this;
    }

    sockaddr* getAddress() override { return reinterpret_cast<sockaddr*>(&address); }
    socklen_t getSize() override { return sizeof(address); }
    sa_family_t getFamily() override { return address.sin6_family; }

    // The port in host byte order.
    unsigned short getPort() { return ntohs(address.sin6_port); }

    // Valid until the next call or the end of the object.
    const char* toString() override {
        char buffer[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &address.sin6_addr, buffer, sizeof(buffer)) == nullptr) {
            throw Exception("%s (%d) %s: Failed to inet_ntop; %s", VELK_HERE, error());
        }
        string = buffer;
        return string.toString();
    }

    /// The address as text in a std::string; throws as toString().
    std::string str() { return toString(); }

    void display() override {
        printf("Port  %d\n", getPort());
        printf("ipv6 inet_addr = %s\n", toString());
    }

protected:
    sockaddr_in6 address;
    CharString string;
};

} // namespace VELK
