// SPDX-License-Identifier: MIT
// Asks the kernel for every link and prints each link message with all of
// its attributes.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

class LinkLayerRequest : public CommonObject {
public:
    explicit LinkLayerRequest(unsigned char family) : socketNetlink(DATAGRAM) {
        memset(&request, 0, sizeof(request));
        NetlinkMsgHeader header(&request.head);
        header.type(RTM_GETLINK);
        header.flags(NLM_F_REQUEST | NLM_F_ROOT);
        header.seq(1);
        header.pid(0);
        LinkLayerMsg msg(&request.body);
        msg.family(family);
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
    }
    ~LinkLayerRequest() override { socketNetlink.close(); }

    // Readies the socket for answers of any size first (see
    // NetlinkReplyLoop::prime), then sends the request in one call.
    int send() { return NetlinkReplyLoop::sendDump(socketNetlink, &request, sizeof(request)); }

    void recv() { NetlinkReplyLoop::dump<LinkLayerMsg, LinkLayerAttribute>(socketNetlink); }

private:
    NetlinkRequest<ifinfomsg> request;
    SocketNetlink socketNetlink;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    VELK::Locale locale;
    try {
        // Family 1 is not a link family; the kernel answers with all links.
        VELK::LinkLayerRequest request(1);
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
