// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/Pair.h>

#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

/// The payload of a link message and the IFLA_* attributes parsed from it.
///
///   0      1      2             4             8             12            16
///   +------+------+-------------+-------------+-------------+-------------+
///   |family| pad  | type ARPHRD_|    index    |  flags IFF_ | change mask |
///   +------+------+-------------+-------------+-------------+-------------+
///
/// The payload is the caller's (a received buffer or a request record); the
/// parsed attributes are this object's.
///
/// Errors: the pointer constructors throw "Invalid argument" for a null
/// payload; the header constructor also throws "Message shorter than its
/// payload" when the fixed payload does not fit in the message, so its
/// accessors never read past it. The slot accessors throw on an index past
/// the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
class LinkLayerMsg : public NetlinkMsg<ifinfomsg> {
public:
    /// The highest attribute type kept (the table has one slot more).
    static constexpr size_t HIGHEST = 34;

    /// Over the given record (not owned).
    explicit LinkLayerMsg(void* msg) : NetlinkMsg<ifinfomsg>(msg, HIGHEST) {}
    /// Over the given record (not owned).
    explicit LinkLayerMsg(ifinfomsg* msg) : NetlinkMsg<ifinfomsg>(msg, HIGHEST) {}
    /// Over the payload of the message under header, checked to fit whole.
    explicit LinkLayerMsg(NetlinkMsgHeader& header) : NetlinkMsg<ifinfomsg>(header, HIGHEST) {}

    /// Sets the payload field ifi_family.
    void family(unsigned char value) { message->ifi_family = value; }
    /// The payload field ifi_family.
    unsigned char family() { return message->ifi_family; }
    /// Sets the payload field ifi_type.
    void type(unsigned short value) { message->ifi_type = value; }
    /// The payload field ifi_type.
    unsigned short type() { return message->ifi_type; }
    /// Sets the payload field ifi_index.
    void index(int value) { message->ifi_index = value; }
    /// The payload field ifi_index.
    int index() { return message->ifi_index; }
    /// Sets the payload field ifi_flags.
    void flags(unsigned int value) { message->ifi_flags = value; }
    /// The payload field ifi_flags.
    unsigned int flags() { return message->ifi_flags; }
    /// Sets the payload field ifi_change.
    void change(unsigned int value) { message->ifi_change = value; }
    /// The payload field ifi_change.
    unsigned int change() { return message->ifi_change; }

    /// The name of a type, "" when it has none.
    static const char* getType(unsigned short type) {
        static const Pair<unsigned short, const char*> types[] = {
            {0, "ARPHRD_NETROM"},    {1, "ARPHRD_ETHER"},  {2, "ARPHRD_EETHER"},      {3, "ARPHRD_AX25"},
            {4, "ARPHRD_PRONET"},    {5, "ARPHRD_CHAOS"},  {6, "ARPHRD_IEEE802"},     {7, "ARPHRD_ARCNET"},
            {8, "ARPHRD_APPLETLK"},  {15, "ARPHRD_DLCI"},  {19, "ARPHRD_ATM"},        {23, "ARPHRD_METRICOM"},
            {24, "ARPHRD_IEEE1394"}, {27, "ARPHRD_EUI64"}, {32, "ARPHRD_INFINIBAND"},
        };
        KeyNamePairs<unsigned short> names(types, sizeof(types) / sizeof(types[0]));
        return names.match(type);
    }

    /// The names of the set flags joined by "|", "" when none has a name.
    static CharString getFlags(unsigned int flags) {
        return names::joinFlags(names::LINK_FLAGS, &names::LinkFlagRow::ifi, flags);
    }

    /// The payload size.
    int size() override { return static_cast<int>(sizeof(ifinfomsg)); }

    /// The first attribute: the payload address plus the payload size.
    rtattr* routingAttr() override {
        return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + sizeof(ifinfomsg));
    }

    /// Prints the record's lines (for a message: its fields, then its stored attributes).
    void display() override {
        displayHeader();
        displayAttributes();
    }

    /// The header lines, then only the name and the two addresses.
    void displayMin() {
        displayHeader();
        displayAttributesMin();
    }

    /// Displays every stored attribute in slot order.
    void displayAttributes() override { NetlinkMsg<ifinfomsg>::displayAttributes(); }

    /// Displays the name, the hardware address and the broadcast address, where present.
    void displayAttributesMin() {
        displayAttribute(IFLA_IFNAME);
        displayAttribute(IFLA_ADDRESS);
        displayAttribute(IFLA_BROADCAST);
    }

private:
    void displayHeader() {
        printf("IFINFO family: %s\n", getFamily(family()));
        printf("IFINFO type:   %s\n", getType(type()));
        printf("IFINFO index:  %d\n", index());
        CharString names = getFlags(flags());
        printf("IFINFO flags:  %s\n", names.toString() != nullptr ? names.toString() : "");
        printf("IFINFO change: %x\n", change());
    }
};

} // namespace VELK
