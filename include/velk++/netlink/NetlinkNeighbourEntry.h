// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkPolicy.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <string>
#include <tuple>
#include <vector>

namespace VELK {

/// A neighbour (RTM_NEWNEIGH / RTM_DELNEIGH), as values.
///
///   nlmsghdr | ndmsg (family, ifindex, state, flags, type) | NDA_* attributes
///
/// Owns copies of everything. Errors: the parsing constructor throws
/// `Exception` (errno EINVAL) when the fixed payload does not fit or a known
/// attribute is too short. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkNeighbourEntry : public CommonObject {
public:
    uint8_t family = 0;             ///< AF_INET, AF_INET6 (or AF_BRIDGE)
    uint32_t ifindex = 0;           ///< interface index
    uint16_t state = NUD_PERMANENT; ///< NUD_* state bits
    uint8_t flags = 0;              ///< NTF_* flags
    uint8_t type = 0;               ///< RTN_* type
    NetAddress dst;                 ///< NDA_DST
    NetAddress lladdr;              ///< NDA_LLADDR

    /// An empty neighbour (to be filled for a request).
    NetlinkNeighbourEntry() = default;

    /// The neighbour family's attributes (NDA_*), the views' spellings and `ip -j`'s keys.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using S = NetlinkShown;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            {NDA_UNSPEC, "NDA_UNSPEC", K::BINARY, 0, nullptr, S::UNSPEC, nullptr, nullptr},
            // An IP address, or a bridge's forwarding entry's link-layer one: read by the family.
            {NDA_DST, "NDA_DST", K::BINARY, 0, nullptr, S::ADDRESS, nullptr, "dst"},
            {NDA_LLADDR, "NDA_LLADDR", K::LLADDR, 0, nullptr, S::LINK_ADDRESS, nullptr, "lladdr"},
            {NDA_CACHEINFO, "NDA_CACHEINFO", K::BINARY, 0, nullptr, S::CACHEINFO, nullptr, nullptr},
            {NDA_PROBES, "NDA_PROBES", K::U32, 0, nullptr, S::NONE, nullptr, "probes"},
            {NDA_VLAN, "NDA_VLAN", K::U16, 0, nullptr, S::NONE, nullptr, "vlan"},
            {NDA_PORT, "NDA_PORT", K::U16, 0, nullptr, S::NONE, nullptr, "port"},
            {NDA_VNI, "NDA_VNI", K::U32, 0, nullptr, S::NONE, nullptr, "vni"},
            {NDA_IFINDEX, "NDA_IFINDEX", K::U32, 0, nullptr, S::NONE, nullptr, nullptr},
            {NDA_MASTER, "NDA_MASTER", K::U32, 0, nullptr, S::NONE, nullptr, "master"},
            {NDA_LINK_NETNSID, "NDA_LINK_NETNSID", K::U32, 0, nullptr, S::NONE, nullptr, "link_netnsid"},
            {NDA_SRC_VNI, "NDA_SRC_VNI", K::U32, 0, nullptr, S::NONE, nullptr, "src_vni"},
            {NDA_PROTOCOL, "NDA_PROTOCOL", K::U8, 0, nullptr, S::NONE, nullptr, "protocol"},
            {NDA_NH_ID, "NDA_NH_ID", K::U32, 0, nullptr, S::NONE, nullptr, "nhid"},
            {NDA_FLAGS_EXT, "NDA_FLAGS_EXT", K::U32, 0, nullptr, S::NONE, nullptr, nullptr},
        };
        // clang-format on
        static constexpr NetlinkPolicy table("neighbour", rows);
        return table;
    }

    /// Parses the neighbour message at message (available bytes, header included).
    NetlinkNeighbourEntry(const char* message, size_t available) {
        ndmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
        family = info.ndm_family;
        ifindex = static_cast<uint32_t>(info.ndm_ifindex);
        state = info.ndm_state;
        flags = info.ndm_flags;
        type = info.ndm_type;
        if (attrs.has(NDA_DST)) {
            // A bridge's forwarding entries carry a link-layer destination.
            dst = family == AF_INET || family == AF_INET6 ? attrs.address(NDA_DST, family) : attrs.linkLayer(NDA_DST);
        }
        lladdr = attrs.linkLayer(NDA_LLADDR);
    }

    /// The state bits as `ip -j` names them ("REACHABLE", "PERMANENT", ...), in the kernel's bit order;
    /// "NONE" for no bit.
    std::vector<std::string> stateNames() const {
        std::vector<std::string> spelled;
        if (state == 0) {
            spelled.emplace_back("NONE");
        }
        names::eachFlag(names::NEIGHBOUR_STATES, &names::NeighbourStateRow::ip, state,
                        [&spelled](const char* name) { spelled.emplace_back(name); });
        return spelled;
    }

    /// A proxy entry (NTF_PROXY): the kernel answers for dst, from a table of its own.
    bool proxy() const { return (flags & NTF_PROXY) != 0; }
    /// The neighbour is a router (NTF_ROUTER).
    bool router() const { return (flags & NTF_ROUTER) != 0; }
    /// An entry of an IP neighbour table (not a bridge's forwarding entry).
    bool ip() const { return family == AF_INET || family == AF_INET6; }

    /// What tells two neighbours apart in the kernel's tables (proxies are a table of their own).
    std::tuple<uint8_t, uint32_t, NetAddress, bool> key() const {
        return std::make_tuple(family, ifindex, dst, proxy());
    }

    /// Same values in every field.
    bool operator==(const NetlinkNeighbourEntry& o) const {
        return key() == o.key() && state == o.state && flags == o.flags && type == o.type && lladdr == o.lladdr;
    }
    /// Some field differs.
    bool operator!=(const NetlinkNeighbourEntry& o) const { return !(*this == o); }
};

} // namespace VELK
