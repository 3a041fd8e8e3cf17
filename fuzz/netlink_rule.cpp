// SPDX-License-Identifier: MIT
// A rule datagram (RTM_NEWRULE dump answers) through the monitors' typed
// delivery and the rule entry: each rule the entry reads is turned back into
// its add request, which must read as the same rule (what the entry reads,
// addRule() can say).
#include "netlink_support.h"

#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/NetlinkRuleEntry.h>

#include <linux/rtnetlink.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        const char* bytes = reinterpret_cast<const char*>(header.getHeader());
        VELK::NetlinkRuleEntry rule;
        try {
            rule = VELK::NetlinkRuleEntry(bytes, velkfuzz::messageLength(header));
        } catch (const VELK::Exception&) {
            return; // short or malformed: refused, as it must be
        }
        velkfuzz::reached();
        // Addresses of a family the request cannot carry whole, and a
        // header table beside FRA_TABLE, do not round-trip by design.
        if ((rule.family != AF_INET && rule.family != AF_INET6) ||
            (!rule.src.empty() && rule.src.family() != rule.family) ||
            (!rule.dst.empty() && rule.dst.family() != rule.family)) {
            return;
        }
        VELK::NetlinkMessageBuilder request = rule.message(RTM_NEWRULE, 0);
        VELK::NetlinkRuleEntry again(reinterpret_cast<const char*>(request.data()), request.size());
        velkfuzz::check(again.key() == rule.key(), "a rule reads back as another");
    });
    velkfuzz::deliver(data, size);
    return 0;
}
