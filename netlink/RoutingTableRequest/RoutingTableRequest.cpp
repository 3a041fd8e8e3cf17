// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 routes, of every table, and prints each one.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>

#include <cstdio>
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
        // A dump of many routes is a lot of text: write it in large pieces, not
        // in the pieces of a terminal's or /dev/null's block size. (The C library
        // takes a size only with a buffer; it outlives main for the check at exit.)
        static char stdoutBuffer[256 * 1024];
        setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof(stdoutBuffer));
        VELK::RoutingTableRequest request(AF_INET);
        request.send();
        request.recv();
    });
}
