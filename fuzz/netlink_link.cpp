// SPDX-License-Identifier: MIT
// A link datagram (RTM_NEWLINK dump answers and notifications) through the
// dump program's full display and the link monitor's short one.
#include "netlink_support.h"

#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::dump<VELK::LinkLayerMsg, VELK::LinkLayerAttribute>(data, size);
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        velkfuzz::stamp();
        header.display();
        VELK::LinkLayerMsg msg(header);
        VELK::NetlinkReplyLoop::parse<VELK::LinkLayerMsg, VELK::LinkLayerAttribute>(header, msg);
        msg.displayMin();
        printf("\n");
    });
    return 0;
}
