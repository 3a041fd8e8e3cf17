// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/netlink/AddressText.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/RouteAttribute.h>

#include <cstddef>
#include <cstdio>
#include <linux/neighbour.h>

namespace VELK {

/// Parses the NDA_* attributes of one neighbour entry into the
/// NeighbourDiscoveryMsg it was given, which owns what is parsed. Every
/// value is a text. The rows are the neighbour family's policy; types it
/// does not show (4 and up) are skipped.
///
/// Ownership: a view over the caller's bytes (it owns none of them); each
/// parsed value is handed to the message, which owns it. Errors: the
/// constructor throws "Message has no attribute"; values are never read past
/// their payload. Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
class NeighbourDiscoveryAttribute : public RouteAttribute<ndmsg> {
public:
    /// Builds the object.
    NeighbourDiscoveryAttribute(NetlinkMsgHeader& header, NeighbourDiscoveryMsg& msg_)
        : RouteAttribute<ndmsg>(header), neighbourDiscoveryMsg(msg_) {}

    /// Parses the current attribute into the message (the caller repeats it while next() is true).
    void parse() override {
        parseRow(neighbourDiscoveryMsg, NetlinkNeighbourEntry::policy(),
                 [this](const NetlinkPolicyRow& row) -> CommonObject* {
                     switch (row.shown) {
                     case NetlinkShown::ADDRESS:
                         return new CharString(addressText(*this, msg->ndm_family));
                     case NetlinkShown::LINK_ADDRESS:
                         return linkAddress();
                     default:
                         return new CharString(cacheinfoText());
                     }
                 });
    }

private:
    // An Ethernet address, or on tunnels an IPv4 or IPv6 one; any other
    // length stores nothing.
    CommonObject* linkAddress() {
        switch (payload()) {
        case 6:
            return macValue();
        case 4:
        case 16:
            return new CharString(addressText(*this, msg->ndm_family));
        default:
            return nullptr;
        }
    }

    CharString cacheinfoText() {
        nda_cacheinfo info;
        value(&info, sizeof(info));
        char text[128];
        snprintf(text, sizeof(text), "confirmed=%d, used=%d, updated=%d, refcnt=%d",
                 static_cast<int>(info.ndm_confirmed), static_cast<int>(info.ndm_used),
                 static_cast<int>(info.ndm_updated), static_cast<int>(info.ndm_refcnt));
        return CharString(text, true);
    }

    NeighbourDiscoveryMsg& neighbourDiscoveryMsg;
};

} // namespace VELK
