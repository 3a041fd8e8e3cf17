// SPDX-License-Identifier: MIT
// Prints every IPv4 and IPv6 address change the kernel announces, each with
// its time, until it is stopped.
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/LocalDateTime.h>
#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

class IPAddressMonitor : public CommonObject {
public:
    explicit IPAddressMonitor(int groups) : rtmGroups(groups), socketNetlink(DATAGRAM), loop(socketNetlink) {}

    // Joins the kept groups; the kernel picks the port id.
    int bind() {
        SockAddrNetlink addr(nullptr);
        addr.setFamily(AF_NETLINK);
        addr.setPid(0);
        addr.setGroups(static_cast<__u32>(rtmGroups));
        return socketNetlink.bind(addr);
    }

    // Runs until a receive fails or the kernel sends a done or error message.
    void recv() { loop.runMonitor(show); }

    // Makes recv() return at once; callable from any thread.
    void stop() { loop.stop(); }

private:
    static void show(NetlinkMsgHeader& header) {
        LocalDateTime now;
        CharString stamp = now.nowToSeconds();
        printf("%s\n", stamp.toString() != nullptr ? stamp.toString() : "");
        NetlinkReplyLoop::show<InterfaceAddrMsg, InterfaceAddrAttribute>(header);
    }

    int rtmGroups;
    SocketNetlink socketNetlink;
    NetlinkReplyLoop loop;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    try {
        VELK::IPAddressMonitor monitor(RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR);
        monitor.bind();
        monitor.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
