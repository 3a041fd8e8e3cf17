// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/netlink/AddressText.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RouteAttribute.h>

#include <cstddef>
#include <cstdio>
#include <linux/if_addr.h>

namespace VELK {

/// Parses the IFA_* attributes of one address message into the
/// InterfaceAddrMsg it was given, which owns what is parsed. Every value is
/// a text; addresses are written for the message's own family, so IPv4 and
/// IPv6 both read naturally. The rows are the address family's policy;
/// types it does not show (8 and up) are skipped.
///
/// Ownership: a view over the caller's bytes (it owns none of them); each
/// parsed value is handed to the message, which owns it. Errors: the
/// constructor throws "Message has no attribute"; values are never read past
/// their payload. Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
class InterfaceAddrAttribute : public RouteAttribute<ifaddrmsg> {
public:
    /// Builds the object.
    InterfaceAddrAttribute(NetlinkMsgHeader& header, InterfaceAddrMsg& msg_)
        : RouteAttribute<ifaddrmsg>(header), interfaceAddrMsg(msg_) {}

    /// Parses the current attribute into the message (the caller repeats it while next() is true).
    void parse() override {
        parseRow(interfaceAddrMsg, NetlinkAddressEntry::policy(), [this](const NetlinkPolicyRow& row) -> CommonObject* {
            if (row.shown == NetlinkShown::ADDRESS) {
                return new CharString(addressText(*this, msg->ifa_family));
            }
            return new CharString(cacheinfoText());
        });
    }

private:
    // The valid lifetime first, then the preferred one; the stamps are not shown.
    CharString cacheinfoText() {
        ifa_cacheinfo info;
        value(&info, sizeof(info));
        char text[64];
        snprintf(text, sizeof(text), "valid 0x%x(sec), prefered 0x%x(sec)", static_cast<unsigned>(info.ifa_valid),
                 static_cast<unsigned>(info.ifa_prefered));
        return CharString(text, true);
    }

    InterfaceAddrMsg& interfaceAddrMsg;
};

} // namespace VELK
