// SPDX-License-Identifier: MIT
// A route datagram (RTM_NEWROUTE dump answers and notifications) through
// the route dump and monitor display.
#include "netlink_support.h"

#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::dump<VELK::RoutingTableMsg, VELK::RoutingTableAttribute>(data, size);
    return 0;
}
