// SPDX-License-Identifier: MIT
// Prints every link notification of the kernel as it arrives: a time line,
// the message header, the link payload and the link's name and addresses.
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/LocalDateTime.h>
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>

#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

class NetlinkMonitor : public CommonObject {
public:
    NetlinkMonitor() : socketNetlink(DATAGRAM), addr(nullptr), loop(socketNetlink) {}
    ~NetlinkMonitor() override { socketNetlink.close(); }

    // Joins the link group; the kernel picks the port id.
    int bind() {
        addr.setFamily(AF_NETLINK);
        addr.setGroups(RTMGRP_LINK);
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
        header.display();
        LinkLayerMsg msg(header);
        NetlinkReplyLoop::parse<LinkLayerMsg, LinkLayerAttribute>(header, msg);
        msg.displayMin();
        printf("\n");
    }

    SocketNetlink socketNetlink;
    SockAddrNetlink addr;
    NetlinkReplyLoop loop;
};

} // namespace VELK

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    try {
        VELK::NetlinkMonitor monitor;
        monitor.bind();
        monitor.recv();
    } catch (VELK::Exception& e) {
        e.display();
    }
    return 0;
}
