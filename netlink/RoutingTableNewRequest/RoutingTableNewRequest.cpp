// SPDX-License-Identifier: MIT
// Adds a host route to a destination through a gateway and prints the
// kernel's answer.
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkRequestProgram.h>

#include <arpa/inet.h>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace VELK {

class RoutingTableNewRequest : public NetlinkRouteChangeRequest {
public:
    // dest and gateway are IPv4 addresses in network byte order.
    RoutingTableNewRequest(unsigned char family, __u32 dest, __u32 gateway)
        : NetlinkRouteChangeRequest(RTM_NEWROUTE, 32, family, dest, gateway) {}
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
        VELK::RoutingTableNewRequest request(AF_INET, dest.s_addr, gateway.s_addr);
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
