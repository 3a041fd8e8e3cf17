// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkNames.h>

#include <cstddef>
#include <cstdio>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// The typed view of an interface-address message and its parsed attributes.
///
///   0      1         2      3      4              8
///   +------+---------+------+------+--------------+
///   |family|prefixlen|flags |scope |    index     |
///   +------+---------+------+------+--------------+
///
/// The ifaddrmsg stays the caller's; the 8 attribute slots, types 0 to 7,
/// and what is stored in them are ours.
///
/// Errors: the pointer constructors throw "Invalid argument" for a null
/// payload; the header constructor also throws "Message shorter than its
/// payload" when the fixed payload does not fit in the message, so its
/// accessors never read past it. The slot accessors throw on an index past
/// the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
class InterfaceAddrMsg : public NetlinkMsg<ifaddrmsg> {
public:
    /// The highest attribute type kept (the table has one slot more).
    static constexpr size_t HIGHEST = 7;

    /// Over the given record (not owned).
    explicit InterfaceAddrMsg(void* msg) : NetlinkMsg<ifaddrmsg>(msg, HIGHEST) {}
    /// Over the given record (not owned).
    explicit InterfaceAddrMsg(ifaddrmsg* msg) : NetlinkMsg<ifaddrmsg>(msg, HIGHEST) {}
    /// Over the payload of the message under header, checked to fit whole.
    explicit InterfaceAddrMsg(NetlinkMsgHeader& header) : NetlinkMsg<ifaddrmsg>(header, HIGHEST) {}

    /// The payload field ifa_family.
    unsigned char family() { return message->ifa_family; }
    /// Sets the payload field ifa_family.
    void family(unsigned char value) { message->ifa_family = value; }
    /// The payload field ifa_prefixlen.
    unsigned char prefixlen() { return message->ifa_prefixlen; }
    /// Sets the payload field ifa_prefixlen.
    void prefixlen(unsigned char value) { message->ifa_prefixlen = value; }
    /// The payload field ifa_flags.
    unsigned char flags() { return message->ifa_flags; }
    /// Sets the payload field ifa_flags.
    void flags(unsigned char value) { message->ifa_flags = value; }
    /// The payload field ifa_scope.
    unsigned char scope() { return message->ifa_scope; }
    /// Sets the payload field ifa_scope.
    void scope(unsigned char value) { message->ifa_scope = value; }
    /// The payload field ifa_index.
    int index() { return static_cast<int>(message->ifa_index); }
    /// Sets the payload field ifa_index.
    void index(int value) { message->ifa_index = static_cast<__u32>(value); }

    /// The first attribute: the payload address plus the payload size.
    rtattr* routingAttr() override {
        return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + sizeof(ifaddrmsg));
    }

    /// Unlike the route scopes, these names carry no RT_ prefix.
    static const char* getScope(int scope) {
        return names::nameOr(names::SCOPES, &names::ScopeRow::ifa, static_cast<unsigned int>(scope), "");
    }

    /// The names of the set flags joined by "|", "" when none has a name.
    static CharString getFlags(unsigned int flags) {
        return names::joinFlags(names::ADDRESS_FLAGS, &names::AddressFlagRow::ifa, flags);
    }

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        printf("IFADDR family:    %s\n", getFamily(message->ifa_family));
        printf("IFADDR prefixlen: %d\n", message->ifa_prefixlen);
        CharString names = getFlags(message->ifa_flags);
        printf("IFADDR flags:     %s\n", names.toString() != nullptr ? names.toString() : "");
        printf("IFADDR scope:     %s\n", getScope(message->ifa_scope));
        printf("IFADDR index:  %d\n", static_cast<int>(message->ifa_index));
        displayAttributes();
    }
};

} // namespace VELK
