// SPDX-License-Identifier: MIT
// Asks the kernel for its IPv4 routes, of every table, and prints each one.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class RoutingTableRequest : public CommonObject {
public:
    explicit RoutingTableRequest(unsigned char family) : socketNetlink(DATAGRAM) {
        memset(&request, 0, sizeof(request));
        NetlinkMsgHeader header(&request.head);
        header.type(RTM_GETROUTE);
        header.flags(NLM_F_REQUEST | NLM_F_ROOT);
        header.seq(100);
        header.pid(static_cast<__u32>(getpid()));
        RoutingTableMsg msg(&request.body);
        msg.family(family);
        msg.flags(RTM_F_NOTIFY);
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
    }

    // Readies the socket for answers of any size first (see
    // NetlinkReplyLoop::prime), then sends the request in one call.
    int send() { return NetlinkReplyLoop::sendDump(socketNetlink, &request, sizeof(request)); }

    void recv() { NetlinkReplyLoop::dump<RoutingTableMsg, RoutingTableAttribute>(socketNetlink); }

private:
    NetlinkRequest<rtmsg> request;
    SocketNetlink socketNetlink;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // A dump of many routes is a lot of text: write it in large pieces, not
    // in the pieces of a terminal's or /dev/null's block size. (The C library
    // takes a size only with a buffer; it outlives main for the check at exit.)
    static char stdoutBuffer[256 * 1024];
    setvbuf(stdout, stdoutBuffer, _IOFBF, sizeof(stdoutBuffer));
    VELK::Locale locale;
    try {
        VELK::RoutingTableRequest request(AF_INET);
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
