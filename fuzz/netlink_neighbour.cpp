// SPDX-License-Identifier: MIT
// A neighbour datagram (RTM_NEWNEIGH dump answers, done behind the data)
// through both readers: the dump program's display, the neighbour policy's
// table and the typed entry, which must agree on every attribute they both
// expose; then the monitors' typed delivery.
#include "netlink_support.h"

#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::dump<VELK::NeighbourDiscoveryMsg, VELK::NeighbourDiscoveryAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        VELK::NeighbourDiscoveryMsg view(header);
        int family = view.family();
        velkfuzz::agree<VELK::NeighbourDiscoveryMsg, VELK::NeighbourDiscoveryAttribute, ndmsg>(
            header, VELK::NetlinkNeighbourEntry::policy(), family,
            [&header](const VELK::NetlinkAttributeTable& table, VELK::NeighbourDiscoveryMsg& shown) {
                VELK::NetlinkNeighbourEntry n(reinterpret_cast<const char*>(header.getHeader()),
                                              velkfuzz::messageLength(header));
                velkfuzz::check(n.lladdr == table.linkLayer(NDA_LLADDR), "lladdr");
                velkfuzz::check(n.state == shown.state(), "state");
            });
    });
    velkfuzz::deliver(data, size);
    return 0;
}
