// SPDX-License-Identifier: MIT
// Deletes the host route to a destination through a gateway and prints the
// kernel's answer.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRouteAttributeRequest.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/SocketNetlink.h>

#include <arpa/inet.h>
#include <cstdio>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace VELK {

class RoutingTableDelRequest : public CommonObject {
public:
    // dest and gateway are IPv4 addresses in network byte order.
    RoutingTableDelRequest(unsigned char family, __u32 dest, __u32 gateway) : socketNetlink(DATAGRAM) {
        NetlinkMsgHeader header(request.head());
        header.type(RTM_DELROUTE);
        header.flags(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        header.seq(100);
        header.pid(0);
        RoutingTableMsg msg(request.body());
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
        msg.family(family);
        msg.table(0);
        msg.dstlen(32);
        // rtm_src_len stays 0: the one payload difference from the add request.
        msg.scope(RT_SCOPE_UNIVERSE);
        msg.type(RTN_UNICAST);
        msg.protocol(0);
        msg.flags(RTM_F_NOTIFY);
        // Two 8-byte attributes always fit in the record.
        request.addAttribute(RTA_DST, &dest, sizeof(dest));
        request.addAttribute(RTA_GATEWAY, &gateway, sizeof(gateway));
    }

    int send() { return NetlinkReplyLoop::send(socketNetlink, &request.request(), request.length()); }

    void recv() { NetlinkReplyLoop::acknowledge(socketNetlink, reply); }

private:
    NetlinkRouteAttributeRequest<rtmsg> request;
    SocketNetlink socketNetlink;
    NetlinkReply<rtmsg, 4096> reply;
};

} // namespace VELK

#include <velk++/tool/Usage.h>

int main(int argc, char* argv[]) {
    VELK::tool::OutputCheck::install();
    VELK::tool::Usage::answer(argc, argv, "Usage: %s destIP gatewayIP\n");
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
