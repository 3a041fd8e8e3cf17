// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkPolicy.h>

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
    uint8_t linkMode = 0;              ///< IFLA_LINKMODE (IF_LINK_MODE_*)
    uint32_t group = 0;                ///< IFLA_GROUP, 0 the default group
    std::string ifalias;               ///< IFLA_IFALIAS, "" when none

    /// An empty link (to be filled for a request).
    NetlinkLinkEntry() = default;

    /// The link family's attributes (IFLA_*), the views' spellings and `ip -j`'s keys.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using S = NetlinkShown;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            {IFLA_UNSPEC, "IFLA_UNSPEC", K::BINARY, 0, nullptr, S::UNSPEC, nullptr, nullptr},
            {IFLA_ADDRESS, "IFLA_ADDRESS", K::LLADDR, 0, nullptr, S::MAC, nullptr, "address"},
            {IFLA_BROADCAST, "IFLA_BROADCAST", K::LLADDR, 0, nullptr, S::MAC, nullptr, "broadcast"},
            {IFLA_IFNAME, "IFLA_IFNAME", K::STRING, 0, nullptr, S::TEXT, nullptr, "ifname"},
            {IFLA_MTU, "IFLA_MTU", K::U32, 0, nullptr, S::INTEGER, nullptr, "mtu"},
            {IFLA_LINK, "IFLA_LINK", K::U32, 0, nullptr, S::INTEGER, nullptr, "link_index"},
            {IFLA_QDISC, "IFLA_QDISC", K::STRING, 0, nullptr, S::TEXT, nullptr, "qdisc"},
            {IFLA_STATS, "IFLA_STATS", K::BINARY, 0, nullptr, S::STATS, nullptr, nullptr},
            {IFLA_COST, "IFLA_COST", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_PRIORITY, "IFLA_PRIORITY", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_MASTER, "IFLA_MASTER", K::U32, 0, nullptr, S::INTEGER, nullptr, "master"},
            {IFLA_WIRELESS, "IFLA_WIRELESS", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_PROTINFO, "IFLA_PROTINFO", K::NEST, 0, nullptr, S::BYTES, nullptr, nullptr},
            {IFLA_TXQLEN, "IFLA_TXQLEN", K::U32, 0, nullptr, S::INTEGER, nullptr, "txqlen"},
            {IFLA_MAP, "IFLA_MAP", K::BINARY, 0, nullptr, S::BYTES, nullptr, nullptr},
            {IFLA_WEIGHT, "IFLA_WEIGHT", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_OPERSTATE, "IFLA_OPERSTATE", K::U8, 0, nullptr, S::INTEGER, nullptr, "operstate"},
            {IFLA_LINKMODE, "IFLA_LINKMODE", K::U8, 0, nullptr, S::INTEGER, nullptr, "linkmode"},
            {IFLA_LINKINFO, "IFLA_LINKINFO", K::NEST, 0, &infoPolicy, S::BYTES, nullptr, "linkinfo"},
            {IFLA_NET_NS_PID, "IFLA_NET_NS_PID", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            // The views read the alias as a number, under a name of their own.
            {IFLA_IFALIAS, "IFLA_IFALIAS", K::STRING, 0, nullptr, S::INTEGER, "IIFLA_IFALIAS", "ifalias"},
            {IFLA_NUM_VF, "IFLA_NUM_VF", K::BINARY, 0, nullptr, S::BYTES, nullptr, "num_vf"},
            {IFLA_VFINFO_LIST, "IFLA_VFINFO_LIST", K::NEST, 0, nullptr, S::BYTES, nullptr, nullptr},
            {IFLA_STATS64, "IFLA_STATS64", K::BINARY, 0, nullptr, S::STATS64, nullptr, "stats64"},
            {IFLA_VF_PORTS, "IFLA_VF_PORTS", K::NEST, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_PORT_SELF, "IFLA_PORT_SELF", K::NEST, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_AF_SPEC, "IFLA_AF_SPEC", K::NEST, 0, nullptr, S::NONE, nullptr, nullptr},
            {IFLA_GROUP, "IFLA_GROUP", K::U32, 0, nullptr, S::INTEGER, nullptr, "group"},
            {IFLA_NET_NS_FD, "IFLA_NET_NS_FD", K::BINARY, 0, nullptr, S::INTEGER, nullptr, nullptr},
            {IFLA_EXT_MASK, "IFLA_EXT_MASK", K::BINARY, 0, nullptr, S::BYTES, nullptr, nullptr},
            {IFLA_PROMISCUITY, "IFLA_PROMISCUITY", K::U32, 0, nullptr, S::INTEGER, nullptr, "promiscuity"},
            {IFLA_NUM_TX_QUEUES, "IFLA_NUM_TX_QUEUES", K::U32, 0, nullptr, S::NONE, nullptr, "num_tx_queues"},
            {IFLA_NUM_RX_QUEUES, "IFLA_NUM_RX_QUEUES", K::U32, 0, nullptr, S::NONE, nullptr, "num_rx_queues"},
            {IFLA_CARRIER, "IFLA_CARRIER", K::U8, 0, nullptr, S::NONE, nullptr, nullptr},
            {IFLA_CARRIER_CHANGES, "IFLA_CARRIER_CHANGES", K::U32, 0, nullptr, S::NONE, nullptr, "carrier_changes"},
            {IFLA_LINK_NETNSID, "IFLA_LINK_NETNSID", K::U32, 0, nullptr, S::NONE, nullptr, "link_netnsid"},
            {IFLA_GSO_MAX_SEGS, "IFLA_GSO_MAX_SEGS", K::U32, 0, nullptr, S::NONE, nullptr, "gso_max_segs"},
            {IFLA_GSO_MAX_SIZE, "IFLA_GSO_MAX_SIZE", K::U32, 0, nullptr, S::NONE, nullptr, "gso_max_size"},
            {IFLA_MIN_MTU, "IFLA_MIN_MTU", K::U32, 0, nullptr, S::NONE, nullptr, "min_mtu"},
            {IFLA_MAX_MTU, "IFLA_MAX_MTU", K::U32, 0, nullptr, S::NONE, nullptr, "max_mtu"},
            {IFLA_PROP_LIST, "IFLA_PROP_LIST", K::NEST, 0, &propPolicy, S::NONE, nullptr, nullptr},
            {IFLA_PERM_ADDRESS, "IFLA_PERM_ADDRESS", K::LLADDR, 0, nullptr, S::NONE, nullptr, "permaddr"},
        };
        // clang-format on
        static constexpr NetlinkPolicy table("link", rows);
        return table;
    }

    /// What IFLA_LINKINFO nests (IFLA_INFO_*).
    static const NetlinkPolicy& infoPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(IFLA_INFO_KIND, "IFLA_INFO_KIND", K::STRING, "info_kind"),
            R::typed(IFLA_INFO_DATA, "IFLA_INFO_DATA", K::NEST, "info_data"),
            R::typed(IFLA_INFO_XSTATS, "IFLA_INFO_XSTATS", K::BINARY, nullptr),
            R::typed(IFLA_INFO_SLAVE_KIND, "IFLA_INFO_SLAVE_KIND", K::STRING, "info_slave_kind"),
            R::typed(IFLA_INFO_SLAVE_DATA, "IFLA_INFO_SLAVE_DATA", K::NEST, "info_slave_data"),
        };
        static constexpr NetlinkPolicy table("IFLA_LINKINFO", rows);
        return table;
    }

    /// What IFLA_PROP_LIST nests: one IFLA_ALT_IFNAME per alternative name.
    static const NetlinkPolicy& propPolicy() {
        static constexpr NetlinkPolicyRow rows[] = {
            NetlinkPolicyRow::typed(IFLA_ALT_IFNAME, "IFLA_ALT_IFNAME", NetlinkAttributeValue::STRING, "altnames"),
        };
        static constexpr NetlinkPolicy table("IFLA_PROP_LIST", rows);
        return table;
    }

    /// Parses the link message at message (available bytes, header included).
    NetlinkLinkEntry(const char* message, size_t available) {
        ifinfomsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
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
        linkMode = attrs.u8(IFLA_LINKMODE);
        group = attrs.u32(IFLA_GROUP);
        ifalias = attrs.string(IFLA_IFALIAS);
        address = attrs.linkLayer(IFLA_ADDRESS);
        broadcast = attrs.linkLayer(IFLA_BROADCAST);
        if (attrs.has(IFLA_LINKINFO)) {
            NetlinkAttributeTable linkInfo = attrs.nested(IFLA_LINKINFO);
            kind = linkInfo.string(IFLA_INFO_KIND);
            slaveKind = linkInfo.string(IFLA_INFO_SLAVE_KIND);
        }
        if (attrs.has(IFLA_PROP_LIST)) {
            // Repeated: walked whole rather than indexed.
            for (const NetlinkAttributeValue& prop : NetlinkAttributeNest(attrs.get(IFLA_PROP_LIST))) {
                if (prop.type() == IFLA_ALT_IFNAME) {
                    altnames.push_back(prop.string());
                }
            }
        }
    }

    /// The operational state as `ip -j` names it ("UP", "DOWN", ...), its number when it has no name.
    std::string operstateName() const { return names::ipName(names::OPERSTATES, &names::IpNameRow::ip, operstate); }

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
               altnames == o.altnames && linkMode == o.linkMode && group == o.group && ifalias == o.ifalias;
    }
    /// Some field differs.
    bool operator!=(const NetlinkLinkEntry& o) const { return !(*this == o); }
};

} // namespace VELK
