// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/detail/TextOut.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/Pair.h>

#include <cstddef>
#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

/// The typed view of a route message and the attributes parsed from it.
///
///   0      1       2       3     4      5        6      7      8            12
///   +------+-------+-------+-----+------+--------+------+------+------------+
///   |family|dst_len|src_len| tos |table |protocol|scope | type |   flags    |
///   +------+-------+-------+-----+------+--------+------+------+------------+
///
/// The rtmsg stays the caller's (a received buffer or a request record);
/// the 18 attribute slots, types 0 to 17, and what is stored in them are ours.
///
/// Errors: the pointer constructors throw "Invalid argument" for a null
/// payload; the header constructor also throws "Message shorter than its
/// payload" when the fixed payload does not fit in the message, so its
/// accessors never read past it. The slot accessors throw on an index past
/// the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
class RoutingTableMsg : public NetlinkMsg<rtmsg> {
public:
    /// The highest attribute type kept (the table has one slot more).
    static constexpr size_t HIGHEST = 17;

    /// Over the given record (not owned).
    explicit RoutingTableMsg(void* msg) : NetlinkMsg<rtmsg>(msg, HIGHEST) {}
    /// Over the given record (not owned).
    explicit RoutingTableMsg(rtmsg* msg) : NetlinkMsg<rtmsg>(msg, HIGHEST) {}
    /// Over the payload of the message under header, checked to fit whole.
    explicit RoutingTableMsg(NetlinkMsgHeader& header) : NetlinkMsg<rtmsg>(header, HIGHEST) {}

    /// The payload field rtm_family.
    unsigned char family() { return message->rtm_family; }
    /// Sets the payload field rtm_family.
    void family(unsigned char value) { message->rtm_family = value; }
    /// The payload field rtm_dst_len.
    unsigned char dstlen() { return message->rtm_dst_len; }
    /// Sets the payload field rtm_dst_len.
    void dstlen(unsigned char value) { message->rtm_dst_len = value; }
    /// The payload field rtm_src_len.
    unsigned char srclen() { return message->rtm_src_len; }
    /// Sets the payload field rtm_src_len.
    void srclen(unsigned char value) { message->rtm_src_len = value; }
    /// The payload field rtm_tos.
    unsigned char tos() { return message->rtm_tos; }
    /// Sets the payload field rtm_tos.
    void tos(unsigned char value) { message->rtm_tos = value; }
    /// The payload field rtm_table.
    unsigned char table() { return message->rtm_table; }
    /// Sets the payload field rtm_table.
    void table(unsigned char value) { message->rtm_table = value; }
    /// The payload field rtm_protocol.
    unsigned char protocol() { return message->rtm_protocol; }
    /// Sets the payload field rtm_protocol.
    void protocol(unsigned char value) { message->rtm_protocol = value; }
    /// The payload field rtm_scope.
    unsigned char scope() { return message->rtm_scope; }
    /// Sets the payload field rtm_scope.
    void scope(unsigned char value) { message->rtm_scope = value; }
    /// The payload field rtm_type.
    unsigned char type() { return message->rtm_type; }
    /// Sets the payload field rtm_type.
    void type(unsigned char value) { message->rtm_type = value; }
    /// The payload field rtm_flags.
    unsigned int flags() { return message->rtm_flags; }
    /// Sets the payload field rtm_flags.
    void flags(unsigned int value) { message->rtm_flags = value; }

    /// The first attribute: the payload address plus the payload size.
    rtattr* routingAttr() override {
        return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + sizeof(rtmsg));
    }

    /// The name of a routing table, "" when it has none.
    static const char* getTable(int table) {
        return names::nameOr(names::ROUTE_TABLES, &names::RouteTableRow::rtm, static_cast<unsigned int>(table), "");
    }

    /// The name of a routing protocol, "" when it has none.
    static const char* getProtocol(unsigned char protocol) {
        return names::nameOr(names::PROTOCOLS, &names::ProtocolRow::rtm, protocol, "");
    }

    /// The name of a scope, "" when it has none.
    static const char* getScope(int scope) {
        return names::nameOr(names::SCOPES, &names::ScopeRow::rtm, static_cast<unsigned int>(scope), "");
    }

    /// Also names the type of a neighbour entry.
    static const char* getType(unsigned short type) {
        return names::nameOr(names::ROUTE_TYPES, &names::RouteTypeRow::rtm, type, "");
    }

    /// The names of the set flags joined by "|", "" when none has a name.
    static CharString getFlags(unsigned int flags) {
        static const Pair<unsigned int, const char*> rtmFlags[] = {
            {0x100, "RTM_F_NOTIFY"},
            {0x200, "RTM_F_CLONED"},
            {0x400, "RTM_F_EQUALIZE"},
            {0x800, "RTM_F_PREFIX"},
        };
        KeyNamePairs<unsigned int> names(rtmFlags, sizeof(rtmFlags) / sizeof(rtmFlags[0]));
        return names.bitMatch(flags);
    }

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        CharString names = getFlags(message->rtm_flags);
        {
            // Put together and written at once: a dump prints them for every route.
            detail::TextOut<512> out;
            out.put("RTMSG family:   ").put(getFamily(message->rtm_family));
            out.put("\nRTMSG dst_len:  ").number(static_cast<int>(message->rtm_dst_len));
            out.put("\nRTMSG src_len:  ").number(static_cast<int>(message->rtm_src_len));
            out.put("\nRTMSG tos:      ").number(static_cast<int>(message->rtm_tos));
            out.put("\nRTMSG table:    ").put(getTable(message->rtm_table));
            out.put("\nRTMSG protocol: ").put(getProtocol(message->rtm_protocol));
            out.put("\nRTMSG scope:    ").put(getScope(message->rtm_scope));
            out.put("\nRTMSG type:     ").put(getType(message->rtm_type));
            out.put("\nRTMSG flags:    ").put(names.toString()).put('\n');
        }
        displayAttributes();
    }

    /// In type order, whatever order they came in.
    void displayAttributes() override { NetlinkMsg<rtmsg>::displayAttributes(); }
};

} // namespace VELK
