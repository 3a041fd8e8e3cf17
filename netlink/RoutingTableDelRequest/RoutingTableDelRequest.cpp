// SPDX-License-Identifier: MIT
// Deletes the host route to a destination through a gateway and prints the
// kernel's answer.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/Exception.h>

#include <linux/rtnetlink.h>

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

int main(int argc, char* argv[]) {
    // A refused address is reported as located here, in main.
    return VELK::runRouteChangeProgram<VELK::RoutingTableDelRequest>(argc, argv, VELK_HERE);
}
