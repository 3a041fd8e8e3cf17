// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/StringBufferT.h>

#include <cstddef>
#include <cstring>
#include <string>

/// The names of the kernel's link, address, route and neighbour values, one
/// table per kind of name.
///
/// Each table has one row per value and one column per spelling: the class
/// printers' own ("IFF_UP", "RTPROT_BOOT", "RT_SCOPE_LINK") and the ones
/// `ip -j` prints ("UP", "boot", "link"). A null spelling means that printer
/// has no row for the value and never names it. A printer that lists set
/// bits in an order of its own passes that order as a list of values; the
/// names still come from the table.
///
/// Ownership: the tables are constant and static; every lookup returns a
/// pointer into them, never freed.
namespace VELK {
namespace names {

/// A link flag (`ifi_flags`, `ifr_flags`).
/// \ingroup netlink
struct LinkFlagRow {
    unsigned int value; ///< the kernel's value
    const char* ifr;    ///< NetworkInterface: "IFF_UP"
    const char* ifi;    ///< LinkLayerMsg: "UP"
    const char* ip;     ///< ip -j: "UP"
};

/// One row per value, in the order of the values.
inline constexpr LinkFlagRow LINK_FLAGS[] = {
    {0x1, "IFF_UP", "UP", "UP"},
    {0x2, "IFF_BROADCAST", "BROADCAST", "BROADCAST"},
    {0x4, "IFF_DEBUG", "DEBUG", "DEBUG"},
    {0x8, "IFF_LOOPBACK", "LOOPBACK", "LOOPBACK"},
    {0x10, "IFF_POINTOPOINT", "POINTOPOINT", "POINTOPOINT"},
    {0x20, "IFF_NOTRAILERS", "NOTRAILERS", "NOTRAILERS"},
    {0x40, "IFF_RUNNING", "RUNNING", nullptr},
    {0x80, "IFF_NOARP", "NOARP", "NOARP"},
    {0x100, "IFF_PROMISC", "PROMISC", "PROMISC"},
    {0x200, "IFF_ALLMULTI", nullptr, "ALLMULTI"},
    {0x400, "IFF_MASTER", "MASTER", "MASTER"},
    {0x800, "IFF_SLAVE", "SLAVE", "SLAVE"},
    {0x1000, "IFF_MULTICAST", "MULTICAST", "MULTICAST"},
    {0x2000, "IFF_PORTSEL", "PORTSEL", "PORTSEL"},
    {0x4000, "IFF_AUTOMEDI", "AUTOMEDIA", "AUTOMEDIA"},
    {0x8000, "IFF_DYNAMIC", "DYNAMIC", "DYNAMIC"},
    {0x10000, "IFF_LOWER_UP", "LOWER_UP", "LOWER_UP"},
    {0x20000, "IFF_DORMANT", "DORMANT", "DORMANT"},
    {0x40000, "IFF_ECHO", "ECHO", "ECHO"},
};

/// NetworkInterface lists IFF_NOTRAILERS after IFF_PROMISC.
inline constexpr unsigned int LINK_FLAG_ORDER_IFR[] = {
    0x1,   0x2,   0x4,    0x8,    0x10,   0x40,   0x80,    0x100,   0x20,    0x200,
    0x400, 0x800, 0x1000, 0x2000, 0x4000, 0x8000, 0x10000, 0x20000, 0x40000,
};

/// The order ip -j lists the flags in.
inline constexpr unsigned int LINK_FLAG_ORDER_IP[] = {
    0x8, 0x2,    0x10,   0x1000, 0x80, 0x200, 0x100,   0x400,   0x800,
    0x4, 0x8000, 0x4000, 0x2000, 0x20, 0x1,   0x10000, 0x20000, 0x40000,
};

/// ip -j's first flag of a link that is up without carrier (IFF_UP without IFF_RUNNING).
inline constexpr const char LINK_NO_CARRIER[] = "NO-CARRIER";

/// A neighbour state (`ndm_state`); a state with several bits set has no name.
/// \ingroup netlink
struct NeighbourStateRow {
    unsigned int value; ///< the kernel's value
    const char* ndm;    ///< NeighbourDiscoveryMsg: "REACHABLE"
    const char* ip;     ///< ip -j: "REACHABLE"
};

/// One row per value, in the order of the values.
inline constexpr NeighbourStateRow NEIGHBOUR_STATES[] = {
    {0x01, "INCOMPLETE", "INCOMPLETE"}, {0x02, "REACHABLE", "REACHABLE"}, {0x04, "STALE", "STALE"},
    {0x08, "DELAY", "DELAY"},           {0x10, "PROBE", "PROBE"},         {0x20, "FAILED", "FAILED"},
    {0x40, "NOARP", "NOARP"},           {0x80, "PERMANENT", "PERMANENT"},
};

/// A scope (`rtm_scope`, `ifa_scope`); ip prints a scope it has no name for as its number.
/// \ingroup netlink
struct ScopeRow {
    unsigned int value; ///< the kernel's value
    const char* rtm;    ///< RoutingTableMsg: "RT_SCOPE_LINK"
    const char* ifa;    ///< InterfaceAddrMsg: "SCOPE_LINK"
    const char* ip;     ///< ip -j: "link"
};

/// One row per value, in the order of the values.
inline constexpr ScopeRow SCOPES[] = {
    {0, "RT_SCOPE_UNIVERSE", "SCOPE_UNIVERSE", "global"},  {200, "RT_SCOPE_SITE", "SCOPE_SITE", "site"},
    {253, "RT_SCOPE_LINK", "SCOPE_LINK", "link"},          {254, "RT_SCOPE_HOST", "SCOPE_HOST", "host"},
    {255, "RT_SCOPE_NOWHERE", "SCOPE_NOWHERE", "nowhere"},
};

/// A route's origin (`rtm_protocol`); ip prints one it has no name for as its number.
/// \ingroup netlink
struct ProtocolRow {
    unsigned int value; ///< the kernel's value
    const char* rtm;    ///< RoutingTableMsg: "RTPROT_BOOT"
    const char* ip;     ///< ip -j: "boot"
};

/// One row per value, in the order of the values.
inline constexpr ProtocolRow PROTOCOLS[] = {
    {0, "RTPROT_UNSPEC", "unspec"},
    {1, "RTPROT_REDIRECT", "redirect"},
    {2, "RTPROT_KERNEL", "kernel"},
    {3, "RTPROT_BOOT", "boot"},
    {4, "RTPROT_STATIC", "static"},
    {8, "RTPROT_GATED", "gated"},
    {9, "RTPROT_RA", "ra"},
    {10, "RTPROT_MRT", "mrt"},
    {11, "RTPROT_ZEBRA", "zebra"},
    {12, "RTPROT_BIRD", "bird"},
    {13, "RTPROT_DNROUTED", "dnrouted"},
    {14, "RTPROT_XORP", "xorp"},
    {15, "RTPROT_NTK", "ntk"},
    {16, "RTPROT_DHCP", "dhcp"},
    {18, nullptr, "keepalived"},
    {42, nullptr, "babel"},
    {99, nullptr, "openr"},
    {186, nullptr, "bgp"},
    {187, nullptr, "isis"},
    {188, nullptr, "ospf"},
    {189, nullptr, "rip"},
    {192, nullptr, "eigrp"},
};

/// An address flag (`ifa_flags`, and the wider IFA_FLAGS attribute).
/// \ingroup netlink
struct AddressFlagRow {
    unsigned int value; ///< the kernel's value
    const char* ifa;    ///< InterfaceAddrMsg: "IFA_F_PERMANENT"
    const char* ip;     ///< ip -j of an IPv4 address: "secondary"
    const char* ip6;    ///< ip -j of an IPv6 address: "temporary"
};

/// One row per value, in the order of the values.
inline constexpr AddressFlagRow ADDRESS_FLAGS[] = {
    {0x01, "IFA_F_TEMPORARY", "secondary", "temporary"},
    {0x02, "IFA_F_NODAD", "nodad", "nodad"},
    {0x04, "IFA_F_OPTIMISTIC", "optimistic", "optimistic"},
    {0x08, "IFA_F_DADFAILED", "dadfailed", "dadfailed"},
    {0x10, "IFA_F_HOMEADDRESS", "home", "home"},
    {0x20, "IFA_F_DEPRECATED", "deprecated", "deprecated"},
    {0x40, "IFA_F_TENTATIVE", "tentative", "tentative"},
    {0x80, "IFA_F_PERMANENT", "permanent", "permanent"},
    {0x100, nullptr, "mngtmpaddr", "mngtmpaddr"},
    {0x200, nullptr, "noprefixroute", "noprefixroute"},
    {0x400, nullptr, "autojoin", "autojoin"},
    {0x800, nullptr, "stable-privacy", "stable-privacy"},
};

/// ip -j's word for an address without IFA_F_PERMANENT.
inline constexpr const char ADDRESS_DYNAMIC[] = "dynamic";

/// A route type (`rtm_type`, also `ndm_type`).
/// \ingroup netlink
struct RouteTypeRow {
    unsigned int value; ///< the kernel's value
    const char* rtm;    ///< RoutingTableMsg: "RTN_UNICAST"
    const char* ip;     ///< ip -j: "unicast"
};

/// One row per value, in the order of the values.
inline constexpr RouteTypeRow ROUTE_TYPES[] = {
    {0, "RTN_UNSPEC", "none"},
    {1, "RTN_UNICAST", "unicast"},
    {2, "RTN_LOCAL", "local"},
    {3, "RTN_BROADCAST", "broadcast"},
    {4, "RTN_ANYCAST", "anycast"},
    {5, "RTN_MULTICAST", "multicast"},
    {6, "RTN_BLACKHOLE", "blackhole"},
    {7, "RTN_UNREACHABLE", "unreachable"},
    {8, "RTN_PROHIBIT", "prohibit"},
    {9, "RTN_THROW", "throw"},
    {10, "RTN_NAT", "nat"},
    {11, "RTN_XRESOLVE", "xresolve"},
};

/// A routing table (`rtm_table`, RTA_TABLE); ip prints one it has no name for as its number.
/// \ingroup netlink
struct RouteTableRow {
    unsigned int value; ///< the kernel's value
    const char* rtm;    ///< RoutingTableMsg: "RT_TABLE_MAIN"
    const char* ip;     ///< ip -j: "main"
};

/// One row per value, in the order of the values.
inline constexpr RouteTableRow ROUTE_TABLES[] = {
    {0, "RT_TABLE_UNSPEC", "unspec"},
    {253, "RT_TABLE_DEFAULT", "default"},
    {254, "RT_TABLE_MAIN", "main"},
    {255, "RT_TABLE_LOCAL", "local"},
};

/// A value only ip -j names (operstates, link types, next-hop flags, metrics, route preferences).
struct IpNameRow {
    unsigned int value; ///< the kernel's value
    const char* ip;     ///< ip -j: "UP", "ether", "onlink", "mtu", "medium"
};

/// A link's operational state (IFLA_OPERSTATE).
inline constexpr IpNameRow OPERSTATES[] = {
    {0, "UNKNOWN"}, {1, "NOTPRESENT"}, {2, "DOWN"}, {3, "LOWERLAYERDOWN"}, {4, "TESTING"}, {5, "DORMANT"}, {6, "UP"},
};

/// A link's hardware type (`ifi_type`, ARPHRD_*).
inline constexpr IpNameRow LINK_TYPES[] = {
    {1, "ether"}, {32, "infiniband"}, {768, "ipip"},    {772, "loopback"},
    {776, "sit"}, {778, "gre"},       {0xfffe, "none"}, {0xffff, "void"},
};

/// A next-hop flag (RTNH_F_*), of routes, their hops and next-hop objects.
inline constexpr IpNameRow NEXTHOP_FLAGS[] = {
    {0x01, "dead"},     {0x02, "pervasive"},  {0x04, "onlink"}, {0x08, "offload"},
    {0x10, "linkdown"}, {0x20, "unresolved"}, {0x40, "trap"},
};

/// A rule's action (`fib_rule_hdr.action`, FR_ACT_*).
inline constexpr IpNameRow RULE_ACTIONS[] = {
    {1, "lookup"}, {2, "goto"}, {3, "nop"}, {6, "blackhole"}, {7, "unreachable"}, {8, "prohibit"},
};

/// An IPv6 route's preference (RTA_PREF).
inline constexpr IpNameRow ROUTE_PREFS[] = {{0, "medium"}, {1, "high"}, {3, "low"}};

/// The spelling of value in column, null when that column has none.
template <typename Row, size_t N>
const char* nameOf(const Row (&rows)[N], const char* const Row::*column, unsigned int value) {
    for (const Row& row : rows) {
        if (row.value == value && row.*column != nullptr) {
            return row.*column;
        }
    }
    return nullptr;
}

/// The spelling of value in column, or fallback when it has none.
template <typename Row, size_t N>
const char* nameOr(const Row (&rows)[N], const char* const Row::*column, unsigned int value, const char* fallback) {
    const char* name = nameOf(rows, column, value);
    return name != nullptr ? name : fallback;
}

/// The spelling of value in column, or the value as a decimal number when it has none (as `ip -j` prints it).
template <typename Row, size_t N>
std::string ipName(const Row (&rows)[N], const char* const Row::*column, unsigned int value) {
    const char* name = nameOf(rows, column, value);
    return name != nullptr ? std::string(name) : std::to_string(value);
}

/// The value spelled name in column; false (value untouched) when no row has it.
template <typename Row, size_t N>
bool valueOf(const Row (&rows)[N], const char* const Row::*column, const char* name, unsigned int& value) {
    if (name == nullptr) {
        return false;
    }
    for (const Row& row : rows) {
        if (row.*column != nullptr && strcmp(row.*column, name) == 0) {
            value = row.value;
            return true;
        }
    }
    return false;
}

/// Calls visit(name) for every named row sharing a bit with flags: in table
/// order, or in the order of the values at order (count of them).
template <typename Row, size_t N, typename Visit>
void eachFlag(const Row (&rows)[N], const char* const Row::*column, unsigned int flags, Visit visit,
              const unsigned int* order = nullptr, size_t count = 0) {
    if (order == nullptr) {
        for (const Row& row : rows) {
            if ((row.value & flags) != 0 && row.*column != nullptr) {
                visit(row.*column);
            }
        }
        return;
    }
    for (size_t i = 0; i < count; i++) {
        const char* name = (order[i] & flags) != 0 ? nameOf(rows, column, order[i]) : nullptr;
        if (name != nullptr) {
            visit(name);
        }
    }
}

/// The names eachFlag() visits joined by "|"; a text without contents when none.
template <typename Row, size_t N>
CharString joinFlags(const Row (&rows)[N], const char* const Row::*column, unsigned int flags,
                     const unsigned int* order = nullptr, size_t count = 0) {
    StringBufferT<char> names(1024, 128);
    eachFlag(
        rows, column, flags,
        [&names](const char* name) {
            if (names.getContentSize() > 0) {
                names.append('|');
            }
            names.append(name);
        },
        order, count);
    return CharString(names.getBuffer(), true);
}

} // namespace names
} // namespace VELK
