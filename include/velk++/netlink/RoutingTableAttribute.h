// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/netlink/AddressText.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>

#include <cstddef>
#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

/// Parses the RTA_* attributes of one route message into the RoutingTableMsg
/// it was given, which owns what is parsed. Addresses are written for the
/// message's own family. The rows are the route family's policy; types it
/// does not show (10, 13, 14, 17 and up) are skipped.
///
/// Ownership: a view over the caller's bytes (it owns none of them); each
/// parsed value is handed to the message, which owns it. Errors: the
/// constructor throws "Message has no attribute"; values are never read past
/// their payload. Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
class RoutingTableAttribute : public RouteAttribute<rtmsg> {
public:
    /// Builds the object.
    RoutingTableAttribute(NetlinkMsgHeader& header, RoutingTableMsg& msg_)
        : RouteAttribute<rtmsg>(header), routingTableMsg(msg_) {}

    /// Parses the current attribute into the message (the caller repeats it while next() is true).
    void parse() override {
        parseRow(routingTableMsg, NetlinkRouteEntry::policy(), [this](const NetlinkPolicyRow& row) -> CommonObject* {
            switch (row.shown) {
            case NetlinkShown::ADDRESS:
                return new CharString(addressText(*this, msg->rtm_family));
            case NetlinkShown::NEXTHOP:
                return new CharString(nexthopText());
            default:
                return new CharString(cacheinfoText());
            }
        });
    }

    /// Room for the longest texts: eight signed 32-bit numbers and their
    /// labels make 142 characters.
    static constexpr size_t TEXT_SIZE = 160;

private:
    // The first next hop only.
    CharString nexthopText() {
        rtnexthop hop;
        value(&hop, sizeof(hop));
        char text[TEXT_SIZE];
        snprintf(text, sizeof(text), "len=%u, flags=%u hops=%u ifindex=%d", static_cast<unsigned>(hop.rtnh_len),
                 static_cast<unsigned>(hop.rtnh_flags), static_cast<unsigned>(hop.rtnh_hops), hop.rtnh_ifindex);
        return CharString(text, true);
    }

    CharString cacheinfoText() {
        rta_cacheinfo info;
        value(&info, sizeof(info));
        char text[TEXT_SIZE];
        snprintf(text, sizeof(text), "clntref=%d lastuse=%d expires=%d error=%d used=%d id=%d ts=%d tsage=%d",
                 static_cast<int>(info.rta_clntref), static_cast<int>(info.rta_lastuse), info.rta_expires,
                 static_cast<int>(info.rta_error), static_cast<int>(info.rta_used), static_cast<int>(info.rta_id),
                 static_cast<int>(info.rta_ts), static_cast<int>(info.rta_tsage));
        return CharString(text, true);
    }

    RoutingTableMsg& routingTableMsg;
};

} // namespace VELK
