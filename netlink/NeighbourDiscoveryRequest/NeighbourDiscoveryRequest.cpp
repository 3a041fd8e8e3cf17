// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 neighbour table (the ARP table) and prints
// every entry.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

// The kernel puts the done message behind the last entry of the same
// datagram; the reply loop stops there.
class NeighbourDiscoveryRequest : public NetlinkDumpRequest<ndmsg, NeighbourDiscoveryMsg, NeighbourDiscoveryAttribute> {
public:
    explicit NeighbourDiscoveryRequest(unsigned char family)
        : NetlinkDumpRequest(RTM_GETNEIGH, NLM_F_REQUEST | NLM_F_DUMP, 100, static_cast<__u32>(getpid())) {
        body().family(family);
    }
};

} // namespace VELK

int main() {
    return VELK::runDumpProgram([] {
        VELK::NeighbourDiscoveryRequest request(AF_INET);
        request.send();
        request.recv();
    });
}
