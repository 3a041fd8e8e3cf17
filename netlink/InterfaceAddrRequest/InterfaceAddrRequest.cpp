// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 addresses, then for its IPv6 addresses, and
// prints each one.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class InterfaceAddrRequest : public CommonObject {
public:
    explicit InterfaceAddrRequest(unsigned char family) : socketNetlink(DATAGRAM) {
        memset(&request, 0, sizeof(request));
        NetlinkMsgHeader header(&request.head);
        header.type(RTM_GETADDR);
        header.flags(NLM_F_REQUEST | NLM_F_ROOT);
        header.pid(static_cast<__u32>(getpid()));
        InterfaceAddrMsg msg(&request.body);
        msg.family(family);
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
    }
    ~InterfaceAddrRequest() override { socketNetlink.close(); }

    // Readies the socket for answers of any size first (see
    // NetlinkReplyLoop::prime), then sends the request in one call.
    int send() { return NetlinkReplyLoop::sendDump(socketNetlink, &request, sizeof(request)); }

    void recv() { NetlinkReplyLoop::dump<InterfaceAddrMsg, InterfaceAddrAttribute>(socketNetlink); }

private:
    NetlinkRequest<ifaddrmsg> request;
    SocketNetlink socketNetlink;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    VELK::Locale locale;
    try {
        VELK::InterfaceAddrRequest ipv4(AF_INET);
        ipv4.send();
        ipv4.recv();
        VELK::InterfaceAddrRequest ipv6(AF_INET6);
        ipv6.send();
        ipv6.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
