// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/Pair.h>

#include <cstddef>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <linux/types.h>

namespace VELK {

/// The typed view of a traffic-control message (a queueing discipline) and
/// its parsed attributes.
///
///   0      1      2      4          8          12         16         20
///   +------+------+------+----------+----------+----------+----------+
///   |family| pad1 | pad2 | ifindex  |  handle  |  parent  |   info   |
///   +------+------+------+----------+----------+----------+----------+
///
/// The tcmsg stays the caller's; the 9 attribute slots, types 0 to 8, and
/// what is stored in them are ours.
///
/// Errors: the pointer constructors throw "Invalid argument" for a null
/// payload; the header constructor also throws "Message shorter than its
/// payload" when the fixed payload does not fit in the message, so its
/// accessors never read past it. The slot accessors throw on an index past
/// the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
class TrafficControlMsg : public NetlinkMsg<tcmsg> {
public:
    /// The highest attribute type kept (the table has one slot more).
    static constexpr size_t HIGHEST = 8;

    /// Over the given record (not owned).
    explicit TrafficControlMsg(void* msg) : NetlinkMsg<tcmsg>(msg, HIGHEST) {}
    /// Over the given record (not owned).
    explicit TrafficControlMsg(tcmsg* msg) : NetlinkMsg<tcmsg>(msg, HIGHEST) {}
    /// Over the payload of the message under header, checked to fit whole.
    explicit TrafficControlMsg(NetlinkMsgHeader& header) : NetlinkMsg<tcmsg>(header, HIGHEST) {}

    /// The payload field tcm_family.
    unsigned char family() { return message->tcm_family; }
    /// Sets the payload field tcm_family.
    void family(unsigned char value) { message->tcm_family = value; }
    /// The payload field tcm_ifindex.
    int ifindex() { return message->tcm_ifindex; }
    /// Sets the payload field tcm_ifindex.
    void ifindex(int value) { message->tcm_ifindex = value; }
    /// The payload field tcm_handle.
    __u32 handle() { return message->tcm_handle; }
    /// Sets the payload field tcm_handle.
    void handle(__u32 value) { message->tcm_handle = value; }
    /// The payload field tcm_parent.
    __u32 parent() { return message->tcm_parent; }
    /// Sets the payload field tcm_parent.
    void parent(__u32 value) { message->tcm_parent = value; }
    /// The payload field tcm_info.
    __u32 info() { return message->tcm_info; }
    /// Sets the payload field tcm_info.
    void info(__u32 value) { message->tcm_info = value; }

    /// Only the well-known parents have a name.
    static const char* getParent(__u32 parent) {
        static const Pair<unsigned int, const char*> parents[] = {
            {0, "TC_H_UNSPEC"},
            {0xFFFFFFFFu, "TC_H_ROOT"},
            {0xFFFFFFF1u, "TC_H_INGRESS"},
        };
        KeyNamePairs<unsigned int> names(parents, sizeof(parents) / sizeof(parents[0]));
        return names.match(parent);
    }

    /// Handles and info print as signed numbers, so a handle with the top
    /// bit set (as htb's and ingress's have) prints negative.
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
