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

namespace VELK {

// Interface name <-> index, asked of the kernel through a UDP socket.
class InterfaceNameIndex : public SocketDatagram {
public:
    // The longest interface name the kernel keeps (IFNAMSIZ less the NUL).
    static constexpr size_t MAX_NAME = IFNAMSIZ - 1;

    InterfaceNameIndex() : SocketDatagram(INET, IPPROTO_UDP) {}

    CharString name(int ifindex) {
        ifreq request;
        memset(&request, 0, sizeof(request));
        request.ifr_ifindex = ifindex;
        if (ioctl(SIOCGIFNAME, &request) < 0) {
            throw Exception("%s (%d) %s: Invalid ifindex %d", VELK_HERE, ifindex);
        }
        char text[IFNAMSIZ + 1];
        snprintf(text, sizeof(text), "%.*s", static_cast<int>(IFNAMSIZ), request.ifr_name);
        return CharString(text, true);
    }

    /// The name of ifindex as a std::string; throws as name().
    std::string nameString(int ifindex) { return name(ifindex).str(); }

    /// The index of the interface called ifname; throws as index(const char*).
    int index(std::string_view ifname) { return index(detail::cString(ifname).c_str()); }

    int index(const char* name) {
        if (name == nullptr || strlen(name) > MAX_NAME) {
            throw Exception("%s (%d) %s: Invalid argument %s", VELK_HERE, name != nullptr ? name : "(null)");
        }
        ifreq request;
        memset(&request, 0, sizeof(request));
        snprintf(request.ifr_name, sizeof(request.ifr_name), "%s", name);
        if (ioctl(SIOCGIFINDEX, &request) < 0) {
            throw Exception("%s (%d) %s: Invalid argument %s", VELK_HERE, name);
        }
        return request.ifr_ifindex;
    }
};

} // namespace VELK
