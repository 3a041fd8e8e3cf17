// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SockAddrInet.h>
#include <velk++/SockAddrInet6.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cstdio>
#include <ifaddrs.h>
#include <sys/socket.h>

namespace VELK {

/// Every interface address of the system, asked of getifaddrs(3) at
/// construction. An entry may come without an address (a link that has no
/// hardware address, say); its address is then never looked at.
///
/// Ownership: owns the system's list (freed with freeifaddrs(3) by the
/// destructor); what getList() returns lives as long as the object. Not
/// copyable.
///
/// Errors: a failed query throws "Failed to getifaddr; %s" with the
/// system's error text; nothing asserts. Thread-safety: none per object.
/// \ingroup sockets
class IfAddressList : public CommonObject {
public:
    /// Asks the system's list of interface addresses.
    IfAddressList() : list(nullptr), count(0) {
        if (sys::getifaddrs(&list) == -1) {
            list = nullptr;
            sys::fail(errno, VELK_HERE, "Failed to getifaddr; ");
        }
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            count++;
        }
    }

    IfAddressList(const IfAddressList&) = delete;
    IfAddressList& operator=(const IfAddressList&) = delete;

    /// Frees the system's list.
    ~IfAddressList() override {
        if (list != nullptr) {
            freeifaddrs(list);
        }
    }

    /// The number of entries.
    int getCount() const { return count; }
    /// The first entry (null when there is none), owned by the object.
    const ifaddrs* getList() const { return list; }

    /// Prints name, flags and address and netmask of every entry, each block
    /// followed by an empty line.
    void display() override {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            printf("ifa_name  = %s\n", tool::escapeText(entry->ifa_name).c_str());
            printf("ifa_flags = %d\n", static_cast<int>(entry->ifa_flags));
            const sockaddr* addr = entry->ifa_addr;
            if (addr == nullptr) {
                printf("No address\n");
            } else if (addr->sa_family == AF_INET) {
                SockAddrInet address(addr);
                SockAddrInet netmask(entry->ifa_netmask);
                printf("ipv4 ifa_addr = %s\n", address.toString());
                printf("ipv4 ifa_netmask = %s\n", netmask.toString());
            } else if (addr->sa_family == AF_INET6) {
                SockAddrInet6 address(addr);
                SockAddrInet6 netmask(entry->ifa_netmask);
                printf("ipv6 ifa_addr = %s\n", address.toString());
                printf("ipv6 ifa_netmask = %s\n", netmask.toString());
            } else {
                printf("Unsupported family :%d\n", addr->sa_family);
            }
            printf("\n");
        }
    }

protected:
    ifaddrs* list; ///< the system's list, owned; null when empty
    int count;     ///< the number of entries in list
};

} // namespace VELK
