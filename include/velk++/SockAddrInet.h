// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>

#include <arpa/inet.h>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace VELK {

// An IPv4 socket address: one sockaddr_in (port and address in network
// byte order) and the last text made of it.
class SockAddrInet : public SockAddr {
public:
    SockAddrInet() { memset(&address, 0, sizeof(address)); }

    // A dotted address is taken as it is; anything else is looked up as a
    // host name and the first IPv4 address of the answer is used.
    SockAddrInet(const char* host, unsigned short port) {
        assert(host);
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        in_addr_t numeric = inet_addr(host);
        if (numeric != INADDR_NONE) {
            address.sin_addr.s_addr = numeric;
            return;
        }
        hostent* entry = gethostbyname(host);
        if (entry == nullptr || entry->h_addrtype != AF_INET ||
            entry->h_length != static_cast<int>(sizeof(address.sin_addr)) || entry->h_addr_list == nullptr ||
            entry->h_addr_list[0] == nullptr) {
            throw Exception("%s (%d) %s: Failed to gethostbyname; host= %s", VELK_HERE, host);
        }
        memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof(address.sin_addr));
    }

    // An IPv4 record from the system (an interface address, a netmask).
    explicit SockAddrInet(const sockaddr* sa) {
        memset(&address, 0, sizeof(address));
        if (sa == nullptr) {
            return;
        }
        if (sa->sa_family != AF_INET) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        memcpy(&address, sa, sizeof(address));
    }

    SockAddrInet(const SockAddrInet& other) : SockAddr(), address(other.address), string(other.string) {}

    SockAddrInet& operator=(const SockAddrInet& other) {
        address = other.address;
        string = other.string;
        return *this;
    }

    sockaddr* getAddress() override { return reinterpret_cast<sockaddr*>(&address); }
    socklen_t getSize() override { return sizeof(address); }
    sa_family_t getFamily() override { return address.sin_family; }

    // The port in host byte order.
    unsigned short getPort() { return ntohs(address.sin_port); }

    // Valid until the next call or the end of the object.
    const char* toString() override {
        char buffer[256];
        if (inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof(buffer)) == nullptr) {
            throw Exception("%s (%d) %s: Failed to inet_ntop; %s", VELK_HERE, error());
        }
        string = buffer;
        return string.toString();
    }

    void display() override {
        printf("Port  %d\n", getPort());
        printf("ipv4 inet addr = %s\n", toString());
    }

protected:
    sockaddr_in address;
    CharString string;
};

} // namespace VELK
