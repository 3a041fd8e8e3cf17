// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstdio>
#include <linux/if_link.h>

namespace VELK {

/// A copy of a link's 32-bit counters (the value of IFLA_STATS).
///
/// Ownership: the counters are a copy held by value. Errors: none.
/// Thread-safety: none.
/// \ingroup netlink
class RoutingLinkStats : public CommonObject {
public:
    /// Builds the object.
    explicit RoutingLinkStats(const rtnl_link_stats& record) : stats(record) {}

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        printf("STATS:");
        printf("rx_packets: %d, ", static_cast<int>(stats.rx_packets));
        printf("tx_packets: %d, ", static_cast<int>(stats.tx_packets));
        printf("rx_bytes: %d, ", static_cast<int>(stats.rx_bytes));
        printf("tx_bytes: %d, ", static_cast<int>(stats.tx_bytes));
        printf("rx_errors: %d, ", static_cast<int>(stats.rx_errors));
        printf("tx_errors: %d, ", static_cast<int>(stats.tx_errors));
        printf("rx_dropped: %d, ", static_cast<int>(stats.rx_dropped));
        printf("tx_dropped: %d, ", static_cast<int>(stats.tx_dropped));
        printf("multicast: %d, ", static_cast<int>(stats.multicast));
        printf("collisions: %d\n", static_cast<int>(stats.collisions));
    }

    /// The copied counters.
    const rtnl_link_stats& getStats() { return stats; }

private:
    rtnl_link_stats stats;
};

} // namespace VELK
