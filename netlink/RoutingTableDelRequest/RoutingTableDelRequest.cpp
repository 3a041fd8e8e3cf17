// SPDX-License-Identifier: MIT
// Deletes the host route to a destination through a gateway and prints the
// kernel's answer.
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkRequestProgram.h>

#include <arpa/inet.h>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace VELK {

// The same record as the add request but for the type and rtm_src_len,
// which stays 0.
class RoutingTableDelRequest : public NetlinkRouteChangeRequest {
public:
    // dest and gateway are IPv4 addresses in network byte order.
    RoutingTableDelRequest(unsigned char family, __u32 dest, __u32 gateway)
        : NetlinkRouteChangeRequest(RTM_DELROUTE, 0, family, dest, gateway) {}
};

} // namespace VELK

#include <velk++/detail/Usage.h>

int main(int argc, char* argv[]) {
    VELK::detail::OutputCheck::install();
    VELK::detail::Usage::answer(argc, argv, "Usage: %s destIP gatewayIP\n");
    if (argc != 3) {
        printf("Usage: %s destIP gatewayIP\n", argv[0]);
        return 0;
    }
    try {
        in_addr dest;
        in_addr gateway;
        if (inet_pton(AF_INET, argv[1], &dest) != 1) {
            throw VELK::Exception("%s (%d) %s: Invalid destIP %s", VELK_HERE, argv[1]);
        }
        if (inet_pton(AF_INET, argv[2], &gateway) != 1) {
            throw VELK::Exception("%s (%d) %s: Invalid gatewayIP %s", VELK_HERE, argv[2]);
        }
        VELK::RoutingTableDelRequest request(AF_INET, dest.s_addr, gateway.s_addr);
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
