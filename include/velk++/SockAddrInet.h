// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>
#include <velk++/sys/Error.h>

#include <arpa/inet.h>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace VELK {

/// An IPv4 socket address: one sockaddr_in (port and address in network
/// byte order) and the last text made of it.
///
/// Ownership: holds its record by value and owns the text `toString()`
/// made, which stays valid until the next call or the object's end.
///
/// Errors: a host that is neither a numeric address nor a name the lookup
/// answers throws "Failed to gethostbyname; host= %s"; a system record of
/// another family throws "Invalid argument"; a failed conversion to text
/// throws "Failed to inet_ntop; %s". A null host is a programming error
/// (assertion).
///
/// Thread-safety: none per object. Construction from a name uses the C
/// library's gethostbyname, whose answer is process-wide: make such
/// addresses from one thread at a time.
/// \ingroup sockets
class SockAddrInet : public SockAddr {
public:
    /// An all-zero record (family 0).
    SockAddrInet() { memset(&address, 0, sizeof(address)); }

    /// The address of `host` (a numeric address, else a name to look up)
    /// and `port`; as the string_view form.
    SockAddrInet(const char* host, unsigned short port) : SockAddrInet(std::string_view(checked(host)), port) {}

    /// The address of `host` and `port`. A host that is a numeric address
    /// in one of the classic dotted forms, and nothing else, is taken as it
    /// is; anything else (also "1.2.3.4 junk") is looked up as a host name
    /// and the first IPv4 address of the answer is used. A host holding a
    /// NUL byte is no name and fails as an unknown one.
    SockAddrInet(std::string_view host, unsigned short port) {
        memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        const std::string name(host);
        if (host.find('\0') == std::string_view::npos) {
            in_addr numeric = {};
            if (isNumeric(host) && inet_aton(name.c_str(), &numeric) != 0) {
                address.sin_addr = numeric;
                return;
            }
            hostent* entry = gethostbyname(name.c_str());
            if (entry != nullptr && entry->h_addrtype == AF_INET &&
                entry->h_length == static_cast<int>(sizeof(address.sin_addr)) && entry->h_addr_list != nullptr &&
                entry->h_addr_list[0] != nullptr) {
                memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof(address.sin_addr));
                return;
            }
        }
        sys::reject(0, VELK_HERE, "Failed to gethostbyname; host= %s", name.c_str());
    }

    /// A copy of an IPv4 record from the system (an interface address, a
    /// netmask); NULL gives the all-zero record.
    explicit SockAddrInet(const sockaddr* sa) {
        memset(&address, 0, sizeof(address));
        if (sa == nullptr) {
            return;
        }
        if (sa->sa_family != AF_INET) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        memcpy(&address, sa, sizeof(address));
    }

    /// A copy of the record and of its last text.
    SockAddrInet(const SockAddrInet& other) : SockAddr(), address(other.address), string(other.string) {}

    /// Copies the record and its last text.
    SockAddrInet& operator=(const SockAddrInet& other) {
        address = other.address;
        string = other.string;
        return *this;
    }

    /// The record, as the socket calls take it.
    sockaddr* getAddress() override { return reinterpret_cast<sockaddr*>(&address); }
    /// The record's size: 16.
    socklen_t getSize() override { return sizeof(address); }
    /// The record's family (AF_INET, or 0 for the all-zero record).
    sa_family_t getFamily() override { return address.sin_family; }

    /// The port in host byte order.
    unsigned short getPort() { return ntohs(address.sin_port); }

    /// The address as dotted text, valid until the next call or the end of
    /// the object.
    const char* toString() override {
        char buffer[256];
        if (inet_ntop(AF_INET, &address.sin_addr, buffer, sizeof(buffer)) == nullptr) {
            sys::fail(errno, VELK_HERE, "Failed to inet_ntop; ");
        }
        string = buffer;
        return string.toString();
    }

    /// The address as dotted text, in a string of its own.
    std::string toStdString() { return toString(); }

    /// Prints "Port  %d" and "ipv4 inet addr = %s", one line each.
    void display() override {
        printf("Port  %d\n", getPort());
        printf("ipv4 inet addr = %s\n", toString());
    }

protected:
    /// The kernel's record.
    sockaddr_in address;
    /// The last text made by `toString()`.
    CharString string;

private:
    static const char* checked(const char* host) {
        assert(host);
        return host;
    }

    // The characters of the classic numeric forms (dotted parts in decimal,
    // octal or hexadecimal). inet_aton itself stops at a blank and takes
    // "1.2.3.4 junk" for 1.2.3.4, so the whole text is checked first.
    static bool isNumeric(std::string_view host) {
        if (host.empty()) {
            return false;
        }
        for (char c : host) {
            bool digit = c >= '0' && c <= '9';
            bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' || c == 'X';
            if (!digit && !hex && c != '.') {
                return false;
            }
        }
        return true;
    }
};

} // namespace VELK
