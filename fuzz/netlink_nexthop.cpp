// SPDX-License-Identifier: MIT
// A next-hop datagram (RTM_NEWNEXTHOP dump answers: gateways, blackholes,
// groups) through the monitors' typed delivery, the next-hop policy's table
// and the typed entry, which must agree on what both read (the family has no
// view of the request programs).
#include "netlink_support.h"

#include <velk++/netlink/NetlinkNexthopEntry.h>

#include <linux/nexthop.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        const char* bytes = reinterpret_cast<const char*>(header.getHeader());
        const size_t length = velkfuzz::messageLength(header);
        VELK::NetlinkNexthopEntry hop;
        try {
            hop = VELK::NetlinkNexthopEntry(bytes, length);
        } catch (const VELK::Exception&) {
            return; // short or malformed: refused, as it must be
        }
        velkfuzz::reached();
        nhmsg fixed;
        VELK::NetlinkAttributeTable table =
            VELK::NetlinkAttributeTable::ofMessage(VELK::NetlinkNexthopEntry::policy(), bytes, length, fixed);
        velkfuzz::check(hop.id == table.u32(NHA_ID) && hop.oif == table.u32(NHA_OIF), "id");
        velkfuzz::check(hop.blackhole == table.has(NHA_BLACKHOLE) && hop.fdb == table.has(NHA_FDB), "flags");
        const size_t members = table.has(NHA_GROUP) ? table.get(NHA_GROUP).length() / sizeof(nexthop_grp) : 0;
        velkfuzz::check(hop.group.size() == members, "a group member lost or made up");
        velkfuzz::check(hop.family == fixed.nh_family && hop.protocol == fixed.nh_protocol, "nhmsg");
    });
    velkfuzz::deliver(data, size);
    return 0;
}
