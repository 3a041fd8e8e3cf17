// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <tuple>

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

    /// Parses the neighbour message at message (available bytes, header included).
    NetlinkNeighbourEntry(const char* message, size_t available) {
        static const NetlinkAttributeTable::Row rows[] = {
            {NDA_DST, "NDA_DST", NetlinkAttributeValue::BINARY},
            {NDA_LLADDR, "NDA_LLADDR", NetlinkAttributeValue::LLADDR},
        };
        ndmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(rows, message, available, info);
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
