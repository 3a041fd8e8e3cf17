// SPDX-License-Identifier: MIT
// Brings one link up or down by its index and prints the kernel's answer.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>
#include <velk++/tool/ParseNumber.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <strings.h>

namespace VELK {

// Builds one RTM_NEWLINK message that sets or clears a link's up bit, sends it and reads the
// acknowledgement. main checks the direction word and the index before it creates the object, then
// calls bind, send and recv in that order.
class LinkLayerNewRequest : public CommonObject {
public:
    LinkLayerNewRequest(const char* updown, int index) : socketNetlink(DATAGRAM) {
        // Fields the constructor does not set must reach the kernel as zero, not as leftover
        // memory.
        memset(&request, 0, sizeof(request));
        memset(&reply, 0, sizeof(reply));
        NetlinkMsgHeader header(&request.head);
        header.type(RTM_NEWLINK);
        // NLM_F_CREATE is left out, so the request changes an existing link and does not ask for a
        // new one.
        header.flags(NLM_F_REQUEST | NLM_F_ACK);
        header.seq(1);
        header.pid(0);
        LinkLayerMsg msg(&request.body);
        msg.family(0);
        // Only the up bit is to change.
        msg.change(IFF_UP);
        // Any word other than "up", in whatever case, means down here; main has refused other
        // words by then.
        msg.flags(strcasecmp(updown, "up") == 0 ? IFF_UP : 0);
        msg.index(index);
        // The body is an ifinfomsg without attributes, so header and body make up the whole
        // length.
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
    }

    int bind() {
        SockAddrNetlink addr(nullptr);
        addr.setFamily(AF_NETLINK);
        addr.setPid(0);
        addr.setGroups(0);
        return socketNetlink.bind(addr);
    }

    int send() { return NetlinkReplyLoop::send(socketNetlink, &request, sizeof(request)); }

    void recv() { NetlinkReplyLoop::acknowledge(socketNetlink, reply); }

private:
    NetlinkRequest<ifinfomsg> request;
    SocketNetlink socketNetlink;
    NetlinkReply<ifinfomsg, 4096> reply;
};

} // namespace VELK

#include <velk++/tool/Usage.h>

int main(int argc, char* argv[]) {
    VELK::tool::OutputCheck::install();
    VELK::tool::Usage::answer(argc, argv, "Usage: %s \"up\"|\"down\" ifindex\n %s down 2\n");
    if (argc != 3) {
        // printf needs one argument per "%s", so the two names are printed by two calls;
        // Usage::answer fills in both from one text.
        printf("Usage: %s \"up\"|\"down\" ifindex\n", argv[0]);
        printf(" %s down 2\n", argv[0]);
        return 0;
    }
    try {
        if (strcasecmp(argv[1], "up") != 0 && strcasecmp(argv[1], "down") != 0) {
            throw VELK::Exception("%s (%d) %s: Invalid argument %s\n", VELK_HERE, argv[1]);
        }
        // An interface index is a whole positive number: "1e3", "2junk" or
        // 4294967298 must not quietly name some other link.
        int index = 0;
        // The lower bound of 1 refuses 0 and negative numbers, and INT_MAX is the most the int
        // index can hold. The check runs before the request exists, so a bad index sends nothing.
        if (!VELK::tool::parseNumber(argv[2], index, 1, INT_MAX)) {
            throw VELK::Exception("%s (%d) %s: Invalid argument %s\n", VELK_HERE, argv[2]);
        }
        VELK::LinkLayerNewRequest request(argv[1], index);
        request.bind();
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
