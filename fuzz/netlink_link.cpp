// SPDX-License-Identifier: MIT
// A link datagram (RTM_NEWLINK dump answers and notifications) through both
// readers: the dump program's full display and the link monitor's short one,
// the link policy's table and the typed entry, which must agree on every
// attribute they both expose; then the monitors' typed delivery.
#include "netlink_support.h"

#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkLinkEntry.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::dump<VELK::LinkLayerMsg, VELK::LinkLayerAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        velkfuzz::stamp();
        header.display();
        VELK::LinkLayerMsg msg(header);
        VELK::NetlinkReplyLoop::parse<VELK::LinkLayerMsg, VELK::LinkLayerAttribute>(header, msg);
        msg.displayMin();
        printf("\n");
        velkfuzz::agree<VELK::LinkLayerMsg, VELK::LinkLayerAttribute, ifinfomsg>(
            header, VELK::NetlinkLinkEntry::policy(), AF_UNSPEC,
            [&header](const VELK::NetlinkAttributeTable& table, VELK::LinkLayerMsg& shown) {
                VELK::NetlinkLinkEntry link(reinterpret_cast<const char*>(header.getHeader()),
                                            velkfuzz::messageLength(header));
                velkfuzz::check(link.ifname == table.string(IFLA_IFNAME), "ifname");
                velkfuzz::check(link.mtu == table.u32(IFLA_MTU), "mtu");
                velkfuzz::check(link.ifindex == shown.index() && link.flags == shown.flags(), "ifinfomsg");
                velkfuzz::check(link.address == table.linkLayer(IFLA_ADDRESS), "address");
            });
    });
    velkfuzz::deliver(data, size);
    return 0;
}
