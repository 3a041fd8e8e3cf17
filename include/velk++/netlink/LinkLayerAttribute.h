// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/RoutingLinkStats.h>
#include <velk++/netlink/RoutingLinkStats64.h>

#include <cstddef>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// Parses the IFLA_* attributes of one link message into the LinkLayerMsg it
/// was given; that message owns what is parsed, by the rows of the link
/// family's policy. Types the views do not show (26, and 31 upward) are
/// skipped.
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
        parseRow(linkLayerMsg, NetlinkLinkEntry::policy(), [this](const NetlinkPolicyRow& row) -> CommonObject* {
            if (row.shown == NetlinkShown::STATS) {
                rtnl_link_stats stats;
                value(&stats, sizeof(stats));
                return new RoutingLinkStats(stats);
            }
            rtnl_link_stats64 stats;
            value(&stats, sizeof(stats));
            return new RoutingLinkStats64(stats);
        });
    }

private:
    LinkLayerMsg& linkLayerMsg;
};

} // namespace VELK
