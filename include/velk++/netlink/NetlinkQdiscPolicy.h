// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkPolicy.h>

#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// The queueing-discipline family's attributes (TCA_* after a tcmsg), the
/// views' spellings and `ip -j`'s (`tc -j`'s) keys. The family has no typed
/// entry: its rows serve the views and a plain NetlinkAttributeTable.
/// \ingroup netlink
struct NetlinkQdiscPolicy {
    /// The rows.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using S = NetlinkShown;
        // Four of the views' names lack the "A" of the kernel's.
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            {TCA_UNSPEC, "TCA_UNSPEC", K::BINARY, 0, nullptr, S::UNSPEC, nullptr, nullptr},
            {TCA_KIND, "TCA_KIND", K::STRING, 0, nullptr, S::TEXT, nullptr, "kind"},
            {TCA_OPTIONS, "TCA_OPTIONS", K::NEST, 0, nullptr, S::BYTES, nullptr, "options"},
            {TCA_STATS, "TCA_STATS", K::BINARY, 0, nullptr, S::TC_STATS, nullptr, nullptr},
            {TCA_XSTATS, "TCA_XSTATS", K::BINARY, 0, nullptr, S::NUMBER_OR_BYTES, "TC_XSTATS", nullptr},
            {TCA_RATE, "TCA_RATE", K::BINARY, 0, nullptr, S::NUMBER_OR_BYTES, "TC_RATE", nullptr},
            {TCA_FCNT, "TCA_FCNT", K::BINARY, 0, nullptr, S::NUMBER_OR_BYTES, "TC_FCNT", nullptr},
            {TCA_STATS2, "TCA_STATS2", K::NEST, 0, nullptr, S::BYTES, nullptr, nullptr},
            {TCA_STAB, "TCA_STAB", K::NEST, 0, nullptr, S::NUMBER_OR_BYTES, "TC_STAB", nullptr},
            {TCA_CHAIN, "TCA_CHAIN", K::U32, 0, nullptr, S::NONE, nullptr, "chain"},
            {TCA_HW_OFFLOAD, "TCA_HW_OFFLOAD", K::U8, 0, nullptr, S::NONE, nullptr, "offloaded"},
            {TCA_INGRESS_BLOCK, "TCA_INGRESS_BLOCK", K::U32, 0, nullptr, S::NONE, nullptr, "ingress_block"},
            {TCA_EGRESS_BLOCK, "TCA_EGRESS_BLOCK", K::U32, 0, nullptr, S::NONE, nullptr, "egress_block"},
        };
        // clang-format on
        static constexpr NetlinkPolicy table("qdisc", rows);
        return table;
    }
};

} // namespace VELK
