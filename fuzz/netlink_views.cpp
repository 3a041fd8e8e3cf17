// SPDX-License-Identifier: MIT
// The public entry points of the netlink views, called directly as a third
// party would call them, over exactly the bytes given: the header view and
// its walk, the checked family views, the attribute walker's accessors and
// the error record. None may read outside the bytes, whatever they hold.
#include "fuzz_support.h"

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkMsgError.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstdio>
#include <memory>

namespace {

constexpr size_t MAX_BYTES = 65536;

template <typename Msg> void family(VELK::NetlinkMsgHeader& header) {
    try {
        Msg msg(header);
        msg.display();
    } catch (VELK::Exception& e) {
        e.display();
    }
}

void attributes(VELK::NetlinkMsgHeader& header) {
    try {
        VELK::RouteAttribute<ifinfomsg> walk(header);
        for (int i = 0; i < 4096; i++) {
            printf("%d %d %d\n", walk.type(), walk.payload(), walk.intValue());
            unsigned char bytes[64];
            walk.value(bytes, sizeof(bytes));
            VELK::CharString raw = walk.textValue();
            VELK::CharString shown = walk.printableText();
            std::unique_ptr<VELK::CommonObject> value(walk.bytesValue());
            value->display();
            std::unique_ptr<VELK::CommonObject> mac(walk.macValue());
            if (!walk.next()) {
                break;
            }
        }
    } catch (VELK::Exception& e) {
        e.display();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    if (size > MAX_BYTES) {
        return 0;
    }
    velkfuzz::Exact bytes(data, size);
    try {
        VELK::NetlinkMsgHeader header(bytes.data(), static_cast<int>(size));
        for (int i = 0; i < 4096; i++) {
            header.display();
            printf("%u %u %u %d %d %d\n", header.type(), header.ok(), header.seq(), header.length(),
                   header.attributeLength(sizeof(ifinfomsg)), header.messageBytes());
            (void)header.isDone();
            VELK::NetlinkMsgError(header.errorMsg()).display();
            family<VELK::LinkLayerMsg>(header);
            family<VELK::RoutingTableMsg>(header);
            family<VELK::InterfaceAddrMsg>(header);
            family<VELK::NeighbourDiscoveryMsg>(header);
            family<VELK::TrafficControlMsg>(header);
            attributes(header);
            if (!header.next()) {
                break;
            }
        }
        // The walk has ended: the view still stands on a whole header.
        header.display();
    } catch (VELK::Exception& e) {
        e.display();
    }
    fflush(stdout);
    return 0;
}
