// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 neighbour table (the ARP table) and prints
// every entry.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class NeighbourDiscoveryRequest : public CommonObject {
public:
    explicit NeighbourDiscoveryRequest(unsigned char family) : socketNetlink(DATAGRAM) {
        memset(&request, 0, sizeof(request));
        NetlinkMsgHeader header(&request.head);
        header.type(RTM_GETNEIGH);
        header.flags(NLM_F_REQUEST | NLM_F_DUMP);
        header.seq(100);
        header.pid(static_cast<__u32>(getpid()));
        NeighbourDiscoveryMsg msg(&request.body);
        msg.family(family);
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
    }

    // Readies the socket for answers of any size first (see
    // NetlinkReplyLoop::prime), then sends the request in one call.
    int send() { return NetlinkReplyLoop::sendDump(socketNetlink, &request, sizeof(request)); }

    // The kernel puts the done message behind the last entry of the same
    // datagram; the loop stops there.
    void recv() { NetlinkReplyLoop::dump<NeighbourDiscoveryMsg, NeighbourDiscoveryAttribute>(socketNetlink); }

private:
    NetlinkRequest<ndmsg> request;
    SocketNetlink socketNetlink;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    VELK::Locale locale;
    try {
        VELK::NeighbourDiscoveryRequest request(AF_INET);
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
