// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SocketDatagram.h>

#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

namespace VELK {

/// Interface name <-> index, asked of the kernel through a UDP socket.
///
/// Ownership: owns the socket it asks through (closed with the object).
/// Errors: name() throws "Invalid ifindex %d" for an index the kernel does
/// not know; index() throws "Invalid argument %s" for a null name, one
/// longer than MAX_NAME (without asking the kernel) or one the kernel does
/// not know; socket creation throws as Socket does. Nothing asserts.
/// Thread-safety: none; one object serves one thread.
/// \ingroup sockets
class InterfaceNameIndex : public SocketDatagram {
public:
    /// The longest interface name the kernel keeps (IFNAMSIZ less the NUL).
    static constexpr size_t MAX_NAME = IFNAMSIZ - 1;

    /// Opens the UDP socket the queries go through.
    InterfaceNameIndex() : SocketDatagram(INET, IPPROTO_UDP) {}

    /// The name of the interface with index ifindex (SIOCGIFNAME); throws
    /// "Invalid ifindex %d" when there is none.
    CharString name(int ifindex) {
        ifreq request;
        memset(&request, 0, sizeof(request));
        request.ifr_ifindex = ifindex;
        if (ioctl(SIOCGIFNAME, &request) < 0) {
            sys::reject(0, VELK_HERE, "Invalid ifindex %d", ifindex);
        }
        char text[IFNAMSIZ + 1];
        snprintf(text, sizeof(text), "%.*s", static_cast<int>(IFNAMSIZ), request.ifr_name);
        return CharString(text, true);
    }

    /// The name of ifindex as a std::string; throws as name().
    std::string nameString(int ifindex) { return name(ifindex).str(); }

    /// The index of the interface called ifname; throws as index(const char*).
    int index(std::string_view ifname) { return index(detail::cString(ifname).c_str()); }

    /// The index of the interface called name (SIOCGIFINDEX); throws
    /// "Invalid argument %s" for a bad or unknown name.
    int index(const char* name) {
        if (name == nullptr || strlen(name) > MAX_NAME) {
            sys::reject(0, VELK_HERE, "Invalid argument %s",
                        name != nullptr ? tool::escapeText(name).c_str() : "(null)");
        }
        ifreq request;
        memset(&request, 0, sizeof(request));
        snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name);
        if (ioctl(SIOCGIFINDEX, &request) < 0) {
            sys::reject(0, VELK_HERE, "Invalid argument %s", tool::escapeText(name).c_str());
        }
        return request.ifr_ifindex;
    }
};

} // namespace VELK
