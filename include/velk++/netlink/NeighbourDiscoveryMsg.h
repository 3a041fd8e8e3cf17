// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/Pair.h>

#include <cstddef>
#include <cstdio>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// The typed view of a neighbour-table entry and its parsed attributes.
///
///   0      1      2      4              8      10     11     12
///   +------+------+------+--------------+------+------+------+
///   |family| pad1 | pad2 |   ifindex    |state |flags | type |
///   +------+------+------+--------------+------+------+------+
///
/// The ndmsg stays the caller's; the 9 attribute slots, types 0 to 8, and
/// what is stored in them are ours.
///
/// Errors: the pointer constructors throw "Invalid argument" for a null
/// payload; the header constructor also throws "Message shorter than its
/// payload" when the fixed payload does not fit in the message, so its
/// accessors never read past it. The slot accessors throw on an index past
/// the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
class NeighbourDiscoveryMsg : public NetlinkMsg<ndmsg> {
public:
    /// The highest attribute type kept (the table has one slot more).
    static constexpr size_t HIGHEST = 8;

    /// Over the given record (not owned).
    explicit NeighbourDiscoveryMsg(void* msg) : NetlinkMsg<ndmsg>(msg, HIGHEST) {}
    /// Over the given record (not owned).
    explicit NeighbourDiscoveryMsg(ndmsg* msg) : NetlinkMsg<ndmsg>(msg, HIGHEST) {}
    /// Over the payload of the message under header, checked to fit whole.
    explicit NeighbourDiscoveryMsg(NetlinkMsgHeader& header) : NetlinkMsg<ndmsg>(header, HIGHEST) {}

    /// The payload field ndm_family.
    unsigned char family() { return message->ndm_family; }
    /// Sets the payload field ndm_family.
    void family(unsigned char value) { message->ndm_family = value; }
    /// The payload field ndm_flags.
    unsigned char flags() { return message->ndm_flags; }
    /// Sets the payload field ndm_flags.
    void flags(unsigned char value) { message->ndm_flags = value; }
    /// The payload field ndm_type.
    unsigned char type() { return message->ndm_type; }
    /// Sets the payload field ndm_type.
    void type(unsigned char value) { message->ndm_type = value; }
    /// The payload field ndm_ifindex.
    int ifindex() { return message->ndm_ifindex; }
    /// Sets the payload field ndm_ifindex.
    void ifindex(int value) { message->ndm_ifindex = value; }
    /// The payload field ndm_state.
    unsigned short state() { return message->ndm_state; }
    /// Sets the payload field ndm_state.
    void state(unsigned short value) { message->ndm_state = value; }

    /// The first attribute: the payload address plus the payload size.
    rtattr* routingAttr() override {
        return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + sizeof(ndmsg));
    }

    /// A whole value: a state with several bits set has no name.
    static const char* getState(int state) {
        if (state < 0 || state > 0xffff) {
            return "";
        }
        return names::nameOr(names::NEIGHBOUR_STATES, &names::NeighbourStateRow::ndm, static_cast<unsigned int>(state),
                             "");
    }

    /// The name of a type, "" when it has none.
    static const char* getType(unsigned short type) { return RoutingTableMsg::getType(type); }

    /// Named in the table's order, not in the order of the bits.
    static CharString getFlags(unsigned int flags) {
        static const Pair<unsigned int, const char*> ifFlags[] = {
            {0x01, "USE"}, {0x08, "PROXY"}, {0x80, "ROUTER"}, {0x02, "SELF"}, {0x04, "MASTER"},
        };
        KeyNamePairs<unsigned int> names(ifFlags, sizeof(ifFlags) / sizeof(ifFlags[0]));
        return names.bitMatch(flags);
    }

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        printf("NDMSG family:   %s\n", getFamily(message->ndm_family));
        CharString names = getFlags(message->ndm_flags);
        printf("NDMSG flags:    %s\n", names.toString() != nullptr ? names.toString() : "");
        printf("NDMSG type:     %s\n", getType(message->ndm_type));
        printf("NDMSG state:    %s\n", getState(message->ndm_state));
        printf("NDMSG ifindex:  %d\n", message->ndm_ifindex);
        displayAttributes();
    }
};

} // namespace VELK
