// SPDX-License-Identifier: MIT
// Adds a host route to a destination through a gateway and prints the
// kernel's answer.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/Exception.h>

#include <linux/rtnetlink.h>

namespace VELK {

class RoutingTableNewRequest : public NetlinkRouteChangeRequest {
public:
    // dest and gateway are IPv4 addresses in network byte order.
    RoutingTableNewRequest(unsigned char family, __u32 dest, __u32 gateway)
        : NetlinkRouteChangeRequest(RTM_NEWROUTE, 32, family, dest, gateway) {}
};

} // namespace VELK

int main(int argc, char* argv[]) {
    // A refused address is reported as located here, in main.
    return VELK::runRouteChangeProgram<VELK::RoutingTableNewRequest>(argc, argv, VELK_HERE);
}
