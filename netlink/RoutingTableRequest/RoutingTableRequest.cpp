// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 routes, of every table, and prints each one.
#include <velk++/netlink/NetlinkRequestProgram.h>
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class RoutingTableRequest : public NetlinkDumpRequest<rtmsg, RoutingTableMsg, RoutingTableAttribute> {
public:
    explicit RoutingTableRequest(unsigned char family)
        : NetlinkDumpRequest(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_ROOT, 100, static_cast<__u32>(getpid())) {
        RoutingTableMsg msg = body();
        msg.family(family);
        msg.flags(RTM_F_NOTIFY);
    }
};

} // namespace VELK

int main() {
    return VELK::runDumpProgram([] {
        VELK::RoutingTableRequest request(AF_INET);
        request.send();
        request.recv();
    });
}
