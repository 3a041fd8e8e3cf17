// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/Pair.h>

#include <cstddef>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <linux/types.h>

namespace VELK {

// The typed view of a traffic-control message (a queueing discipline) and
// its parsed attributes.
//
//   0      1      2      4          8          12         16         20
//   +------+------+------+----------+----------+----------+----------+
//   |family| pad1 | pad2 | ifindex  |  handle  |  parent  |   info   |
//   +------+------+------+----------+----------+----------+----------+
//
// The tcmsg stays the caller's; the 9 attribute slots, types 0 to 8, and
// what is stored in them are ours.
class TrafficControlMsg : public NetlinkMsg<tcmsg> {
public:
    static constexpr size_t HIGHEST = 8;

    explicit TrafficControlMsg(void* msg) : NetlinkMsg<tcmsg>(msg, HIGHEST) {}
    explicit TrafficControlMsg(tcmsg* msg) : NetlinkMsg<tcmsg>(msg, HIGHEST) {}

    unsigned char family() { return message->tcm_family; }
    void family(unsigned char value) { message->tcm_family = value; }
    int ifindex() { return message->tcm_ifindex; }
    void ifindex(int value) { message->tcm_ifindex = value; }
    __u32 handle() { return message->tcm_handle; }
    void handle(__u32 value) { message->tcm_handle = value; }
    __u32 parent() { return message->tcm_parent; }
    void parent(__u32 value) { message->tcm_parent = value; }
    __u32 info() { return message->tcm_info; }
    void info(__u32 value) { message->tcm_info = value; }

    // Only the well-known parents have a name.
    static const char* getParent(__u32 parent) {
        static const Pair<unsigned int, const char*> parents[] = {
            {0, "TC_H_UNSPEC"},
            {0xFFFFFFFFu, "TC_H_ROOT"},
            {0xFFFFFFF1u, "TC_H_INGRESS"},
        };
        KeyNamePairs<unsigned int> names(parents, sizeof(parents) / sizeof(parents[0]));
        return names.match(parent);
    }

    // Handles and info print as signed numbers, so a handle with the top
    // bit set (as htb's and ingress's have) prints negative.
    void display() override {
        printf("TCMSG family:  %s\n", getFamily(message->tcm_family));
        printf("TCMSG ifindex: %d\n", message->tcm_ifindex);
        printf("TCMSG handle:  %d\n", static_cast<int>(message->tcm_handle));
        printf("TCMSG parent:  %s\n", getParent(message->tcm_parent));
        printf("TCMSG info:    %d\n", static_cast<int>(message->tcm_info));
        displayAttributes();
    }
};

} // namespace VELK
