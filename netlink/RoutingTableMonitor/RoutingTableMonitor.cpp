// SPDX-License-Identifier: MIT
// Prints every IPv4 route change the kernel announces, until it is stopped.
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>

#include <linux/rtnetlink.h>

namespace VELK {

class RoutingTableMonitor : public CommonObject {
public:
    // Every IPv4 route is announced whatever the family, so it is not used.
    explicit RoutingTableMonitor(unsigned char family) : addr(nullptr), socketNetlink(DATAGRAM), loop(socketNetlink) {
        (void)family;
    }

    // Joins the IPv4 route group; the kernel picks the port id.
    int bind() {
        addr.setFamily(AF_NETLINK);
        addr.setGroups(RTMGRP_IPV4_ROUTE);
        addr.setPid(0);
        return socketNetlink.bind(addr);
    }

    void recv() { loop.runDump<RoutingTableMsg, RoutingTableAttribute>(); }

    // Makes recv() return at once; callable from any thread.
    void stop() { loop.stop(); }

private:
    SockAddrNetlink addr;
    SocketNetlink socketNetlink;
    NetlinkReplyLoop loop;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    VELK::Locale locale;
    try {
        VELK::RoutingTableMonitor monitor(2);
        monitor.bind();
        monitor.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
