// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/Pair.h>

#include <cstdio>
#include <linux/rtnetlink.h>

namespace VELK {

// The payload of a link message and the IFLA_* attributes parsed from it.
//
//   0      1      2             4             8             12            16
//   +------+------+-------------+-------------+-------------+-------------+
//   |family| pad  | type ARPHRD_|    index    |  flags IFF_ | change mask |
//   +------+------+-------------+-------------+-------------+-------------+
//
// The payload is the caller's (a received buffer or a request record); the
// parsed attributes are this object's.
class LinkLayerMsg : public NetlinkMsg<ifinfomsg> {
public:
    static constexpr size_t HIGHEST = 34;

    explicit LinkLayerMsg(void* msg) : NetlinkMsg<ifinfomsg>(msg, HIGHEST) {}
    explicit LinkLayerMsg(ifinfomsg* msg) : NetlinkMsg<ifinfomsg>(msg, HIGHEST) {}

    void family(unsigned char value) { message->ifi_family = value; }
    unsigned char family() { return message->ifi_family; }
    void type(unsigned short value) { message->ifi_type = value; }
    unsigned short type() { return message->ifi_type; }
    void index(int value) { message->ifi_index = value; }
    int index() { return message->ifi_index; }
    void flags(unsigned int value) { message->ifi_flags = value; }
    unsigned int flags() { return message->ifi_flags; }
    void change(unsigned int value) { message->ifi_change = value; }
    unsigned int change() { return message->ifi_change; }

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

    static CharString getFlags(unsigned int flags) {
        static const Pair<unsigned int, const char*> names[] = {
            {0x1, "UP"},           {0x2, "BROADCAST"},    {0x4, "DEBUG"},      {0x8, "LOOPBACK"},
            {0x10, "POINTOPOINT"}, {0x20, "NOTRAILERS"},  {0x40, "RUNNING"},   {0x80, "NOARP"},
            {0x100, "PROMISC"},    {0x400, "MASTER"},     {0x800, "SLAVE"},    {0x1000, "MULTICAST"},
            {0x2000, "PORTSEL"},   {0x4000, "AUTOMEDIA"}, {0x8000, "DYNAMIC"}, {0x10000, "LOWER_UP"},
            {0x20000, "DORMANT"},  {0x40000, "ECHO"},
        };
        KeyNamePairs<unsigned int> table(names, sizeof(names) / sizeof(names[0]));
        return table.bitMatch(flags);
    }

    int size() override { return static_cast<int>(sizeof(ifinfomsg)); }

    rtattr* routingAttr() override {
        return reinterpret_cast<rtattr*>(reinterpret_cast<char*>(message) + sizeof(ifinfomsg));
    }

    void display() override {
        displayHeader();
        displayAttributes();
    }

    // The header lines, then only the name and the two addresses.
    void displayMin() {
        displayHeader();
        displayAttributesMin();
    }

    void displayAttributes() override { NetlinkMsg<ifinfomsg>::displayAttributes(); }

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
