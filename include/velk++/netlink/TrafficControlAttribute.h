// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Integer.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkQdiscPolicy.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstddef>
#include <cstdio>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// Parses the TCA_* attributes of one queueing-discipline message into the
/// TrafficControlMsg it was given, which owns what is parsed, by the rows
/// of NetlinkQdiscPolicy. Types it does not show (9 and up) are skipped. An empty payload (ingress sends an empty
/// TCA_OPTIONS) is stored with the empty text.
///
/// Ownership: a view over the caller's bytes (it owns none of them); each
/// parsed value is handed to the message, which owns it. Errors: the
/// constructor throws "Message has no attribute"; values are never read past
/// their payload. Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
class TrafficControlAttribute : public RouteAttribute<tcmsg> {
public:
    /// Builds the object.
    TrafficControlAttribute(NetlinkMsgHeader& header, TrafficControlMsg& msg_)
        : RouteAttribute<tcmsg>(header), trafficControlMsg(msg_) {}

    /// Parses the current attribute into the message (the caller repeats it while next() is true).
    void parse() override {
        parseRow(trafficControlMsg, NetlinkQdiscPolicy::policy(),
                 [this](const NetlinkPolicyRow&) -> CommonObject* { return new CharString(statsText()); });
    }

    /// Room for the longest text: a 20-digit byte count and seven signed
    /// 32-bit numbers with their labels make 162 characters.
    static constexpr size_t TEXT_SIZE = 192;

private:
    CharString statsText() {
        tc_stats stats;
        value(&stats, sizeof(stats));
        char text[TEXT_SIZE];
        snprintf(text, sizeof(text),
                 "bytes:%llu, packets:%d, drops:%d, overlimits:%d, bps=%d pps:%d, qlen:%d, backlog:%d",
                 static_cast<unsigned long long>(stats.bytes), static_cast<int>(stats.packets),
                 static_cast<int>(stats.drops), static_cast<int>(stats.overlimits), static_cast<int>(stats.bps),
                 static_cast<int>(stats.pps), static_cast<int>(stats.qlen), static_cast<int>(stats.backlog));
        return CharString(text, true);
    }

    TrafficControlMsg& trafficControlMsg;
};

} // namespace VELK
