// SPDX-License-Identifier: MIT
// An address datagram (RTM_NEWADDR dump answers and notifications) through
// both readers: the dump program's display and the monitor's stamped one,
// the address policy's table and the typed entry, which must agree on every
// attribute they both expose; then the monitors' typed delivery.
#include "netlink_support.h"

#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NetlinkAddressEntry.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    velkfuzz::dump<VELK::InterfaceAddrMsg, VELK::InterfaceAddrAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        velkfuzz::stamp();
        VELK::NetlinkReplyLoop::show<VELK::InterfaceAddrMsg, VELK::InterfaceAddrAttribute>(header);
        VELK::InterfaceAddrMsg view(header);
        int family = view.family();
        velkfuzz::agree<VELK::InterfaceAddrMsg, VELK::InterfaceAddrAttribute, ifaddrmsg>(
            header, VELK::NetlinkAddressEntry::policy(), family,
            [&header](const VELK::NetlinkAttributeTable& table, VELK::InterfaceAddrMsg&) {
                VELK::NetlinkAddressEntry address(reinterpret_cast<const char*>(header.getHeader()),
                                                  velkfuzz::messageLength(header));
                velkfuzz::check(address.label == table.string(IFA_LABEL), "label");
                velkfuzz::check(address.broadcast == table.address(IFA_BROADCAST, address.family), "broadcast");
            });
    });
    velkfuzz::deliver(data, size);
    return 0;
}
