// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/RoutingLinkStats.h>
#include <velk++/netlink/RoutingLinkStats64.h>

#include <cstddef>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// Parses the IFLA_* attributes of one link message into the LinkLayerMsg it
/// was given; that message owns what is parsed. Types without a row (26, and
/// 31 upward) are skipped.
///
/// Ownership: a view over the caller's bytes (it owns none of them); each
/// parsed value is handed to the message, which owns it. Errors: the
/// constructor throws "Message has no attribute"; values are never read past
/// their payload. Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
class LinkLayerAttribute : public RouteAttribute<ifinfomsg> {
public:
    /// Builds the object.
    LinkLayerAttribute(NetlinkMsgHeader& header, LinkLayerMsg& msg_)
        : RouteAttribute<ifinfomsg>(header), linkLayerMsg(msg_) {}

    /// Parses the current attribute into the message (the caller repeats it while next() is true).
    void parse() override {
        parseRow(linkLayerMsg, rows(), ROWS, [this](const RouteAttributeRow& row) -> CommonObject* {
            if (row.kind == STATS) {
                rtnl_link_stats stats;
                value(&stats, sizeof(stats));
                return new RoutingLinkStats(stats);
            }
            rtnl_link_stats64 stats;
            value(&stats, sizeof(stats));
            return new RoutingLinkStats64(stats);
        });
    }

    /// The family's attribute table, one row per known type.
    static const RouteAttributeRow* rows() {
        // One row per type, in type order.
        // clang-format off
        static const RouteAttributeRow table[ROWS] = {
            {0, "IFLA_UNSPEC", RouteAttributeRow::UNSPEC},
            {1, "IFLA_ADDRESS", RouteAttributeRow::MAC},
            {2, "IFLA_BROADCAST", RouteAttributeRow::MAC},
            {3, "IFLA_IFNAME", RouteAttributeRow::TEXT},
            {4, "IFLA_MTU", RouteAttributeRow::INTEGER},
            {5, "IFLA_LINK", RouteAttributeRow::INTEGER},
            {6, "IFLA_QDISC", RouteAttributeRow::TEXT},
            {7, "IFLA_STATS", STATS},
            {8, "IFLA_COST", RouteAttributeRow::INTEGER},
            {9, "IFLA_PRIORITY", RouteAttributeRow::INTEGER},
            {10, "IFLA_MASTER", RouteAttributeRow::INTEGER},
            {11, "IFLA_WIRELESS", RouteAttributeRow::INTEGER},
            {12, "IFLA_PROTINFO", RouteAttributeRow::BYTES},
            {13, "IFLA_TXQLEN", RouteAttributeRow::INTEGER},
            {14, "IFLA_MAP", RouteAttributeRow::BYTES},
            {15, "IFLA_WEIGHT", RouteAttributeRow::INTEGER},
            {16, "IFLA_OPERSTATE", RouteAttributeRow::INTEGER},
            {17, "IFLA_LINKMODE", RouteAttributeRow::INTEGER},
            {18, "IFLA_LINKINFO", RouteAttributeRow::BYTES},
            {19, "IFLA_NET_NS_PID", RouteAttributeRow::INTEGER},
            {20, "IIFLA_IFALIAS", RouteAttributeRow::INTEGER},
            {21, "IFLA_NUM_VF", RouteAttributeRow::BYTES},
            {22, "IFLA_VFINFO_LIST", RouteAttributeRow::BYTES},
            {23, "IFLA_STATS64", STATS64},
            {24, "IFLA_VF_PORTS", RouteAttributeRow::INTEGER},
            {25, "IFLA_PORT_SELF", RouteAttributeRow::INTEGER},
            {27, "IFLA_GROUP", RouteAttributeRow::INTEGER},
            {28, "IFLA_NET_NS_FD", RouteAttributeRow::INTEGER},
            {29, "IFLA_EXT_MASK", RouteAttributeRow::BYTES},
            {30, "IFLA_PROMISCUITY", RouteAttributeRow::INTEGER},
        };
        // clang-format on
        return table;
    }

    /// The number of rows of rows().
    static constexpr size_t ROWS = 30;

private:
    enum { STATS = RouteAttributeRow::OWN, STATS64 };

    LinkLayerMsg& linkLayerMsg;
};

} // namespace VELK
