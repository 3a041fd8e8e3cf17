// SPDX-License-Identifier: MIT
// Asks the kernel for every queueing discipline, prints each one and saves
// each message, as the kernel sent it, to ./reply_<n>.bin (n from 1, in the
// order the messages arrive).
#include "../common/NetlinkRequestProgram.h"
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstdio>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <unistd.h>

namespace VELK {

class TrafficControlRequest : public NetlinkDumpRequest<tcmsg, TrafficControlMsg, TrafficControlAttribute> {
public:
    explicit TrafficControlRequest(int parent)
        : NetlinkDumpRequest(RTM_GETQDISC, NLM_F_REQUEST | NLM_F_DUMP, 0, static_cast<__u32>(getpid())) {
        TrafficControlMsg msg = body();
        msg.family(0);
        msg.ifindex(0); // every interface
        msg.parent(static_cast<__u32>(parent));
    }

    // The send has already given the socket the process id as its port id,
    // so binding to it succeeds.
    int bind() {
        SockAddrNetlink addr(nullptr);
        addr.setFamily(AF_NETLINK);
        addr.setPid(getpid());
        addr.setGroups(0);
        return socketNetlink.bind(addr);
    }

    // The kernel packs several queueing disciplines into one datagram, so
    // every message of every datagram is shown and saved (in place of the
    // plain dump loop).
    void recv() {
        int count = 1;
        NetlinkReplyLoop::dump(socketNetlink, [&count](NetlinkMsgHeader& header) { show(header, count++); });
    }

private:
    static void show(NetlinkMsgHeader& header, int count) {
        // A view of this one message: its length line and its file cover
        // the message alone, not the rest of the datagram.
        NetlinkMsgHeader message(header.getHeader());
        message.display();
        char filename[64];
        snprintf(filename, sizeof(filename), "./reply_%d.bin", count);
        try {
            message.save(filename);
        } catch (Exception& e) {
            // This message goes unshown; the next ones are still tried.
            e.display();
            return;
        }
        TrafficControlMsg msg(header);
        NetlinkReplyLoop::parse<TrafficControlMsg, TrafficControlAttribute>(header, msg);
        msg.display();
        printf("\n");
    }
};

} // namespace VELK

int main() {
    return VELK::runDumpProgram([] {
        VELK::TrafficControlRequest request(-1); // TC_H_ROOT
        request.send();
        request.bind();
        request.recv();
    });
}
