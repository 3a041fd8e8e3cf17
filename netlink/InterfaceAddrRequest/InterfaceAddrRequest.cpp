// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 addresses, then for its IPv6 addresses, and
// prints each one.
#include "../common/NetlinkRequestProgram.h"
#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class InterfaceAddrRequest : public NetlinkDumpRequest<ifaddrmsg, InterfaceAddrMsg, InterfaceAddrAttribute> {
public:
    explicit InterfaceAddrRequest(unsigned char family)
        : NetlinkDumpRequest(RTM_GETADDR, NLM_F_REQUEST | NLM_F_ROOT, 0, static_cast<__u32>(getpid())) {
        body().family(family);
    }
    ~InterfaceAddrRequest() override { socketNetlink.close(); }
};

} // namespace VELK

int main() {
    return VELK::runDumpProgram([] {
        VELK::InterfaceAddrRequest ipv4(AF_INET);
        ipv4.send();
        ipv4.recv();
        VELK::InterfaceAddrRequest ipv6(AF_INET6);
        ipv6.send();
        ipv6.recv();
    });
}
