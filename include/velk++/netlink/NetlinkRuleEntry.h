// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <string>
#include <tuple>

namespace VELK {

/// A policy-routing rule (RTM_NEWRULE / RTM_DELRULE), as values.
///
///   nlmsghdr | fib_rule_hdr (family, dst_len, src_len, tos, table, res, res, action, flags) | FRA_*
///   FRA_UID_RANGE:   fib_rule_uid_range  (u32 start, u32 end)
///   FRA_SPORT_RANGE: fib_rule_port_range (u16 start, u16 end), FRA_DPORT_RANGE the same
///
/// `table` is FRA_TABLE when present (tables above 255), the header's
/// otherwise. A field the rule does not match on holds its "none" value
/// (0, "", empty, -1 for suppressPrefixlen and suppressIfgroup, false for the
/// ranges). Parsed from a message, or filled by the caller for addRule() and
/// deleteRule(). Owns copies of everything. Errors: the parsing constructor
/// throws `Exception` (errno EINVAL) when the fixed payload does not fit or a
/// known attribute is too short. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkRuleEntry : public CommonObject {
public:
    /// An inclusive range of user ids or ports.
    struct Range {
        bool present = false; ///< the rule matches on it
        uint32_t start = 0;   ///< the first
        uint32_t end = 0;     ///< the last
        /// Same presence and bounds.
        bool operator==(const Range& o) const { return present == o.present && start == o.start && end == o.end; }
        /// Not the same.
        bool operator!=(const Range& o) const { return !(*this == o); }
    };

    uint8_t family = AF_INET;       ///< AF_INET or AF_INET6
    uint8_t dstLen = 0;             ///< destination prefix length
    uint8_t srcLen = 0;             ///< source prefix length
    uint8_t tos = 0;                ///< type of service
    uint32_t table = 0;             ///< the table looked up (FR_ACT_TO_TBL), 0 for none
    uint8_t action = FR_ACT_TO_TBL; ///< FR_ACT_*
    uint32_t flags = 0;             ///< FIB_RULE_* (FIB_RULE_INVERT: "not")
    NetAddress dst;                 ///< FRA_DST
    NetAddress src;                 ///< FRA_SRC
    std::string iifname;            ///< FRA_IIFNAME
    std::string oifname;            ///< FRA_OIFNAME
    uint32_t priority = 0;          ///< FRA_PRIORITY
    uint32_t gotoPriority = 0;      ///< FRA_GOTO: the rule jumped to (FR_ACT_GOTO)
    uint32_t fwmark = 0;            ///< FRA_FWMARK
    uint32_t fwmask = 0;            ///< FRA_FWMASK
    int32_t suppressPrefixlen = -1; ///< FRA_SUPPRESS_PREFIXLEN, -1 when none
    int32_t suppressIfgroup = -1;   ///< FRA_SUPPRESS_IFGROUP, -1 when none
    Range uids;                     ///< FRA_UID_RANGE
    uint8_t ipproto = 0;            ///< FRA_IP_PROTO, 0 when any
    Range sport;                    ///< FRA_SPORT_RANGE
    Range dport;                    ///< FRA_DPORT_RANGE
    bool l3mdev = false;            ///< FRA_L3MDEV: look up the l3mdev's table
    uint8_t protocol = 0;           ///< FRA_PROTOCOL (RTPROT_*): who made the rule

    /// The rule family's attributes (FRA_*) and `ip -j rule`'s keys.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(FRA_DST, "FRA_DST", K::ADDRESS, "dst"),
            R::typed(FRA_SRC, "FRA_SRC", K::ADDRESS, "src"),
            R::typed(FRA_IIFNAME, "FRA_IIFNAME", K::STRING, "iif"),
            R::typed(FRA_GOTO, "FRA_GOTO", K::U32, "goto"),
            R::typed(FRA_PRIORITY, "FRA_PRIORITY", K::U32, "priority"),
            R::typed(FRA_FWMARK, "FRA_FWMARK", K::U32, "fwmark"),
            R::typed(FRA_FLOW, "FRA_FLOW", K::U32, "flow"),
            R::typed(FRA_TUN_ID, "FRA_TUN_ID", K::U64, "tun_id"),
            R::typed(FRA_SUPPRESS_IFGROUP, "FRA_SUPPRESS_IFGROUP", K::U32, "suppress_ifgroup"),
            R::typed(FRA_SUPPRESS_PREFIXLEN, "FRA_SUPPRESS_PREFIXLEN", K::U32, "suppress_prefixlen"),
            R::typed(FRA_TABLE, "FRA_TABLE", K::U32, "table"),
            R::typed(FRA_FWMASK, "FRA_FWMASK", K::U32, "fwmask"),
            R::typed(FRA_OIFNAME, "FRA_OIFNAME", K::STRING, "oif"),
            R::typed(FRA_L3MDEV, "FRA_L3MDEV", K::U8, "l3mdev"),
            R::typed(FRA_UID_RANGE, "FRA_UID_RANGE", K::BINARY, "uid_start", sizeof(fib_rule_uid_range)),
            R::typed(FRA_PROTOCOL, "FRA_PROTOCOL", K::U8, "protocol"),
            R::typed(FRA_IP_PROTO, "FRA_IP_PROTO", K::U8, "ipproto"),
            R::typed(FRA_SPORT_RANGE, "FRA_SPORT_RANGE", K::BINARY, "sport", sizeof(fib_rule_port_range)),
            R::typed(FRA_DPORT_RANGE, "FRA_DPORT_RANGE", K::BINARY, "dport", sizeof(fib_rule_port_range)),
        };
        // clang-format on
        static constexpr NetlinkPolicy rules("rule", rows);
        return rules;
    }

    /// An empty rule (to be filled for a request).
    NetlinkRuleEntry() = default;

    /// Parses the rule message at message (available bytes, header included).
    NetlinkRuleEntry(const char* message, size_t available) {
        fib_rule_hdr info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
        family = info.family;
        dstLen = info.dst_len;
        srcLen = info.src_len;
        tos = info.tos;
        table = attrs.u32(FRA_TABLE, info.table);
        action = info.action;
        flags = info.flags;
        dst = attrs.address(FRA_DST, family);
        src = attrs.address(FRA_SRC, family);
        iifname = attrs.string(FRA_IIFNAME);
        oifname = attrs.string(FRA_OIFNAME);
        priority = attrs.u32(FRA_PRIORITY);
        gotoPriority = attrs.u32(FRA_GOTO);
        fwmark = attrs.u32(FRA_FWMARK);
        fwmask = attrs.u32(FRA_FWMASK);
        suppressPrefixlen = static_cast<int32_t>(attrs.u32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(-1)));
        suppressIfgroup = static_cast<int32_t>(attrs.u32(FRA_SUPPRESS_IFGROUP, static_cast<uint32_t>(-1)));
        if (attrs.has(FRA_UID_RANGE)) {
            fib_rule_uid_range range;
            memcpy(&range, attrs.get(FRA_UID_RANGE).payload(), sizeof(range));
            uids = Range{true, range.start, range.end};
        }
        ipproto = attrs.u8(FRA_IP_PROTO);
        sport = portRange(attrs, FRA_SPORT_RANGE);
        dport = portRange(attrs, FRA_DPORT_RANGE);
        l3mdev = attrs.u8(FRA_L3MDEV) != 0;
        protocol = attrs.u8(FRA_PROTOCOL);
    }

    /// The request that adds (RTM_NEWRULE) or deletes (RTM_DELRULE) this
    /// rule: the fields it matches on, nothing for a field left at "none".
    NetlinkMessageBuilder message(uint16_t type, uint16_t requestFlags) const {
        fib_rule_hdr info = {};
        info.family = family;
        info.dst_len = dstLen;
        info.src_len = srcLen;
        info.tos = tos;
        info.table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
        info.action = action;
        info.flags = flags;
        NetlinkMessageBuilder request(type, requestFlags);
        request.payload(info);
        if (table != 0) {
            request.addU32(FRA_TABLE, table);
        }
        if (priority != 0) {
            request.addU32(FRA_PRIORITY, priority);
        }
        request.addAddress(FRA_DST, dst);
        request.addAddress(FRA_SRC, src);
        if (!iifname.empty()) {
            request.addString(FRA_IIFNAME, iifname);
        }
        if (!oifname.empty()) {
            request.addString(FRA_OIFNAME, oifname);
        }
        if (action == FR_ACT_GOTO || gotoPriority != 0) {
            request.addU32(FRA_GOTO, gotoPriority);
        }
        if (fwmark != 0 || fwmask != 0) {
            request.addU32(FRA_FWMARK, fwmark);
        }
        if (fwmask != 0) {
            request.addU32(FRA_FWMASK, fwmask);
        }
        if (suppressPrefixlen != -1) {
            request.addU32(FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(suppressPrefixlen));
        }
        if (suppressIfgroup != -1) {
            request.addU32(FRA_SUPPRESS_IFGROUP, static_cast<uint32_t>(suppressIfgroup));
        }
        if (uids.present) {
            fib_rule_uid_range range = {uids.start, uids.end};
            request.add(FRA_UID_RANGE, &range, sizeof(range));
        }
        if (ipproto != 0) {
            request.addU8(FRA_IP_PROTO, ipproto);
        }
        addPortRange(request, FRA_SPORT_RANGE, sport);
        addPortRange(request, FRA_DPORT_RANGE, dport);
        if (l3mdev) {
            request.addU8(FRA_L3MDEV, 1);
        }
        if (protocol != 0) {
            request.addU8(FRA_PROTOCOL, protocol);
        }
        return request;
    }

    /// The rule does not match what it names (FIB_RULE_INVERT, ip's "not").
    bool inverted() const { return (flags & FIB_RULE_INVERT) != 0; }
    /// A goto whose target rule does not exist (FIB_RULE_UNRESOLVED).
    bool unresolved() const { return (flags & FIB_RULE_UNRESOLVED) != 0; }

    /// The table as `ip -j` names it ("main", "local", ...), its number when it has no name.
    std::string tableName() const { return names::ipName(names::ROUTE_TABLES, &names::RouteTableRow::ip, table); }
    /// The protocol as `ip -j` names it ("kernel", "static", ...), its number when it has no name.
    std::string protocolName() const { return names::ipName(names::PROTOCOLS, &names::ProtocolRow::ip, protocol); }
    /// The action as `ip -j` names it ("blackhole", "unreachable", "prohibit", "nop", "goto"), or
    /// "lookup" for a table lookup; its number when it has no name.
    std::string actionName() const { return names::ipName(names::RULE_ACTIONS, &names::IpNameRow::ip, action); }

    /// What tells two rules apart: the kernel compares every field a rule matches on.
    auto key() const {
        return std::make_tuple(family, priority, table, action, flags & FIB_RULE_INVERT, dst, dstLen, src, srcLen, tos,
                               iifname, oifname, fwmark, fwmask, gotoPriority, suppressPrefixlen, suppressIfgroup,
                               uids.present, uids.start, uids.end, ipproto, sport.present, sport.start, sport.end,
                               dport.present, dport.start, dport.end, l3mdev, protocol);
    }

    /// Same values in every field.
    bool operator==(const NetlinkRuleEntry& o) const { return key() == o.key() && flags == o.flags; }
    /// Some field differs.
    bool operator!=(const NetlinkRuleEntry& o) const { return !(*this == o); }

private:
    static Range portRange(const NetlinkAttributeTable& attrs, uint16_t type) {
        if (!attrs.has(type)) {
            return Range();
        }
        fib_rule_port_range range;
        memcpy(&range, attrs.get(type).payload(), sizeof(range));
        return Range{true, range.start, range.end};
    }
    static void addPortRange(NetlinkMessageBuilder& request, uint16_t type, const Range& ports) {
        if (ports.present) {
            fib_rule_port_range range = {static_cast<uint16_t>(ports.start), static_cast<uint16_t>(ports.end)};
            request.add(type, &range, sizeof(range));
        }
    }
};

} // namespace VELK
