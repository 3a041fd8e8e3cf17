// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstdio>
#include <linux/if_link.h>

namespace VELK {

/// A copy of a link's 64-bit counters (the value of IFLA_STATS64).
///
/// Ownership: the counters are a copy held by value. Errors: none.
/// Thread-safety: none.
/// \ingroup netlink
class RoutingLinkStats64 : public CommonObject {
public:
    /// Builds the object.
    explicit RoutingLinkStats64(const rtnl_link_stats64& record) : stats(record) {}

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        printf("STATS64: ");
        printf("rx_packets: %llu,", static_cast<unsigned long long>(stats.rx_packets));
        printf("tx_packets: %llu,", static_cast<unsigned long long>(stats.tx_packets));
        printf("rx_bytes: %llu,", static_cast<unsigned long long>(stats.rx_bytes));
        printf("tx_bytes: %llu,", static_cast<unsigned long long>(stats.tx_bytes));
        printf("rx_errors: %llu,", static_cast<unsigned long long>(stats.rx_errors));
        printf("tx_errors: %llu,", static_cast<unsigned long long>(stats.tx_errors));
        printf("rx_dropped: %llu,", static_cast<unsigned long long>(stats.rx_dropped));
        printf("tx_dropped: %llu,", static_cast<unsigned long long>(stats.tx_dropped));
        printf("multicast: %llu,", static_cast<unsigned long long>(stats.multicast));
        printf("collisions: %llu\n", static_cast<unsigned long long>(stats.collisions));
    }

    /// The copied counters.
    const rtnl_link_stats64& getStats() { return stats; }

private:
    rtnl_link_stats64 stats;
};

} // namespace VELK
