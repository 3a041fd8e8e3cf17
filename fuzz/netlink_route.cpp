// SPDX-License-Identifier: MIT
// A route datagram (RTM_NEWROUTE dump answers and notifications) through
// both readers: the dump program's display, the route policy's table and
// the typed entry (multipath, metrics), which must agree on every attribute
// they both expose; then the monitors' typed delivery.
#include "netlink_support.h"

#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::dump<VELK::RoutingTableMsg, VELK::RoutingTableAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        VELK::RoutingTableMsg view(header);
        int family = view.family();
        velkfuzz::agree<VELK::RoutingTableMsg, VELK::RoutingTableAttribute, rtmsg>(
            header, VELK::NetlinkRouteEntry::policy(), family,
            [&header](const VELK::NetlinkAttributeTable& table, VELK::RoutingTableMsg&) {
                VELK::NetlinkRouteEntry route(reinterpret_cast<const char*>(header.getHeader()),
                                              velkfuzz::messageLength(header));
                velkfuzz::check(route.oif == table.u32(RTA_OIF) && route.priority == table.u32(RTA_PRIORITY), "oif");
                velkfuzz::check(!table.has(RTA_TABLE) || route.table == table.u32(RTA_TABLE), "table");
                velkfuzz::check(route.dst == table.address(RTA_DST, route.family), "dst");
                // The key holds every next hop: as long as the route, never a fixed buffer's overrun.
                velkfuzz::check(route.key().size() > 0, "key");
            });
    });
    velkfuzz::deliver(data, size);
    return 0;
}
