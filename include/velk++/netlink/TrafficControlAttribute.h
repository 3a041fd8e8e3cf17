// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Integer.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstddef>
#include <cstdio>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// Parses the TCA_* attributes of one queueing-discipline message into the
/// TrafficControlMsg it was given, which owns what is parsed. Types 9 and
/// up are skipped. An empty payload (ingress sends an empty TCA_OPTIONS)
/// is stored with the empty text.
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
        parseRow(trafficControlMsg, rows(), ROWS, [this](const RouteAttributeRow& row) -> CommonObject* {
            if (row.kind == NUMBER_OR_BYTES) {
                // A number only when it is exactly one 32-bit word.
                return payload() == 4 ? new Integer(intValue()) : bytesValue();
            }
            return new CharString(statsText());
        });
    }

    /// The family's attribute table, one row per known type.
    static const RouteAttributeRow* rows() {
        static const RouteAttributeRow table[ROWS] = {
            {TCA_UNSPEC, "TCA_UNSPEC", RouteAttributeRow::UNSPEC},
            {TCA_KIND, "TCA_KIND", RouteAttributeRow::TEXT},
            {TCA_OPTIONS, "TCA_OPTIONS", RouteAttributeRow::BYTES},
            {TCA_STATS, "TCA_STATS", STATS},
            {TCA_XSTATS, "TC_XSTATS", NUMBER_OR_BYTES},
            {TCA_RATE, "TC_RATE", NUMBER_OR_BYTES},
            {TCA_FCNT, "TC_FCNT", NUMBER_OR_BYTES},
            {TCA_STATS2, "TCA_STATS2", RouteAttributeRow::BYTES},
            {TCA_STAB, "TC_STAB", NUMBER_OR_BYTES},
        };
        return table;
    }

    /// The number of rows of rows().
    static constexpr size_t ROWS = 9;

    /// Room for the longest text: a 20-digit byte count and seven signed
    /// 32-bit numbers with their labels make 162 characters.
    static constexpr size_t TEXT_SIZE = 192;

private:
    enum { STATS = RouteAttributeRow::OWN, NUMBER_OR_BYTES };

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
