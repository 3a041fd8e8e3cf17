// A queueing-discipline datagram (RTM_NEWQDISC dump answers, several to a
// datagram) through the qdisc dump: a view of each message alone, its bytes
// saved (to /dev/null here), then the family display.
#include "netlink_support.h"

#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        VELK::NetlinkMsgHeader message(header.getHeader());
        message.display();
        message.save("/dev/null");
        VELK::TrafficControlMsg msg(header.data());
        VELK::NetlinkReplyLoop::parse<VELK::TrafficControlMsg, VELK::TrafficControlAttribute>(header, msg);
        msg.display();
        printf("\n");
    });
    return 0;
}
