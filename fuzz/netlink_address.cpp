// SPDX-License-Identifier: MIT
// An address datagram (RTM_NEWADDR dump answers and notifications) through
// the address dump display and the address monitor's, which adds a time line.
#include "netlink_support.h"

#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::dump<VELK::InterfaceAddrMsg, VELK::InterfaceAddrAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        velkfuzz::stamp();
        VELK::NetlinkReplyLoop::show<VELK::InterfaceAddrMsg, VELK::InterfaceAddrAttribute>(header);
    });
    return 0;
}
