// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>
#include <velk++/sys/Error.h>

#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace VELK {

/// A netlink socket address: a port id and a mask of multicast groups.
/// The record is held by value; getAddress() lends it to bind().
///
///   0       2       4               8               12
///   +-------+-------+---------------+---------------+
///   |family |  pad  |    nl_pid     |   nl_groups   |
///   +-------+-------+---------------+---------------+
///
/// Errors: the constructor throws "Invalid argument" for an address of
/// another family. Thread-safety: none.
/// \ingroup netlink
class SockAddrNetlink : public SockAddr {
public:
    /// No address: port id 0 (the kernel picks one) and no groups.
    explicit SockAddrNetlink(const sockaddr* addr = nullptr) {
        memset(&address, 0, sizeof(address));
        address.nl_family = AF_NETLINK;
        if (addr == nullptr) {
            return;
        }
        if (addr->sa_family != AF_NETLINK) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        memcpy(&address, addr, sizeof(address));
    }

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        printf("nelink nl_family = %d\n", static_cast<int>(getFamily()));
        printf("nelink nl_pid = %d\n", static_cast<int>(address.nl_pid));
        printf("nelink nl_groups = %d\n", static_cast<int>(address.nl_groups));
    }

    /// The address record, lent to bind().
    sockaddr* getAddress() override { return reinterpret_cast<sockaddr*>(&address); }
    /// The size of the address record (12).
    socklen_t getSize() override { return sizeof(address); }
    /// The address family.
    sa_family_t getFamily() override { return address.nl_family; }

    /// The port id.
    pid_t getPid() { return static_cast<pid_t>(address.nl_pid); }
    /// Sets the port id.
    void setPid(pid_t pid) { address.nl_pid = static_cast<__u32>(pid); }
    /// The multicast group mask.
    __u32 getGroups() { return address.nl_groups; }
    /// Sets the multicast group mask.
    void setGroups(__u32 groups) { address.nl_groups = groups; }
    /// Sets the address family.
    void setFamily(sa_family_t family) { address.nl_family = family; }

private:
    sockaddr_nl address;
    CharString name;
};

} // namespace VELK
