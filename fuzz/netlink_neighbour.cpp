// SPDX-License-Identifier: MIT
// A neighbour datagram (RTM_NEWNEIGH dump answers; the kernel puts the done
// message behind the last entry) through the neighbour dump display.
#include "netlink_support.h"

#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::dump<VELK::NeighbourDiscoveryMsg, VELK::NeighbourDiscoveryAttribute>(data, size);
    return 0;
}
