// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkPolicy.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <vector>

namespace VELK {

/// A next-hop object (RTM_NEWNEXTHOP / RTM_DELNEXTHOP), as values: a
/// gateway and device, a blackhole, or a group of other next hops, that
/// routes name by id (RTA_NH_ID).
///
///   nlmsghdr | nhmsg (family, scope, protocol, resvd, flags) | NHA_* attributes
///   NHA_GROUP: nexthop_grp (u32 id, u8 weight-1, u8, u16) | nexthop_grp | ...
///   NHA_RES_GROUP (resilient groups): nest of NHA_RES_GROUP_* (buckets, timers)
///
/// Owns copies of everything. Errors: the parsing constructor throws
/// `Exception` (errno EINVAL) when the fixed payload does not fit or a known
/// attribute is too short. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkNexthopEntry : public CommonObject {
public:
    /// One member of a group.
    struct Member {
        uint32_t id = 0;    ///< the member's next-hop id
        uint8_t weight = 0; ///< its weight minus one
        /// Same member and weight.
        bool operator==(const Member& o) const { return id == o.id && weight == o.weight; }
    };

    uint32_t id = 0;           ///< NHA_ID
    uint8_t family = 0;        ///< AF_INET, AF_INET6, or AF_UNSPEC (groups, blackholes)
    uint8_t scope = 0;         ///< RT_SCOPE_*
    uint8_t protocol = 0;      ///< RTPROT_* origin
    uint32_t flags = 0;        ///< RTNH_F_*
    uint32_t oif = 0;          ///< NHA_OIF, 0 when none
    NetAddress gateway;        ///< NHA_GATEWAY, empty when none
    bool blackhole = false;    ///< NHA_BLACKHOLE
    bool fdb = false;          ///< NHA_FDB
    uint16_t groupType = 0;    ///< NHA_GROUP_TYPE (NEXTHOP_GRP_TYPE_*)
    std::vector<Member> group; ///< NHA_GROUP, empty when not a group

    /// A resilient group's buckets and timers (NHA_RES_GROUP), the times in clock ticks as the kernel gives them.
    struct Resilient {
        uint16_t buckets = 0;         ///< NHA_RES_GROUP_BUCKETS
        uint32_t idleTimer = 0;       ///< NHA_RES_GROUP_IDLE_TIMER
        uint32_t unbalancedTimer = 0; ///< NHA_RES_GROUP_UNBALANCED_TIMER
        uint64_t unbalancedTime = 0;  ///< NHA_RES_GROUP_UNBALANCED_TIME
        /// Same buckets and timers.
        bool operator==(const Resilient& o) const {
            return buckets == o.buckets && idleTimer == o.idleTimer && unbalancedTimer == o.unbalancedTimer &&
                   unbalancedTime == o.unbalancedTime;
        }
    };
    bool resilient = false;  ///< NHA_RES_GROUP is present
    Resilient resilientArgs; ///< its values (see resilient)

    /// An empty next hop.
    NetlinkNexthopEntry() = default;

    /// The next-hop family's attributes (NHA_*) and `ip -j`'s keys.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(NHA_ID, "NHA_ID", K::U32, "id"),
            R::typed(NHA_GROUP, "NHA_GROUP", K::BINARY, "group"),
            R::typed(NHA_GROUP_TYPE, "NHA_GROUP_TYPE", K::U16, "type"),
            R::typed(NHA_BLACKHOLE, "NHA_BLACKHOLE", K::FLAG, "blackhole"),
            R::typed(NHA_OIF, "NHA_OIF", K::U32, "dev"),
            R::typed(NHA_GATEWAY, "NHA_GATEWAY", K::ADDRESS, "gateway"),
            R::typed(NHA_ENCAP_TYPE, "NHA_ENCAP_TYPE", K::U16, nullptr),
            R::typed(NHA_ENCAP, "NHA_ENCAP", K::NEST, "encap"),
            R::typed(NHA_GROUPS, "NHA_GROUPS", K::FLAG, nullptr),
            R::typed(NHA_MASTER, "NHA_MASTER", K::U32, "master"),
            R::typed(NHA_FDB, "NHA_FDB", K::FLAG, "fdb"),
            R::typed(NHA_RES_GROUP, "NHA_RES_GROUP", K::NEST, "resilient_args", 0, &resilientPolicy),
        };
        // clang-format on
        static constexpr NetlinkPolicy table("next hop", rows);
        return table;
    }

    /// What NHA_RES_GROUP nests (NHA_RES_GROUP_*), as `ip -j`'s "resilient_args" names them.
    static const NetlinkPolicy& resilientPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(NHA_RES_GROUP_BUCKETS, "NHA_RES_GROUP_BUCKETS", K::U16, "buckets"),
            R::typed(NHA_RES_GROUP_IDLE_TIMER, "NHA_RES_GROUP_IDLE_TIMER", K::U32, "idle_timer"),
            R::typed(NHA_RES_GROUP_UNBALANCED_TIMER, "NHA_RES_GROUP_UNBALANCED_TIMER", K::U32, "unbalanced_timer"),
            R::typed(NHA_RES_GROUP_UNBALANCED_TIME, "NHA_RES_GROUP_UNBALANCED_TIME", K::U64, "unbalanced_time"),
        };
        // clang-format on
        static constexpr NetlinkPolicy table("NHA_RES_GROUP", rows);
        return table;
    }

    /// Parses the next-hop message at message (available bytes, header included).
    NetlinkNexthopEntry(const char* message, size_t available) {
        nhmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
        family = info.nh_family;
        scope = info.nh_scope;
        protocol = info.nh_protocol;
        flags = info.nh_flags;
        id = attrs.u32(NHA_ID);
        oif = attrs.u32(NHA_OIF);
        gateway = attrs.address(NHA_GATEWAY, family);
        blackhole = attrs.has(NHA_BLACKHOLE);
        fdb = attrs.has(NHA_FDB);
        groupType = attrs.u16(NHA_GROUP_TYPE);
        if (attrs.has(NHA_RES_GROUP)) {
            NetlinkAttributeTable res = attrs.nested(NHA_RES_GROUP);
            resilient = true;
            resilientArgs.buckets = res.u16(NHA_RES_GROUP_BUCKETS);
            resilientArgs.idleTimer = res.u32(NHA_RES_GROUP_IDLE_TIMER);
            resilientArgs.unbalancedTimer = res.u32(NHA_RES_GROUP_UNBALANCED_TIMER);
            resilientArgs.unbalancedTime = res.u64(NHA_RES_GROUP_UNBALANCED_TIME);
        }
        if (attrs.has(NHA_GROUP)) {
            NetlinkAttributeValue members = attrs.get(NHA_GROUP);
            // A trailing part shorter than one member is not one.
            for (size_t at = 0; members.length() - at >= sizeof(nexthop_grp); at += sizeof(nexthop_grp)) {
                nexthop_grp record;
                memcpy(&record, members.payload() + at, sizeof(record));
                group.push_back(Member{record.id, record.weight});
            }
        }
    }

    /// What tells two next hops apart: the id.
    uint32_t key() const { return id; }

    /// True when the next hop is a group that has member.
    bool hasMember(uint32_t member) const {
        for (const Member& m : group) {
            if (m.id == member) {
                return true;
            }
        }
        return false;
    }

    /// Same values in every field.
    bool operator==(const NetlinkNexthopEntry& o) const {
        return id == o.id && family == o.family && scope == o.scope && protocol == o.protocol && flags == o.flags &&
               oif == o.oif && gateway == o.gateway && blackhole == o.blackhole && fdb == o.fdb &&
               groupType == o.groupType && group == o.group && resilient == o.resilient &&
               resilientArgs == o.resilientArgs;
    }
    /// Some field differs.
    bool operator!=(const NetlinkNexthopEntry& o) const { return !(*this == o); }
};

} // namespace VELK
