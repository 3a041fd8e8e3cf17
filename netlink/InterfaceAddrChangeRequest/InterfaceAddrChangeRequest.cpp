// SPDX-License-Identifier: MIT
// Adds one IPv4 address, with a 24-bit prefix, to the interface with index 2
// and prints the kernel's answer.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRouteAttributeRequest.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>

#include <arpa/inet.h>
#include <cstdio>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace VELK {

// Builds one RTM_NEWADDR message in the constructor, then sends it and waits for the kernel's
// acknowledgement. main checks the argument count and creates the object from the address text,
// then calls bind, send and recv in that order. The message, the socket and the reply buffer are
// members, so the object has to live until recv returns.
class InterfaceAddrChangeRequest : public CommonObject {
public:
    explicit InterfaceAddrChangeRequest(const char* address) : socketNetlink(DATAGRAM) {
        NetlinkMsgHeader header(request.head());
        header.type(RTM_NEWADDR);
        // NLM_F_EXCL makes a second add of the same address fail instead of
        // silently replacing it.
        header.flags(NLM_F_REQUEST | NLM_F_ACK | NLM_F_EXCL | NLM_F_CREATE);
        header.pid(0);
        InterfaceAddrMsg msg(request.body());
        msg.family(AF_INET);
        msg.prefixlen(24);
        msg.flags(IFA_F_PERMANENT);
        msg.scope(RT_SCOPE_UNIVERSE);
        msg.index(2);
        // The message is now the netlink header plus the ifaddrmsg body; the address attribute
        // goes behind them.
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
        in_addr local;
        if (address == nullptr || inet_pton(AF_INET, address, &local) != 1) {
            sys::reject(0, VELK_HERE, "Invaid ipaddress %s", address != nullptr ? address : "");
        }
        // inet_pton stored the four bytes in network order, the order the attribute needs, so no
        // conversion follows.
        if (!request.addAttribute(IFA_LOCAL, &local, sizeof(local))) {
            sys::reject(0, VELK_HERE, "Failed to add an attribiute for IFA_LOCAL");
        }
    }

    int bind() {
        SockAddrNetlink addr(nullptr);
        addr.setFamily(AF_NETLINK);
        addr.setPid(0);
        // No multicast groups are joined: this socket is for the reply to its own request.
        addr.setGroups(0);
        return socketNetlink.bind(addr);
    }

    int send() { return NetlinkReplyLoop::send(socketNetlink, &request.request(), request.length()); }

    void recv() { NetlinkReplyLoop::acknowledge(socketNetlink, reply); }

private:
    NetlinkRouteAttributeRequest<ifaddrmsg> request;
    SocketNetlink socketNetlink;
    NetlinkReply<ifaddrmsg, 4096> reply;
};

} // namespace VELK

#include <velk++/sys/Error.h>
#include <velk++/tool/Usage.h>

int main(int argc, char* argv[]) {
    VELK::tool::OutputCheck::install();
    VELK::tool::Usage::answer(argc, argv, "Usage: %s IPv4address(*.*.*.*) \n");
    VELK::Locale locale;
    if (argc != 2) {
        printf("Usage: %s IPv4address(*.*.*.*) \n", argv[0]);
        return 0;
    }
    try {
        VELK::InterfaceAddrChangeRequest request(argv[1]);
        request.bind();
        request.send();
        request.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
