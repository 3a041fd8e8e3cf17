// SPDX-License-Identifier: MIT
// The route, address, neighbour and traffic-control families over
// hand-made messages.

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/netlink/InterfaceAddrAttribute.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/NeighbourDiscoveryAttribute.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RoutingTableAttribute.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/TrafficControlAttribute.h>
#include <velk++/netlink/TrafficControlMsg.h>

#include "netlink_datagram.h"
#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/if_addr.h>
#include <linux/neighbour.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::ExactBuffer;
using velktest::NetlinkDatagram;

namespace {

using Bytes_ = std::vector<unsigned char>;
using Fill = std::function<void(NetlinkDatagram&)>;

// A null toString() becomes "(null)", because building a std::string from a null pointer is
// undefined. A missing text therefore stays distinct from an empty one in the comparisons.
std::string text(CharString s) { return s.toString() != nullptr ? s.toString() : "(null)"; }

// One message of a family, parsed over bytes of exactly its size, so a
// read past them is caught by AddressSanitizer. `walked` is what the walk
// printed.
template <typename Msg, typename Attr, typename T> struct Parsed {
    // The order of steps matters: the family payload comes first, the attributes follow it, and
    // only the finished datagram is copied into the exact buffer. The header is then built over
    // that buffer and the message over the header's data. The Attr object is local and gone when
    // the constructor returns, so whatever stored() and display() report later has to be held by
    // msg.
    Parsed(uint16_t type, const T& payload, const Fill& attributes) {
        NetlinkDatagram d;
        d.begin(type, NLM_F_MULTI).payload(payload);
        attributes(d);
        d.end();
        bytes.reset(new ExactBuffer(d.exact()));
        header.reset(new NetlinkMsgHeader(bytes->data(), bytes->size()));
        msg.reset(new Msg(header->data()));
        // The capture starts after the header and message are built, so `walked` holds only what
        // the Attr constructor and walk() print.
        CapturedStdout out;
        Attr attr(*header, *msg);
        attr.walk();
        walked = out.text();
    }
    // The stored text of a type, or "(none)" when nothing was stored
    // (also for types beyond the family's slots).
    std::string stored(size_t type) {
        // The slot count is checked before the lookup, so getAttribute() is not asked for an index
        // beyond the family's table. The caller sees the same "(none)" as for an empty slot.
        if (type >= msg->getAttributeSize()) {
            return "(none)";
        }
        Attribute* attr = msg->getAttribute(type);
        // Three outcomes stay apart here: "(none)" means no attribute object, "(null)" means an
        // object whose text is null, and "" means a stored but empty value. Empty TCA_OPTIONS
        // gives "", while TCA_PAD gives "(none)".
        return attr == nullptr ? "(none)" : text(attr->getValue());
    }
    // This uses a capture of its own, so the lines printed during the walk are not mixed into the
    // displayed text.
    std::string display() {
        CapturedStdout out;
        msg->display();
        return out.text();
    }
    // Declared before header and msg because members are destroyed in reverse order: both are
    // built from pointers into these bytes, so the buffer has to go last. Keep this order when
    // adding members.
    std::unique_ptr<ExactBuffer> bytes;
    std::unique_ptr<NetlinkMsgHeader> header;
    std::unique_ptr<Msg> msg;
    std::string walked;
};

using Route = Parsed<RoutingTableMsg, RoutingTableAttribute, rtmsg>;
using Address = Parsed<InterfaceAddrMsg, InterfaceAddrAttribute, ifaddrmsg>;
using Neighbour = Parsed<NeighbourDiscoveryMsg, NeighbourDiscoveryAttribute, ndmsg>;
using Qdisc = Parsed<TrafficControlMsg, TrafficControlAttribute, tcmsg>;

// Value-initialisation zeroes the remaining fields, so a test sets just what it cares about and
// everything else shows up as 0 or the name of 0. The helpers below work the same way.
rtmsg route(unsigned char family) {
    rtmsg r{};
    r.rtm_family = family;
    return r;
}
ifaddrmsg address(unsigned char family) {
    ifaddrmsg a{};
    a.ifa_family = family;
    return a;
}
ndmsg neighbour(unsigned char family) {
    ndmsg n{};
    n.ndm_family = family;
    return n;
}
// The family stays 0, which display() prints as AF_UNSPEC.
tcmsg qdisc() { return tcmsg{}; }

// The value bytes end the message, so they end the buffer too.
Fill one(uint16_t type, const Bytes_& value) {
    // Type and value are captured by copy, so the returned Fill does not depend on the caller's
    // vector still existing. An empty vector yields an attribute with a length of 0.
    return [type, value](NetlinkDatagram& d) { d.attribute(type, value.data(), value.size()); };
}

// Copies the record's memory as it stands, in host byte order and including any padding, so W has
// to be a plain kernel struct without pointers to follow.
template <typename W> Bytes_ bytesOf(const W& record) {
    const unsigned char* from = reinterpret_cast<const unsigned char*>(&record);
    return Bytes_(from, from + sizeof(record));
}

// Address bytes are in network order, so this reads 10.9.8.7. Read as the start of an IPv6
// address, the same bytes form the groups 0a09 and 0807, which is where the "a09:807::"
// expectations below come from.
const Bytes_ V4 = {10, 9, 8, 7};
const Bytes_ V6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};

// ---------------------------------------------------------------- name tables

TEST(FamilyNames, TablesFlagsStatesAndParents) {
    // `got` is a std::string, so EXPECT_EQ compares contents rather than pointers. All lookups run
    // while the array is being initialised, before the first check.
    struct Case {
        const char* what;
        std::string got;
        const char* expected;
    };
    // Values without a name are expected as empty text. Flags are split into bits: 0x300 is 0x100
    // and 0x200, giving two names joined by "|". A neighbour state is matched as a whole instead,
    // so 0x82 yields nothing even though 0x02 and 0x80 each have a name. 0x10002 guards against
    // narrowing: cut to 16 bits it would become 0x02 and wrongly read REACHABLE.
    const Case cases[] = {
        {"table 254", RoutingTableMsg::getTable(254), "RT_TABLE_MAIN"},
        {"table 255", RoutingTableMsg::getTable(255), "RT_TABLE_LOCAL"},
        {"table 100", RoutingTableMsg::getTable(100), ""},
        {"protocol 4", RoutingTableMsg::getProtocol(4), "RTPROT_STATIC"},
        {"protocol 5", RoutingTableMsg::getProtocol(5), ""},
        {"protocol 6", RoutingTableMsg::getProtocol(6), ""},
        {"protocol 7", RoutingTableMsg::getProtocol(7), ""},
        {"protocol 16", RoutingTableMsg::getProtocol(16), "RTPROT_DHCP"},
        {"route scope 253", RoutingTableMsg::getScope(253), "RT_SCOPE_LINK"},
        {"route scope 1", RoutingTableMsg::getScope(1), ""},
        {"route type 2", RoutingTableMsg::getType(2), "RTN_LOCAL"},
        {"route type 12", RoutingTableMsg::getType(12), ""},
        {"rtm_flags 0x300", text(RoutingTableMsg::getFlags(0x300)), "RTM_F_NOTIFY|RTM_F_CLONED"},
        {"rtm_flags 0x1000", text(RoutingTableMsg::getFlags(0x1000)), ""},
        {"rtm_flags 0", text(RoutingTableMsg::getFlags(0)), ""},
        {"address flags 0x80", text(InterfaceAddrMsg::getFlags(0x80)), "IFA_F_PERMANENT"},
        {"address flags 0xc0", text(InterfaceAddrMsg::getFlags(0xc0)), "IFA_F_TENTATIVE|IFA_F_PERMANENT"},
        {"address flags 0", text(InterfaceAddrMsg::getFlags(0)), ""},
        {"address scope 254", InterfaceAddrMsg::getScope(254), "SCOPE_HOST"},
        {"address scope 1", InterfaceAddrMsg::getScope(1), ""},
        {"state 0x02", NeighbourDiscoveryMsg::getState(0x02), "REACHABLE"},
        {"state 0x80", NeighbourDiscoveryMsg::getState(0x80), "PERMANENT"},
        {"state 0", NeighbourDiscoveryMsg::getState(0), ""},
        {"state 0x82, two bits", NeighbourDiscoveryMsg::getState(0x82), ""},
        {"state beyond 16 bits", NeighbourDiscoveryMsg::getState(0x10002), ""},
        {"neighbour flags 0x82", text(NeighbourDiscoveryMsg::getFlags(0x82)), "ROUTER|SELF"},
        {"neighbour flags 0", text(NeighbourDiscoveryMsg::getFlags(0)), ""},
        {"neighbour type 1", NeighbourDiscoveryMsg::getType(1), "RTN_UNICAST"},
        {"parent root", TrafficControlMsg::getParent(0xFFFFFFFFu), "TC_H_ROOT"},
        {"parent ingress", TrafficControlMsg::getParent(0xFFFFFFF1u), "TC_H_INGRESS"},
        {"parent 0", TrafficControlMsg::getParent(0), "TC_H_UNSPEC"},
        {"parent 8005:", TrafficControlMsg::getParent(0x80050000u), ""},
    };
    // The row's label is attached to the check, since every failure would otherwise point at the
    // same line. EXPECT_EQ lets the remaining rows run.
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
}

// ---------------------------------------------------------------- whole messages

// Each family prints its own lines, then its attributes in type order,
// whatever order they came in; a type-0 attribute prints its name during
// the walk and stores nothing.
TEST(FamilyDisplay, RouteMessage) {
    rtmsg r = route(AF_INET);
    // Fields left unset here, such as the source length and TOS, are expected as 0 in the output.
    // Scope 0 is different: zero has a name, RT_SCOPE_UNIVERSE.
    r.rtm_dst_len = 32;
    r.rtm_table = 254;
    r.rtm_protocol = 4;
    r.rtm_scope = 0;
    r.rtm_type = 1;
    r.rtm_flags = 0x300;
    Route m(RTM_NEWROUTE, r, [](NetlinkDatagram& d) {
        // The types are added as 15, 5, 0, then 4, 1, 6, deliberately out of order. The display
        // below must list them as 1, 4, 5, 6, 15, with type 0 absent because it is never stored.
        d.attribute(RTA_TABLE, 254u).attribute(RTA_GATEWAY, V4.data(), 4).attribute(RTA_UNSPEC, 0u);
        d.attribute(RTA_OIF, 2u).attribute(RTA_DST, V4.data(), 4).attribute(RTA_PRIORITY, 100u);
    });
    EXPECT_EQ(m.walked, "RTA_UNSPEC\n");
    EXPECT_EQ(m.display(), "RTMSG family:   AF_INET\n"
                           "RTMSG dst_len:  32\n"
                           "RTMSG src_len:  0\n"
                           "RTMSG tos:      0\n"
                           "RTMSG table:    RT_TABLE_MAIN\n"
                           "RTMSG protocol: RTPROT_STATIC\n"
                           "RTMSG scope:    RT_SCOPE_UNIVERSE\n"
                           "RTMSG type:     RTN_UNICAST\n"
                           "RTMSG flags:    RTM_F_NOTIFY|RTM_F_CLONED\n"
                           "RTA_DST: 10.9.8.7\n"
                           "RTA_OIF: 2\n"
                           "RTA_GATEWAY: 10.9.8.7\n"
                           "RTA_PRIORITY: 100\n"
                           "RTA_TABLE: 254\n");
}

// A value without a name must leave its line in place with nothing after the label. Each search
// string includes the newline right after the padding, so a number or stray text printed there
// would make the search fail. The flags line is blank because no flag is set.
TEST(FamilyDisplay, RouteInAnUnnamedTable) {
    rtmsg r = route(AF_INET);
    r.rtm_table = 100;
    r.rtm_protocol = 6;
    // The four bytes are the table number 100 as a little-endian word.
    Route m(RTM_NEWROUTE, r, one(RTA_TABLE, {100, 0, 0, 0}));
    std::string shown = m.display();
    EXPECT_NE(shown.find("RTMSG table:    \n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("RTMSG protocol: \n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("RTMSG flags:    \n"), std::string::npos) << shown;
}

TEST(FamilyDisplay, IPv6AddressMessage) {
    ifaddrmsg a = address(AF_INET6);
    a.ifa_prefixlen = 64;
    a.ifa_flags = 0xc0;
    a.ifa_scope = 253;
    a.ifa_index = 2;
    // All bits set is the kernel's way of saying that an address lifetime never ends. The expected
    // text shows it as plain hex with no special word, and puts the valid time first although
    // ifa_prefered comes first in the struct.
    ifa_cacheinfo forever{};
    forever.ifa_prefered = 0xffffffffu;
    forever.ifa_valid = 0xffffffffu;
    Address m(RTM_NEWADDR, a, [&](NetlinkDatagram& d) {
        d.attribute(IFA_CACHEINFO, &forever, sizeof(forever)).attribute(IFA_UNSPEC, 0u);
        // IFA_FLAGS carries 0x80 while the header field carries 0xc0. The expected flags line
        // follows the header, and the attribute adds no line of its own because the family has no
        // row for it.
        d.attribute(IFA_FLAGS, 0x80u).attribute(IFA_ADDRESS, V6.data(), V6.size());
    });
    EXPECT_EQ(m.walked, "IFA_UNSPEC\n");
    EXPECT_EQ(m.display(), "IFADDR family:    AF_INET6\n"
                           "IFADDR prefixlen: 64\n"
                           "IFADDR flags:     IFA_F_TENTATIVE|IFA_F_PERMANENT\n"
                           "IFADDR scope:     SCOPE_LINK\n"
                           "IFADDR index:  2\n"
                           "IFA_ADDRESS: fd00::1\n"
                           "IFA_CACHEINFO: valid 0xffffffff(sec), prefered 0xffffffff(sec)\n");
}

// The counterpart to the IPv6 case: scope 1 has no name, so its line ends after the label, and
// without a type-0 attribute the walk must print nothing at all.
TEST(FamilyDisplay, IPv4AddressMessage) {
    ifaddrmsg a = address(AF_INET);
    a.ifa_prefixlen = 24;
    a.ifa_flags = 0x80;
    a.ifa_scope = 1;
    a.ifa_index = 2;
    // Differs from V4 so that a broadcast line filled from another attribute's value would show.
    const Bytes_ bcast = {10, 1, 2, 255};
    Address m(RTM_NEWADDR, a, [&](NetlinkDatagram& d) {
        d.attribute(IFA_LABEL, "a0").attribute(IFA_BROADCAST, bcast.data(), 4);
        d.attribute(IFA_LOCAL, V4.data(), 4).attribute(IFA_ADDRESS, V4.data(), 4);
    });
    EXPECT_EQ(m.walked, "");
    EXPECT_EQ(m.display(), "IFADDR family:    AF_INET\n"
                           "IFADDR prefixlen: 24\n"
                           "IFADDR flags:     IFA_F_PERMANENT\n"
                           "IFADDR scope:     \n"
                           "IFADDR index:  2\n"
                           "IFA_ADDRESS: 10.9.8.7\n"
                           "IFA_LOCAL: 10.9.8.7\n"
                           "IFA_LABEL: a0\n"
                           "IFA_BROADCAST: 10.1.2.255\n");
}

TEST(FamilyDisplay, NeighbourMessage) {
    ndmsg n = neighbour(AF_INET);
    n.ndm_ifindex = 2;
    n.ndm_state = NUD_REACHABLE;
    // 0x82 is 0x80 and 0x02, expected as ROUTER|SELF. The higher bit is named first here, unlike
    // the route and address flags, which run from the low bit up.
    n.ndm_flags = 0x82;
    n.ndm_type = RTN_UNICAST;
    const Bytes_ mac = {0x02, 0, 0, 0, 0, 0x09};
    // Four different numbers, so that two fields swapped in the text would be noticed.
    nda_cacheinfo info{};
    info.ndm_confirmed = 10;
    info.ndm_used = 20;
    info.ndm_updated = 30;
    info.ndm_refcnt = 1;
    Neighbour m(RTM_NEWNEIGH, n, [&](NetlinkDatagram& d) {
        // NDA_PROBES has no row: it must leave no trace in the walk's output or the display,
        // whereas NDA_UNSPEC prints its name during the walk.
        d.attribute(NDA_CACHEINFO, &info, sizeof(info)).attribute(NDA_PROBES, 0u);
        d.attribute(NDA_LLADDR, mac.data(), mac.size()).attribute(NDA_UNSPEC, 0u).attribute(NDA_DST, V4.data(), 4);
    });
    EXPECT_EQ(m.walked, "NDA_UNSPEC\n");
    EXPECT_EQ(m.display(), "NDMSG family:   AF_INET\n"
                           "NDMSG flags:    ROUTER|SELF\n"
                           "NDMSG type:     RTN_UNICAST\n"
                           "NDMSG state:    REACHABLE\n"
                           "NDMSG ifindex:  2\n"
                           "NDA_DST: 10.9.8.7\n"
                           "NDA_LLADDR: 02:00:00:00:00:09\n"
                           "NDA_CACHEINFO: confirmed=10, used=20, updated=30, refcnt=1\n");
}

TEST(FamilyDisplay, IngressAndHtbQdiscs) {
    tcmsg ingress = qdisc();
    ingress.tcm_ifindex = 2;
    // Handles are printed as signed decimal, so 0xffff0000 comes out as 4294901760 - 4294967296 =
    // -65536. The parent is looked up by name instead.
    ingress.tcm_handle = 0xffff0000u;
    ingress.tcm_parent = 0xFFFFFFF1u;
    ingress.tcm_info = 1;
    // The ingress qdisc carries an empty TCA_OPTIONS.
    Qdisc in(RTM_NEWQDISC, ingress, [](NetlinkDatagram& d) {
        d.attribute(TCA_OPTIONS, nullptr, 0).attribute(TCA_UNSPEC, 0u).attribute(TCA_KIND, "ingress");
    });
    EXPECT_EQ(in.walked, "TCA_UNSPEC\n");
    // The empty TCA_OPTIONS still gets a line, since it was stored with empty text. That differs
    // from an attribute that was not stored, which gets no line.
    EXPECT_EQ(in.display(), "TCMSG family:  AF_UNSPEC\n"
                            "TCMSG ifindex: 2\n"
                            "TCMSG handle:  -65536\n"
                            "TCMSG parent:  TC_H_INGRESS\n"
                            "TCMSG info:    1\n"
                            "TCA_KIND: ingress\n"
                            "TCA_OPTIONS: \n");

    // The second message covers a root parent and a handle with the top bit set: 0x80010000 prints
    // as -2147418112.
    tcmsg htb = qdisc();
    htb.tcm_ifindex = 3;
    htb.tcm_handle = 0x80010000u;
    htb.tcm_parent = 0xFFFFFFFFu;
    htb.tcm_info = 16;
    Qdisc root(RTM_NEWQDISC, htb,
               [](NetlinkDatagram& d) { d.attribute(TCA_RATE, 7u).attribute(TCA_KIND, "htb").attribute(TCA_PAD, 0u); });
    // The TCA_RATE value appears under the label TC_RATE, without the A the other labels have.
    // TCA_PAD has no row and adds no line.
    EXPECT_EQ(root.display(), "TCMSG family:  AF_UNSPEC\n"
                              "TCMSG ifindex: 3\n"
                              "TCMSG handle:  -2147418112\n"
                              "TCMSG parent:  TC_H_ROOT\n"
                              "TCMSG info:    16\n"
                              "TCA_KIND: htb\n"
                              "TC_RATE: 7\n");
}

// ---------------------------------------------------------------- values

// What each kind stores, from whole, short, odd and missing values. A value
// shorter than its kind reads is zero-filled, never read past.
TEST(FamilyValues, EveryKindStaysInsideItsPayload) {
    // rtnh_len says 16, but the record copied into the message is only the 8 bytes of the struct.
    // The expected text repeats the field as it stands, and the exact buffer would expose any
    // attempt to follow that length.
    rtnexthop hop{};
    hop.rtnh_len = 16;
    hop.rtnh_flags = 1;
    hop.rtnh_hops = 2;
    hop.rtnh_ifindex = 3;
    // Each field has its own value so that a mix-up shows, and the negative rta_expires checks
    // that the sign survives.
    rta_cacheinfo rci{};
    rci.rta_clntref = 1;
    rci.rta_lastuse = 2;
    rci.rta_expires = -3;
    rci.rta_error = 4;
    rci.rta_used = 5;
    rci.rta_id = 6;
    rci.rta_ts = 7;
    rci.rta_tsage = 8;
    ifa_cacheinfo aci{};
    aci.ifa_prefered = 0x10;
    aci.ifa_valid = 0x20;
    tc_stats stats{};
    stats.bytes = 90;
    stats.packets = 1;
    stats.backlog = 4;
    // Reads as 5 in little-endian order. In a record longer than 4 bytes it fills just the first
    // field, so the others must come out as 0.
    const Bytes_ word = {0x05, 0, 0, 0};

    struct Case {
        const char* what;
        // A function rather than a finished string, so each message is built, parsed and released
        // when its row is checked.
        std::function<std::string()> stored;
        const char* expected;
    };
    auto inRoute = [](unsigned char family, uint16_t type, Bytes_ value) {
        // The inner lambda copies its captures because the outer one's parameters are gone by the
        // time the row runs. The type sent is also the type looked up, and stored() returns its
        // own string, so the temporary message may die right after.
        return [=] { return Route(RTM_NEWROUTE, route(family), one(type, value)).stored(type); };
    };
    // Labels are bounded by the payload length, not only by a NUL: four bytes without a terminator
    // still give "a0:1". An address in a message of family 0 is stored, but with empty text.
    auto inAddress = [](unsigned char family, uint16_t type, Bytes_ value) {
        return [=] { return Address(RTM_NEWADDR, address(family), one(type, value)).stored(type); };
    };
    // For NDA_LLADDR the length picks the format: 6 bytes print as a MAC address, while 4 or 16
    // bytes print as an IP address of the entry's family. Lengths 5 and 0 fit neither and store
    // nothing, hence "(none)" rather than "".
    auto inNeighbour = [](unsigned char family, uint16_t type, Bytes_ value) {
        return [=] { return Neighbour(RTM_NEWNEIGH, neighbour(family), one(type, value)).stored(type); };
    };
    // Extended statistics, rate and size table print as a signed number when they are exactly 4
    // bytes long, so ff ff ff ff gives -1. The other lengths tried print as colon-separated hex,
    // and no bytes give "". TCA_STATS2 stays hex even at 4 bytes.
    auto inQdisc = [](uint16_t type, Bytes_ value) {
        return [=] { return Qdisc(RTM_NEWQDISC, qdisc(), one(type, value)).stored(type); };
    };
    // A row expecting "(none)" claims that nothing was stored, while "" claims that an empty text
    // was. Keep the two apart when adding rows. Each value sits alone in its message and therefore
    // ends the buffer, which is what makes the short and empty rows meaningful under
    // AddressSanitizer.
    const Case cases[] = {
        {"IPv4 destination", inRoute(AF_INET, RTA_DST, V4), "10.9.8.7"},
        {"IPv6 gateway", inRoute(AF_INET6, RTA_GATEWAY, V6), "fd00::1"},
        {"IPv6 source", inRoute(AF_INET6, RTA_SRC, V6), "fd00::1"},
        {"short IPv4 address", inRoute(AF_INET, RTA_PREFSRC, {10, 9}), "10.9.0.0"},
        {"IPv4 bytes in an IPv6 route", inRoute(AF_INET6, RTA_DST, V4), "a09:807::"},
        {"address without bytes", inRoute(AF_INET, RTA_DST, {}), "0.0.0.0"},
        {"family inet_ntop does not know", inRoute(RTNL_FAMILY_IPMR, RTA_DST, V4), ""},
        {"output interface", inRoute(AF_INET, RTA_OIF, {2, 0, 0, 0}), "2"},
        {"metrics: the nested header word", inRoute(AF_INET, RTA_METRICS, {8, 0, 2, 0, 0xdc, 5, 0, 0}), "131080"},
        {"mark", inRoute(AF_INET, RTA_MARK, {0xff, 0xff, 0xff, 0xff}), "-1"},
        {"first next hop", inRoute(AF_INET, RTA_MULTIPATH, bytesOf(hop)), "len=16, flags=1 hops=2 ifindex=3"},
        {"short next hop", inRoute(AF_INET, RTA_MULTIPATH, {16, 0}), "len=16, flags=0 hops=0 ifindex=0"},
        {"route cache info", inRoute(AF_INET, RTA_CACHEINFO, bytesOf(rci)),
         "clntref=1 lastuse=2 expires=-3 error=4 used=5 id=6 ts=7 tsage=8"},
        {"short route cache info", inRoute(AF_INET, RTA_CACHEINFO, word),
         "clntref=5 lastuse=0 expires=0 error=0 used=0 id=0 ts=0 tsage=0"},
        {"route type 10 has no row", inRoute(AF_INET, 10, word), "(none)"},
        {"route type 17 has no row", inRoute(AF_INET, 17, word), "(none)"},
        {"IPv4 local address", inAddress(AF_INET, IFA_LOCAL, V4), "10.9.8.7"},
        {"IPv6 address", inAddress(AF_INET6, IFA_ADDRESS, V6), "fd00::1"},
        {"multicast address", inAddress(AF_INET6, IFA_MULTICAST, V6), "fd00::1"},
        {"anycast address of an unknown family", inAddress(0, IFA_ANYCAST, V4), ""},
        {"label", inAddress(AF_INET, IFA_LABEL, {'a', '0', 0}), "a0"},
        {"label without its NUL", inAddress(AF_INET, IFA_LABEL, {'a', '0', ':', '1'}), "a0:1"},
        {"address cache info", inAddress(AF_INET, IFA_CACHEINFO, bytesOf(aci)), "valid 0x20(sec), prefered 0x10(sec)"},
        {"short address cache info", inAddress(AF_INET, IFA_CACHEINFO, {0x10, 0, 0, 0}),
         "valid 0x0(sec), prefered 0x10(sec)"},
        {"address flags word has no row", inAddress(AF_INET, IFA_FLAGS, word), "(none)"},
        {"neighbour address", inNeighbour(AF_INET, NDA_DST, V4), "10.9.8.7"},
        {"IPv6 neighbour address", inNeighbour(AF_INET6, NDA_DST, V6), "fd00::1"},
        {"Ethernet link address", inNeighbour(AF_INET, NDA_LLADDR, {0x02, 0, 0, 0, 0xab, 0x09}), "02:00:00:00:ab:09"},
        {"IPv4 link address of a tunnel", inNeighbour(AF_INET, NDA_LLADDR, V4), "10.9.8.7"},
        {"IPv6 link address of a tunnel", inNeighbour(AF_INET6, NDA_LLADDR, V6), "fd00::1"},
        {"IPv4 link address in an IPv6 entry", inNeighbour(AF_INET6, NDA_LLADDR, V4), "a09:807::"},
        {"link address of 5 bytes", inNeighbour(AF_INET, NDA_LLADDR, {1, 2, 3, 4, 5}), "(none)"},
        {"link address without bytes", inNeighbour(AF_INET, NDA_LLADDR, {}), "(none)"},
        {"short neighbour cache info", inNeighbour(AF_INET, NDA_CACHEINFO, word),
         "confirmed=5, used=0, updated=0, refcnt=0"},
        {"neighbour probes have no row", inNeighbour(AF_INET, NDA_PROBES, word), "(none)"},
        {"qdisc kind", inQdisc(TCA_KIND, {'h', 't', 'b', 0}), "htb"},
        {"qdisc kind without its NUL", inQdisc(TCA_KIND, {'p', 'f', 'i', 'f', 'o', '_', 'f', 'a'}), "pfifo_fa"},
        {"options", inQdisc(TCA_OPTIONS, {0x08, 0x00, 0x05, 0x00, 0xe8, 0x03, 0x00, 0x00}), "08:00:05:00:e8:03:00:00"},
        {"empty options", inQdisc(TCA_OPTIONS, {}), ""},
        {"statistics", inQdisc(TCA_STATS, bytesOf(stats)),
         "bytes:90, packets:1, drops:0, overlimits:0, bps=0 pps:0, qlen:0, backlog:4"},
        {"statistics cut after the byte count", inQdisc(TCA_STATS, {90, 0, 0, 0, 0, 0, 0, 0}),
         "bytes:90, packets:0, drops:0, overlimits:0, bps=0 pps:0, qlen:0, backlog:0"},
        {"newer statistics", inQdisc(TCA_STATS2, {0x14, 0x00, 0x01, 0x00}), "14:00:01:00"},
        {"empty newer statistics", inQdisc(TCA_STATS2, {}), ""},
        {"extended statistics of 4 bytes", inQdisc(TCA_XSTATS, {0xff, 0xff, 0xff, 0xff}), "-1"},
        {"extended statistics of 8 bytes", inQdisc(TCA_XSTATS, {1, 0, 0, 0, 2, 0, 0, 0}), "01:00:00:00:02:00:00:00"},
        {"rate of 4 bytes", inQdisc(TCA_RATE, word), "5"},
        {"rate of 8 bytes", inQdisc(TCA_RATE, {0, 1, 2, 3, 4, 5, 6, 7}), "00:01:02:03:04:05:06:07"},
        {"filter count of 2 bytes", inQdisc(TCA_FCNT, {1, 2}), "01:02"},
        {"empty size table", inQdisc(TCA_STAB, {}), ""},
        {"size table of 4 bytes", inQdisc(TCA_STAB, {0x2a, 0, 0, 0}), "42"},
        {"padding has no row", inQdisc(TCA_PAD, word), "(none)"},
        {"chain has no row", inQdisc(TCA_CHAIN, word), "(none)"},
    };
    // The message is built inside the check by calling c.stored(), so a sanitizer report arises
    // while its own row is running.
    for (const Case& c : cases) {
        EXPECT_EQ(c.stored(), c.expected) << c.what;
    }
}

// The longest texts the kernel's records can make are held whole.
TEST(FamilyValues, LongestTextsAreHeldWhole) {
    // The loop walks the eight adjacent 32-bit fields from the first to the last, so it has to
    // name the true ends of the struct. A field outside that range would stay unset.
    rta_cacheinfo widest;
    for (__u32* w = &widest.rta_clntref; w <= &widest.rta_tsage; w++) {
        *w = 0x80000000u; // INT_MIN: eleven characters
    }
    Route r(RTM_NEWROUTE, route(AF_INET), one(RTA_CACHEINFO, bytesOf(widest)));
    const std::string cacheinfo = "clntref=-2147483648 lastuse=-2147483648 expires=-2147483648 error=-2147483648 "
                                  "used=-2147483648 id=-2147483648 ts=-2147483648 tsage=-2147483648";
    // Eight values of 11 characters make 88, and labels and spaces add 54. Checking the size of
    // the literal first separates a typing slip in the expectation from text lost by the class.
    EXPECT_EQ(cacheinfo.size(), 142u);
    EXPECT_EQ(r.stored(RTA_CACHEINFO), cacheinfo);

    // The byte count is set apart from the loop because it is 64 bits wide and printed unsigned,
    // at most 20 digits. The seven 32-bit counters print as signed, so INT_MIN is their longest
    // form: 20 + 7 * 11 + 65 characters of labels = 162.
    tc_stats stats;
    stats.bytes = UINT64_MAX;
    for (__u32* s = &stats.packets; s <= &stats.backlog; s++) {
        *s = 0x80000000u;
    }
    Qdisc q(RTM_NEWQDISC, qdisc(), one(TCA_STATS, bytesOf(stats)));
    const std::string longest = "bytes:18446744073709551615, packets:-2147483648, drops:-2147483648, "
                                "overlimits:-2147483648, bps=-2147483648 pps:-2147483648, qlen:-2147483648, "
                                "backlog:-2147483648";
    EXPECT_EQ(longest.size(), 162u);
    EXPECT_EQ(q.stored(TCA_STATS), longest);
}

TEST(FamilyValues, ByteCountAboveFourGigabytes) {
    tc_stats stats{};
    // 2^32 + 5 is 4294967301. Cut to 32 bits it would print as 5, so the low part is small on
    // purpose. The ull suffix keeps the shift itself in 64 bits.
    stats.bytes = (1ull << 32) + 5;
    stats.packets = 3;
    Qdisc q(RTM_NEWQDISC, qdisc(), one(TCA_STATS, bytesOf(stats)));
    EXPECT_EQ(q.stored(TCA_STATS),
              "bytes:4294967301, packets:3, drops:0, overlimits:0, bps=0 pps:0, qlen:0, backlog:0");
}

// A type met twice keeps the later value; a malformed attribute ends the
// walk without reading past the message.
TEST(FamilyValues, RepeatedAndMalformedAttributes) {
    // Must differ from V4, or the test could not tell which of the two gateways was kept.
    const Bytes_ other = {10, 1, 2, 4};
    Route twice(RTM_NEWROUTE, route(AF_INET), [&](NetlinkDatagram& d) {
        d.attribute(RTA_GATEWAY, V4.data(), 4).attribute(RTA_GATEWAY, other.data(), 4);
    });
    EXPECT_EQ(twice.stored(RTA_GATEWAY), "10.1.2.4");

    Qdisc cut(RTM_NEWQDISC, qdisc(), [](NetlinkDatagram& d) {
        d.attribute(TCA_KIND, "htb");
        // The length 44 counts the 4-byte attribute header plus 40 bytes of value, so the claim
        // runs 36 bytes beyond the 4 that are there. The walk has to compare the claim with what
        // is left in the message.
        const uint32_t stats = 0;
        // Claims 40 bytes of statistics where 4 follow.
        d.attributeWithLength(44, TCA_STATS, &stats, sizeof(stats));
    });
    // What was stored before the malformed attribute stays available. The bad one is dropped
    // whole, not stored zero-filled as a short but honest value would be.
    EXPECT_EQ(cut.stored(TCA_KIND), "htb");
    EXPECT_EQ(cut.stored(TCA_STATS), "(none)");
}

} // namespace
