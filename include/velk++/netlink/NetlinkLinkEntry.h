// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <vector>

namespace VELK {

/// A link as the kernel describes it (RTM_NEWLINK / RTM_DELLINK), as values.
///
///   nlmsghdr | ifinfomsg (family, type, index, flags, change) | IFLA_* attributes
///
/// Parsed from a message, or filled by the caller to describe a change.
/// Owns copies of everything (no pointer into the message is kept).
/// Errors: the parsing constructor throws `Exception` (errno EINVAL) when
/// the fixed payload does not fit or a known attribute is too short.
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkLinkEntry : public CommonObject {
public:
    uint8_t family = AF_UNSPEC;        ///< ifi_family: AF_BRIDGE for a bridge's view of a port
    int32_t ifindex = 0;               ///< interface index
    uint16_t linkType = 0;             ///< ARPHRD_* hardware type
    uint32_t flags = 0;                ///< IFF_* flags
    std::string ifname;                ///< IFLA_IFNAME
    uint32_t mtu = 0;                  ///< IFLA_MTU
    uint32_t txqlen = 0;               ///< IFLA_TXQLEN
    uint8_t operstate = 0;             ///< IFLA_OPERSTATE (IF_OPER_*)
    uint32_t master = 0;               ///< IFLA_MASTER, 0 when none
    uint32_t link = 0;                 ///< IFLA_LINK, 0 when none
    int32_t linkNetnsid = -1;          ///< IFLA_LINK_NETNSID: link is in that namespace; -1 when none
    std::string qdisc;                 ///< IFLA_QDISC
    std::string kind;                  ///< IFLA_INFO_KIND inside IFLA_LINKINFO
    std::string slaveKind;             ///< IFLA_INFO_SLAVE_KIND inside IFLA_LINKINFO (a port's master kind)
    NetAddress address;                ///< IFLA_ADDRESS
    NetAddress broadcast;              ///< IFLA_BROADCAST
    std::vector<std::string> altnames; ///< IFLA_ALT_IFNAME inside IFLA_PROP_LIST

    /// An empty link (to be filled for a request).
    NetlinkLinkEntry() = default;

    /// Parses the link message at message (available bytes, header included).
    NetlinkLinkEntry(const char* message, size_t available) {
        static const NetlinkAttributeTable::Row rows[] = {
            {IFLA_ADDRESS, "IFLA_ADDRESS", NetlinkAttributeValue::LLADDR},
            {IFLA_BROADCAST, "IFLA_BROADCAST", NetlinkAttributeValue::LLADDR},
            {IFLA_IFNAME, "IFLA_IFNAME", NetlinkAttributeValue::STRING},
            {IFLA_MTU, "IFLA_MTU", NetlinkAttributeValue::U32},
            {IFLA_LINK, "IFLA_LINK", NetlinkAttributeValue::U32},
            {IFLA_QDISC, "IFLA_QDISC", NetlinkAttributeValue::STRING},
            {IFLA_MASTER, "IFLA_MASTER", NetlinkAttributeValue::U32},
            {IFLA_TXQLEN, "IFLA_TXQLEN", NetlinkAttributeValue::U32},
            {IFLA_OPERSTATE, "IFLA_OPERSTATE", NetlinkAttributeValue::U8},
            {IFLA_LINKINFO, "IFLA_LINKINFO", NetlinkAttributeValue::NEST},
            {IFLA_PROP_LIST, "IFLA_PROP_LIST", NetlinkAttributeValue::NEST},
            {IFLA_LINK_NETNSID, "IFLA_LINK_NETNSID", NetlinkAttributeValue::U32},
        };
        ifinfomsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(rows, message, available, info);
        family = info.ifi_family;
        ifindex = info.ifi_index;
        linkType = info.ifi_type;
        flags = info.ifi_flags;
        ifname = attrs.string(IFLA_IFNAME);
        mtu = attrs.u32(IFLA_MTU);
        txqlen = attrs.u32(IFLA_TXQLEN);
        operstate = attrs.u8(IFLA_OPERSTATE);
        master = attrs.u32(IFLA_MASTER);
        link = attrs.u32(IFLA_LINK);
        linkNetnsid = static_cast<int32_t>(attrs.u32(IFLA_LINK_NETNSID, static_cast<uint32_t>(-1)));
        qdisc = attrs.string(IFLA_QDISC);
        address = attrs.linkLayer(IFLA_ADDRESS);
        broadcast = attrs.linkLayer(IFLA_BROADCAST);
        if (attrs.has(IFLA_LINKINFO)) {
            for (const NetlinkAttributeValue& info2 : NetlinkAttributeNest(attrs.get(IFLA_LINKINFO))) {
                if (info2.type() == IFLA_INFO_KIND) {
                    kind = info2.string();
                } else if (info2.type() == IFLA_INFO_SLAVE_KIND) {
                    slaveKind = info2.string();
                }
            }
        }
        if (attrs.has(IFLA_PROP_LIST)) {
            for (const NetlinkAttributeValue& prop : NetlinkAttributeNest(attrs.get(IFLA_PROP_LIST))) {
                if (prop.type() == IFLA_ALT_IFNAME) {
                    altnames.push_back(prop.string());
                }
            }
        }
    }

    /// What tells two links apart: the index.
    int32_t key() const { return ifindex; }

    /// The link has carrier (lower layer up).
    bool lowerUp() const { return (flags & LOWER_UP) != 0; }

    /// IFF_LOWER_UP (linux/if.h, which cannot be included beside net/if.h).
    static constexpr uint32_t LOWER_UP = 0x10000;

    /// The link is administratively up.
    bool up() const { return (flags & IFF_UP) != 0; }

    /// Same values in every field.
    bool operator==(const NetlinkLinkEntry& o) const {
        return family == o.family && ifindex == o.ifindex && linkType == o.linkType && flags == o.flags &&
               ifname == o.ifname && mtu == o.mtu && txqlen == o.txqlen && operstate == o.operstate &&
               master == o.master && link == o.link && linkNetnsid == o.linkNetnsid && qdisc == o.qdisc &&
               kind == o.kind && slaveKind == o.slaveKind && address == o.address && broadcast == o.broadcast &&
               altnames == o.altnames;
    }
    /// Some field differs.
    bool operator!=(const NetlinkLinkEntry& o) const { return !(*this == o); }
};

} // namespace VELK
