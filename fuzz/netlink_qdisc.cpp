// SPDX-License-Identifier: MIT
// A queueing-discipline datagram (RTM_NEWQDISC dump answers, several to a
// datagram) through the qdisc dump: a view of each message alone, its bytes
// saved (to one memory file here, written over each time), then the family
// display.
#include "memfile.h"
#include "netlink_support.h"

#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static velkfuzz::MemFile reply(nullptr, 0);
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
    });
    return 0;
}
