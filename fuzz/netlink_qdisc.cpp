// SPDX-License-Identifier: MIT
// A queueing-discipline datagram (RTM_NEWQDISC dump answers, several to a
// datagram) through the qdisc dump: a view of each message alone, its bytes
// saved to a real file (written over each time) and read back, then the
// family display, and both readers of the family (the view and the qdisc
// policy's table) agreeing on every attribute they both expose.
#include "netlink_support.h"

#include <velk++/netlink/NetlinkQdiscPolicy.h>
#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::input();
    static velkfuzz::TempFile reply;
    velkfuzz::datagram(data, size, [](VELK::NetlinkMsgHeader& header) {
        VELK::NetlinkMsgHeader message(header.getHeader());
        message.display();
        message.save(reply.name());
        // The file holds the message's bytes, exactly.
        const nlmsghdr* bytes = header.getHeader();
        struct stat info;
        velkfuzz::check(fstat(reply.descriptor(), &info) == 0 && info.st_size == bytes->nlmsg_len,
                        "the saved file is not the message's length");
        std::unique_ptr<char[]> back(new char[bytes->nlmsg_len]);
        velkfuzz::check(pread(reply.descriptor(), back.get(), bytes->nlmsg_len, 0) == bytes->nlmsg_len &&
                            memcmp(back.get(), bytes, bytes->nlmsg_len) == 0,
                        "the saved file holds other bytes");
        VELK::TrafficControlMsg msg(header);
        VELK::NetlinkReplyLoop::parse<VELK::TrafficControlMsg, VELK::TrafficControlAttribute>(header, msg);
        msg.display();
        printf("\n");
        velkfuzz::agree<VELK::TrafficControlMsg, VELK::TrafficControlAttribute, tcmsg>(
            header, VELK::NetlinkQdiscPolicy::policy(), AF_UNSPEC,
            [](const VELK::NetlinkAttributeTable&, VELK::TrafficControlMsg&) {});
    });
    return 0;
}
