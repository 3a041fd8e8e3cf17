// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace VELK {

/// A route (RTM_NEWROUTE / RTM_DELROUTE), as values.
///
///   nlmsghdr | rtmsg (family, dst_len, src_len, tos, table, protocol, scope, type, flags) | RTA_*
///   RTA_MULTIPATH:  rtnexthop (len, flags, hops, ifindex) | RTA_* | rtnexthop | ...
///   RTA_METRICS:    RTAX_* u32 attributes
///
/// `table` is RTA_TABLE when present (tables above 255), rtm_table
/// otherwise. Owns copies of everything. Errors: the parsing constructor
/// throws `Exception` (errno EINVAL) when the fixed payload does not fit or a
/// known attribute (also inside a nexthop or the metrics) is too short.
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkRouteEntry : public CommonObject {
public:
    /// One path of a multipath route.
    struct Nexthop {
        uint32_t ifindex = 0; ///< the path's interface
        uint8_t hops = 0;     ///< its weight minus one
        uint8_t flags = 0;    ///< RTNH_F_*
        NetAddress gateway;   ///< its gateway, empty when none

        /// Same path.
        bool operator==(const Nexthop& o) const {
            return ifindex == o.ifindex && hops == o.hops && flags == o.flags && gateway == o.gateway;
        }
    };

    uint8_t family = 0;                                 ///< AF_INET or AF_INET6
    uint8_t dstLen = 0;                                 ///< destination prefix length
    uint8_t srcLen = 0;                                 ///< source prefix length
    uint8_t tos = 0;                                    ///< type of service
    uint32_t table = RT_TABLE_MAIN;                     ///< routing table
    uint8_t protocol = RTPROT_BOOT;                     ///< RTPROT_* origin
    uint8_t scope = RT_SCOPE_UNIVERSE;                  ///< RT_SCOPE_*
    uint8_t type = RTN_UNICAST;                         ///< RTN_* (unicast, local, broadcast, blackhole, ...)
    uint32_t flags = 0;                                 ///< RTM_F_* / RTNH_F_*
    NetAddress dst;                                     ///< RTA_DST, empty for the default route
    NetAddress src;                                     ///< RTA_SRC
    NetAddress gateway;                                 ///< RTA_GATEWAY
    NetAddress prefsrc;                                 ///< RTA_PREFSRC
    uint32_t oif = 0;                                   ///< RTA_OIF
    uint32_t priority = 0;                              ///< RTA_PRIORITY (the metric)
    uint8_t pref = 0;                                   ///< RTA_PREF (IPv6 router preference)
    std::vector<std::pair<uint16_t, uint32_t>> metrics; ///< RTA_METRICS as {RTAX_*, value}
    std::vector<Nexthop> nexthops;                      ///< RTA_MULTIPATH

    /// An empty route (to be filled for a request).
    NetlinkRouteEntry() = default;

    /// Parses the route message at message (available bytes, header included).
    NetlinkRouteEntry(const char* message, size_t available) {
        static const NetlinkAttributeTable::Row rows[] = {
            {RTA_DST, "RTA_DST", NetlinkAttributeValue::ADDRESS},
            {RTA_SRC, "RTA_SRC", NetlinkAttributeValue::ADDRESS},
            {RTA_OIF, "RTA_OIF", NetlinkAttributeValue::U32},
            {RTA_GATEWAY, "RTA_GATEWAY", NetlinkAttributeValue::ADDRESS},
            {RTA_PRIORITY, "RTA_PRIORITY", NetlinkAttributeValue::U32},
            {RTA_PREFSRC, "RTA_PREFSRC", NetlinkAttributeValue::ADDRESS},
            {RTA_METRICS, "RTA_METRICS", NetlinkAttributeValue::NEST},
            {RTA_MULTIPATH, "RTA_MULTIPATH", NetlinkAttributeValue::BINARY},
            {RTA_TABLE, "RTA_TABLE", NetlinkAttributeValue::U32},
            {RTA_PREF, "RTA_PREF", NetlinkAttributeValue::U8},
        };
        rtmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(rows, message, available, info);
        family = info.rtm_family;
        dstLen = info.rtm_dst_len;
        srcLen = info.rtm_src_len;
        tos = info.rtm_tos;
        table = info.rtm_table;
        protocol = info.rtm_protocol;
        scope = info.rtm_scope;
        type = info.rtm_type;
        flags = info.rtm_flags;
        dst = attrs.address(RTA_DST, family);
        src = attrs.address(RTA_SRC, family);
        gateway = attrs.address(RTA_GATEWAY, family);
        prefsrc = attrs.address(RTA_PREFSRC, family);
        oif = attrs.u32(RTA_OIF);
        priority = attrs.u32(RTA_PRIORITY);
        table = attrs.u32(RTA_TABLE, table);
        pref = attrs.u8(RTA_PREF);
        if (attrs.has(RTA_METRICS)) {
            for (const NetlinkAttributeValue& metric : NetlinkAttributeNest(attrs.get(RTA_METRICS))) {
                metrics.emplace_back(metric.type(), metric.u32());
            }
        }
        if (attrs.has(RTA_MULTIPATH)) {
            parseNexthops(attrs.get(RTA_MULTIPATH));
        }
    }

    /// What tells two routes apart in the kernel's tables.
    std::tuple<uint8_t, uint32_t, uint8_t, NetAddress, uint8_t, NetAddress, uint8_t, uint8_t, uint32_t, uint32_t>
    key() const {
        return std::make_tuple(family, table, type, dst, dstLen, src, srcLen, tos, priority, oif);
    }

    /// Same values in every field.
    bool operator==(const NetlinkRouteEntry& o) const {
        return key() == o.key() && protocol == o.protocol && scope == o.scope && flags == o.flags &&
               gateway == o.gateway && prefsrc == o.prefsrc && pref == o.pref && metrics == o.metrics &&
               nexthops == o.nexthops;
    }
    /// Some field differs.
    bool operator!=(const NetlinkRouteEntry& o) const { return !(*this == o); }

private:
    void parseNexthops(const NetlinkAttributeValue& multipath) {
        using Walker = sys::RecordWalker<sys::NexthopRecord>;
        Walker walker(multipath.payload(), multipath.length());
        walker.each([this](const Walker::Record& record) {
            Nexthop hop;
            hop.ifindex = static_cast<uint32_t>(record.header.rtnh_ifindex);
            hop.hops = record.header.rtnh_hops;
            hop.flags = record.header.rtnh_flags;
            const size_t head = RTNH_ALIGN(sizeof(rtnexthop));
            if (record.length > head) {
                for (const NetlinkAttributeValue& attr :
                     NetlinkAttributeNest(record.bytes + head, record.length - head)) {
                    if (attr.type() == RTA_GATEWAY) {
                        hop.gateway = attr.address(family);
                    }
                }
            }
            nexthops.push_back(hop);
        });
        if (walker.malformed()) {
            sys::reject(EINVAL, VELK_HERE, "RTA_MULTIPATH nexthop of %zu bytes does not fit", walker.claimed());
        }
    }
};

} // namespace VELK
