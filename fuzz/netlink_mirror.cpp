// SPDX-License-Identifier: MIT
// NetlinkMirror against a stand-in kernel that holds its own tables, driven
// by structured records of five bytes
//
//   op | kind | index | value | value
//
// kind picks the table (link, address, route, neighbour, next hop, rule),
// index an entry of that table from small pools (links 1-4, a few prefixes,
// tables, metrics, gateways, destinations, ids, priorities) and the values
// its fields (flags, shape: device, gateway, hop set, nhid, blackhole; ...).
// The ops (op % OPS):
//   NEW, DEL          the kernel changes an entry and tells (IPv6 gateway
//                     routes merge as the kernel merges them: append, one
//                     hop deleted, NLM_F_REPLACE);
//   SILENT_NEW/DEL    the kernel changes an entry without a word;
//   STALE             an old notification sent again, then the entry's own;
//   OVERRUN           ENOBUFS on the notification channel;
//   CUT               a change whose notification arrives cut;
//   DUMP              the next answer to the kind's dump is refused (an
//                     errno), split, interrupted n times, mixed with
//                     messages of other requests, cut, or changed under;
//   CLOCK             the mirror's clock steps (delayed re-reads come due);
//   THROW             the nth callback from now throws (an errno);
//   RECEIVE           start(), then receive(), as a caller that goes on
//                     after an exception;
//   RAW               a notification of the next `value` bytes as they are.
//
// Oracle: after every call the tables rebuilt from the callbacks alone equal
// the mirror's (an add of a key held, a change or removal of a key never
// added, a change that changes nothing all fail) and every entry sits under
// its own key(); at the end, with faults off and the caller going on, the
// mirror's tables equal the stand-in kernel's when it was told of every
// change (nothing silent, raw or refused as "nothing there"), and again
// after a final resync in any case.
#include "../tests/support/netlink_datagram.h"
#include "../tests/support/netlink_standins.h"
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMirror.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <string>
#include <vector>

namespace {

using VELK::NetlinkEvent;
using VELK::NetlinkMirror;
using velktest::NetlinkDatagram;

// These marks are set with hit() on the branch that establishes the case, not where a record asks
// for it. Those about answers are hit in Kernel::send(), those about merged and replaced routes
// where the change is made, those about throws in Shadow::maybeThrow(), and the outcomes in
// Run::call() or at the end of the entry point.
velkfuzz::Reach answered("a dump answered from the stand-in's tables");
velkfuzz::Reach split("a dump answer split across datagrams");
velkfuzz::Reach mixed("a dump answer mixed with other requests' messages");
velkfuzz::Reach retried("an interrupted dump read again");
// Hit when a dump is asked for after at least MAX_DUMP_ATTEMPTS interrupted answers in a row to
// the same request type, as counted by Kernel::inARow.
velkfuzz::Reach gaveUp("a dump interrupted past the attempts, read later");
velkfuzz::Reach changedUnder("the kernel changed a table under its dump");
velkfuzz::Reach refusedToCaller("a refused dump reached the caller");
velkfuzz::Reach cutAnswer("a cut dump answer refused (EMSGSIZE)");
velkfuzz::Reach linkGone("a filtered dump refused with ENODEV");
velkfuzz::Reach noNexthops("next hops unsupported: an empty table, no exception");
velkfuzz::Reach filteredRoutes("a route dump filtered by table or link");
velkfuzz::Reach filteredNeighbours("a neighbour dump filtered by link");
// Needs two things in one call: the mirror had work due with no notification waiting, and it then
// asked for a neighbour dump filtered by link. The first keeps re-reads caused by a notification
// from counting.
velkfuzz::Reach cameDue("a delayed neighbour re-read came due");
velkfuzz::Reach resynced("an overrun made the mirror read every table");
velkfuzz::Reach cutNotification("a cut notification made the mirror read every table");
velkfuzz::Reach stale("a stale notification followed by the entry's own");
velkfuzz::Reach silentFound("a silent change found by a re-read");
velkfuzz::Reach appended("a hop appended to a merged IPv6 route");
velkfuzz::Reach hopDeleted("one hop of a merged IPv6 route deleted");
velkfuzz::Reach replaced("a route replaced (NLM_F_REPLACE)");
velkfuzz::Reach raw("a raw notification");
velkfuzz::Reach threwStarting("a callback threw in start()");
velkfuzz::Reach threwFollowing("a callback threw while following notifications");
velkfuzz::Reach threwResync("a callback threw during a resync");
velkfuzz::Reach told("told of every change, the mirror ended at the kernel's tables");
velkfuzz::Reach toldAfterThrow("told of every change, a caller that went on after a throw ended there");
velkfuzz::Reach caughtUp("a caller that went on after a throw ended at the kernel's tables");

// The main loop takes the op byte modulo OPS, so any byte is a valid op: with twelve ops, byte 13
// is DEL. Adding or moving an op changes what existing inputs mean.
enum Op { NEW, DEL, SILENT_NEW, SILENT_DEL, STALE, OVERRUN, CUT, DUMP, CLOCK, THROW, RECEIVE, RAW, OPS };
// The order is shared with DUMP_TYPES and with the index into Kernel::tables. A new kind needs an
// entry in DUMP_TYPES and a case in message(), kindOf(), sameEntry() and differs().
enum Kind { LINK, ADDRESS, ROUTE, NEIGHBOUR, NEXTHOP, RULE, KINDS };

// The port id the mirror's socket is said to have. Its own answers carry it, and a mixed answer
// uses PORT + 1 for messages meant for another socket.
constexpr uint32_t PORT = velktest::STANDIN_PORT;
// Bounds the work of one input. Records after this many are ignored; the payload of a RAW record
// does not count as records.
constexpr size_t MAX_RECORDS = 256;

// Five single bytes have no padding, so sizeof is exactly 5 and the main loop can copy a record
// straight out of the input.
struct InputRecord {
    uint8_t op, kind, index, v0, v1;
};

// Copies the bytes out, so the result outlives the builder. The length is passed explicitly
// because messages are full of zero bytes that would end a C string.
template <typename T> std::string bytesOf(const T& d) { return std::string(d.data().data(), d.data().size()); }

// text must be a valid address of the given family, because the result of inet_pton is not looked
// at. The callers meet this by taking their texts from fixed tables and literals.
void putAddress(NetlinkDatagram& d, uint16_t type, int family, const char* text) {
    unsigned char bytes[16];
    inet_pton(family, text, bytes);
    d.attribute(type, bytes, family == AF_INET ? 4 : 16);
}

// Hop::gateway indexes both lists, so they must stay the same length: one gateway number then
// works for a route of either family.
const char* const GATEWAYS4[] = {"10.1.0.1", "10.1.0.2", "10.4.0.3"};
const char* const GATEWAYS6[] = {"fe80::1", "fe80::2", "2001:db8:ff::3"};

// The index picks the link and the values pick its state. Index 5, v0 5 and v1 1 give ifindex 2 (5
// % 4 + 1), name "a0x" (bit 4 renames), IFF_UP without IFF_RUNNING, and MTU 9000.
std::string linkMessage(const InputRecord& r, uint16_t type) {
    static const char* const names[] = {"lo", "a0", "b0", "m0"};
    static const uint32_t mtus[] = {1500, 9000, 1280, 65536};
    ifinfomsg info = {};
    info.ifi_type = 1;
    // Counted from 1, because an ifindex of 0 means "no link" in the dump filters and in refers().
    info.ifi_index = r.index % 4 + 1;
    info.ifi_flags = ((r.v0 & 1) != 0 ? IFF_UP : 0) | ((r.v0 & 2) != 0 ? IFF_RUNNING | 0x10000 : 0);
    std::string name = names[r.index % 4];
    if ((r.v0 & 4) != 0) {
        name += "x";
    }
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(IFLA_IFNAME, name.c_str()).attribute(IFLA_MTU, mtus[r.v1 % 4]).end();
    return bytesOf(d);
}

// The index packs link (bits 0 and 1), address (bits 2 and 3) and family (bit 16). Index 22 is 16
// + 4 + 2: IPv6, ifindex 3, address 2001:db8::2.
std::string addressMessage(const InputRecord& r, uint16_t type) {
    static const char* const v4[] = {"10.1.0.60", "10.1.0.61", "10.2.0.1", "192.0.2.7"};
    static const char* const v6[] = {"2001:db8::1", "2001:db8::2", "fe80::a", "2001:db8:1::9"};
    bool six = (r.index & 16) != 0;
    ifaddrmsg info = {};
    info.ifa_family = six ? AF_INET6 : AF_INET;
    // The prefix length comes from v0 and not from the index, so two records with the same index
    // can give addresses that differ in nothing but their length.
    info.ifa_prefixlen = six ? ((r.v0 & 1) != 0 ? 128 : 64) : ((r.v0 & 1) != 0 ? 16 : 24);
    info.ifa_flags = (r.v0 & 2) != 0 ? IFA_F_TENTATIVE : 0;
    info.ifa_index = r.index % 4 + 1;
    const char* local = six ? v6[(r.index >> 2) % 4] : v4[(r.index >> 2) % 4];
    NetlinkDatagram d;
    d.begin(type).payload(info);
    putAddress(d, IFA_ADDRESS, info.ifa_family, local);
    if (!six) {
        putAddress(d, IFA_LOCAL, AF_INET, local);
    }
    // Bit 1 of v1 decides whether lifetimes are sent at all and bit 2 which of two values both of
    // them take, so an address can gain, lose or change its lifetimes between two messages.
    if ((r.v1 & 1) != 0) {
        ifa_cacheinfo cache = {};
        cache.ifa_valid = (r.v1 & 2) != 0 ? 600 : 0xffffffffu;
        cache.ifa_prefered = cache.ifa_valid;
        d.attribute(IFA_CACHEINFO, &cache, sizeof(cache));
    }
    d.end();
    return bytesOf(d);
}

// A route of the stand-in: its fields and next hops (gateway index -1: none).
struct Hop {
    uint32_t ifindex;
    int gateway;
    // changeRoute() uses this to tell a hop the merged route already has from a new one. The same
    // link with another gateway is another hop.
    bool operator==(const Hop& o) const { return ifindex == o.ifindex && gateway == o.gateway; }
};

struct Route {
    uint8_t family = AF_INET;
    // An index into the prefix and length lists of routeMessage(), from 0 to 2, not a prefix
    // length. 0 is the default route of either family.
    int prefix = 0;
    uint32_t table = RT_TABLE_MAIN;
    uint32_t metric = 0;
    uint8_t type = RTN_UNICAST;
    uint8_t protocol = RTPROT_STATIC;
    uint32_t flags = 0;
    bool prefsrc = false;
    // 0 means none. A route made with a next hop id has an empty hops list, so routeMessage()
    // writes neither RTA_OIF nor RTA_MULTIPATH for it.
    uint32_t nhid = 0;
    std::vector<Hop> hops;
    bool multipath = false; // hops as RTA_MULTIPATH, also a single one
};

// The index holds family, prefix, table and metric; the values hold the rest. Index 45 is 32 + 8 +
// 4 + 1: IPv6, prefix 2 (22 & 3), table 100 (5 & 3 is 1) and metric 1024, so 2001:db8:1::/48 in
// table 100.
Route routeOf(const InputRecord& r) {
    static const uint32_t tables[] = {RT_TABLE_MAIN, 100, 1000};
    // The second and third sets have a single hop, which exercises RTA_MULTIPATH with one entry.
    // The last has one link twice, once with a gateway and once without.
    static const std::vector<Hop> hopSets[] = {
        {{2, 0}, {3, 1}}, {{2, 0}}, {{2, -1}}, {{3, 1}, {2, 0}, {4, 2}}, {{2, 0}, {2, -1}},
    };
    Route route;
    route.family = (r.index & 1) != 0 ? AF_INET6 : AF_INET;
    route.prefix = (r.index >> 1 & 3) % 3;
    route.table = tables[(r.index >> 3 & 3) % 3];
    route.metric = (r.index & 32) != 0 ? 1024 : 0;
    route.flags = (r.v0 & 8) != 0 ? RTNH_F_LINKDOWN : 0;
    route.protocol = (r.v0 & 16) != 0 ? RTPROT_BOOT : RTPROT_STATIC;
    route.prefsrc = (r.v0 & 32) != 0;
    uint32_t link = r.v1 % 4 + 1;
    // The shape uses the low three bits of v0 alone, which keeps it independent of the flag bits
    // 8, 16, 32 and 64. The values 5 to 7 fold onto the first three shapes: v0 13 gives 5, then 0,
    // a device route, with bit 8 marking it link-down.
    switch (r.v0 % 8 % 5) {
    case 0:
        route.hops = {{link, -1}};
        break;
    case 1:
        // The low two bits of v1 already chose the link, so the division by 4 lets the gateway
        // vary independently of it.
        route.hops = {{link, static_cast<int>(r.v1 / 4 % 3)}};
        break;
    case 2:
        route.hops = hopSets[r.v1 % 5];
        route.multipath = true;
        break;
    case 3:
        // Ids 1 to 4, the same pool nexthopMessage() draws from, so a route can name a next hop
        // that is held. refers() turns away one that is not.
        route.nhid = r.v1 % 4 + 1;
        break;
    default:
        route.type = RTN_BLACKHOLE;
        break;
    }
    return route;
}

// Writes the message from the Route alone, so a route changed in place (a hop appended or deleted)
// can be written again and parsed anew. A route with no hops, such as a blackhole, gets no next
// hop attribute.
std::string routeMessage(const Route& route, uint16_t type, uint16_t flags = 0) {
    static const char* const v4[] = {"0.0.0.0", "10.2.0.0", "10.3.1.0"};
    static const char* const v6[] = {"::", "2001:db8::", "2001:db8:1::"};
    static const uint8_t lengths4[] = {0, 16, 24};
    static const uint8_t lengths6[] = {0, 64, 48};
    bool six = route.family == AF_INET6;
    rtmsg info = {};
    info.rtm_family = route.family;
    info.rtm_dst_len = six ? lengths6[route.prefix] : lengths4[route.prefix];
    // rtm_table has eight bits. Table 1000 does not fit, so the header says RT_TABLE_COMPAT and
    // the real number travels in RTA_TABLE, which is written for every route.
    info.rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_COMPAT);
    info.rtm_protocol = route.protocol;
    info.rtm_type = route.type;
    // Several hops can be sent only as RTA_MULTIPATH, whatever the flag says; the flag matters for
    // a single hop.
    bool multipath = route.multipath || route.hops.size() > 1;
    // A next hop's flags go with it: in rtm_flags for one shown plain, in
    // each rtnh_flags for RTA_MULTIPATH.
    info.rtm_flags = multipath ? 0 : route.flags;
    bool device = route.hops.size() == 1 && route.hops[0].gateway < 0;
    info.rtm_scope = device && !six ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    NetlinkDatagram d;
    d.begin(type, flags).payload(info).attribute(RTA_TABLE, route.table);
    if (info.rtm_dst_len > 0) {
        putAddress(d, RTA_DST, route.family, six ? v6[route.prefix] : v4[route.prefix]);
    }
    if (route.metric != 0) {
        d.attribute(RTA_PRIORITY, route.metric);
    }
    if (route.prefsrc) {
        putAddress(d, RTA_PREFSRC, route.family, six ? "2001:db8::1" : "10.1.0.60");
    }
    if (route.nhid != 0) {
        d.attribute(RTA_NH_ID, route.nhid);
    }
    const char* const* gateways = six ? GATEWAYS6 : GATEWAYS4;
    if (multipath) {
        NetlinkDatagram all;
        for (const Hop& hop : route.hops) {
            // The hop's attributes are built first because rtnh_len must cover the header and what
            // follows it. An IPv4 hop with a gateway is 8 + 8 = 16 bytes, one without is 8.
            NetlinkDatagram inner;
            if (hop.gateway >= 0) {
                putAddress(inner, RTA_GATEWAY, route.family, gateways[hop.gateway]);
            }
            rtnexthop nh = {};
            nh.rtnh_len = static_cast<unsigned short>(sizeof(nh) + inner.data().size());
            nh.rtnh_ifindex = static_cast<int>(hop.ifindex);
            nh.rtnh_flags = static_cast<unsigned char>(route.flags);
            all.raw(&nh, sizeof(nh)).raw(inner.data().data(), inner.data().size());
        }
        d.attribute(RTA_MULTIPATH, all.data().data(), all.data().size());
    } else if (route.hops.size() == 1) {
        d.attribute(RTA_OIF, route.hops[0].ifindex);
        if (route.hops[0].gateway >= 0) {
            putAddress(d, RTA_GATEWAY, route.family, gateways[route.hops[0].gateway]);
        }
    }
    d.end();
    return bytesOf(d);
}

// The index holds link, destination and the proxy bit; the values hold state, router flag and
// link-layer address. Index 25 is 16 + 8 + 1: ifindex 2, destination fe80::1 (6 % 4 is 2), proxy.
std::string neighbourMessage(const InputRecord& r, uint16_t type) {
    static const char* const destinations[] = {"10.1.0.1", "10.1.0.9", "fe80::1", "ff02::2"};
    static const uint16_t states[] = {NUD_REACHABLE, NUD_STALE, NUD_NOARP, NUD_FAILED, NUD_PERMANENT, NUD_INCOMPLETE};
    static const unsigned char lladdrs[][6] = {{2, 0, 0, 0, 0, 1}, {2, 0, 0, 0, 0, 2}, {0x33, 0x33, 0, 0, 0, 2}};
    int at = (r.index >> 2) % 4;
    ndmsg info = {};
    // The first two destinations are IPv4 and the last two IPv6. Changing the list means changing
    // this test, or putAddress() gets a text of the wrong family.
    info.ndm_family = at < 2 ? AF_INET : AF_INET6;
    info.ndm_ifindex = r.index % 4 + 1;
    info.ndm_state = states[r.v0 % 6];
    info.ndm_flags = static_cast<uint8_t>(((r.index & 16) != 0 ? NTF_PROXY : 0) | ((r.v0 & 8) != 0 ? NTF_ROUTER : 0));
    NetlinkDatagram d;
    d.begin(type).payload(info);
    putAddress(d, NDA_DST, info.ndm_family, destinations[at]);
    // The fourth value sends no link-layer address, and the test also keeps the index inside the
    // three rows of lladdrs.
    if (r.v1 % 4 < 3) {
        d.attribute(NDA_LLADDR, lladdrs[r.v1 % 4], 6);
    }
    d.end();
    return bytesOf(d);
}

// The id comes from the index; v0 picks one of three shapes: a gateway on a link, a group, or a
// blackhole. Id 1 with v0 1 and v1 9 is a group of {1, 2} less itself, so member 2 alone, with
// weight value 2 (9 / 4 % 3).
std::string nexthopMessage(const InputRecord& r, uint16_t type) {
    static const std::vector<uint32_t> groups[] = {{1}, {1, 2}, {2, 3}, {3, 4, 1}};
    uint32_t id = r.index % 4 + 1;
    nhmsg info = {};
    NetlinkDatagram d;
    int shape = r.v0 % 3;
    info.nh_family = shape == 0 ? AF_INET : AF_UNSPEC;
    info.nh_flags = (r.v0 & 4) != 0 ? RTNH_F_LINKDOWN : 0;
    d.begin(type).payload(info).attribute(NHA_ID, id);
    if (shape == 0) {
        d.attribute(NHA_OIF, r.v1 % 4 + 1);
        putAddress(d, NHA_GATEWAY, AF_INET, GATEWAYS4[r.v1 / 4 % 3]);
    } else if (shape == 1) {
        std::vector<nexthop_grp> members;
        for (uint32_t member : groups[r.v1 % 4]) {
            // A next hop must not be a member of its own group. Taking it out can leave nothing,
            // as for id 1 with the group {1}, and the entry is then sent as a blackhole.
            if (member != id) {
                nexthop_grp m = {};
                m.id = member;
                m.weight = static_cast<uint8_t>(r.v1 / 4 % 3);
                members.push_back(m);
            }
        }
        if (members.empty()) {
            // A flag attribute: its presence is the whole message, hence no data and length 0.
            d.attribute(NHA_BLACKHOLE, nullptr, 0);
        } else {
            d.attribute(NHA_GROUP, members.data(), members.size() * sizeof(nexthop_grp));
        }
    } else {
        d.attribute(NHA_BLACKHOLE, nullptr, 0);
    }
    d.end();
    return bytesOf(d);
}

// Family, priority and inversion come from the index, table and mark from the values. Index 12 is
// 8 + 4: IPv4, priority 32766 (12 >> 1 is 6, then 0 modulo 3 would be 100 for that index, while
// index 4 gives 2 and so 32766), inverted by bit 8.
std::string ruleMessage(const InputRecord& r, uint16_t type) {
    static const uint32_t priorities[] = {100, 200, 32766};
    static const uint32_t tables[] = {RT_TABLE_MAIN, 100, 1000};
    fib_rule_hdr info = {};
    info.family = (r.index & 1) != 0 ? AF_INET6 : AF_INET;
    uint32_t table = tables[r.v0 % 3];
    // As for routes, a table number above 255 does not fit in the header. The byte is then
    // RT_TABLE_UNSPEC and FRA_TABLE gives the number.
    info.table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    info.action = FR_ACT_TO_TBL;
    info.flags = (r.index & 8) != 0 ? FIB_RULE_INVERT : 0;
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(FRA_PRIORITY, priorities[(r.index >> 1) % 3]).attribute(FRA_TABLE, table);
    // The mark is the odd v1 itself, so a mark that is sent is never 0.
    if ((r.v1 & 1) != 0) {
        d.attribute(FRA_FWMARK, static_cast<uint32_t>(r.v1));
    }
    d.end();
    return bytesOf(d);
}

// Indexed by Kind. send() searches it to find which table a request is for, and the DUMP op uses
// it to file a fault under the right request.
const uint16_t DUMP_TYPES[KINDS] = {RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE, RTM_GETNEIGH, RTM_GETNEXTHOP, RTM_GETRULE};

// Builds the form that announces an entry. Deletions are derived from held bytes with
// asDeletion(), so a deletion names exactly the entry the table has.
std::string message(const InputRecord& r) {
    switch (r.kind % KINDS) {
    case LINK:
        return linkMessage(r, RTM_NEWLINK);
    case ADDRESS:
        return addressMessage(r, RTM_NEWADDR);
    case ROUTE:
        return routeMessage(routeOf(r), RTM_NEWROUTE);
    case NEIGHBOUR:
        return neighbourMessage(r, RTM_NEWNEIGH);
    case NEXTHOP:
        return nexthopMessage(r, RTM_NEWNEXTHOP);
    default:
        return ruleMessage(r, RTM_NEWRULE);
    }
}

// The same message as a deletion (RTM_DEL* is RTM_NEW* + 1).
std::string asDeletion(std::string bytes) {
    nlmsghdr header;
    memcpy(&header, bytes.data(), sizeof(header));
    // The types come in fours with the NEW one at a multiple of four, so RTM_NEWROUTE (24) becomes
    // RTM_DELROUTE (25). A message that is already a deletion fails the test and stays as it is,
    // which the STALE op relies on when it passes on old messages.
    if (header.nlmsg_type % 4 == 0) {
        header.nlmsg_type++;
    }
    // Clears NLM_F_REPLACE among others: a deletion made from an old replace must not carry it.
    header.nlmsg_flags = 0;
    memcpy(&bytes[0], &header, sizeof(header));
    return bytes;
}

// Maps the event's own kind to the local one. The -1 must not be used as a table index; the
// callers that index with the result pass messages built here, which have one of the six kinds.
int kindOf(const NetlinkEvent& e) {
    switch (e.kind()) {
    case NetlinkEvent::LINK:
        return LINK;
    case NetlinkEvent::ADDRESS:
        return ADDRESS;
    case NetlinkEvent::ROUTE:
        return ROUTE;
    case NetlinkEvent::NEIGHBOUR:
        return NEIGHBOUR;
    case NetlinkEvent::NEXTHOP:
        return NEXTHOP;
    case NetlinkEvent::RULE:
        return RULE;
    default:
        return -1;
    }
}

// A route's key as the kernel holds it: one hop plainly, not as RTA_MULTIPATH.
VELK::NetlinkRouteEntry::Key plainKey(VELK::NetlinkRouteEntry route) {
    if (route.nexthops().size() == 1) {
        route.setPaths(route.paths());
    }
    return route.key();
}

// Two messages of one kind name the same kernel entry.
bool sameEntry(const NetlinkEvent& a, const NetlinkEvent& b) {
    switch (kindOf(a)) {
    case LINK:
        return a.link().ifindex == b.link().ifindex;
    case ADDRESS:
        return a.address().key() == b.address().key();
    case ROUTE:
        return plainKey(a.route()) == plainKey(b.route());
    case NEIGHBOUR:
        return a.neighbour().key() == b.neighbour().key();
    case NEXTHOP:
        return a.nexthop().id == b.nexthop().id;
    default:
        return a.rule().key() == b.rule().key();
    }
}

NetlinkEvent parse(const std::string& bytes) { return NetlinkEvent::fromMessage(bytes.data(), bytes.size()); }

using Notifications = velktest::StandInNotifications;

// One answer datagram: its bytes and whether it arrived cut.
struct Datagram {
    std::string bytes;
    bool cut = false;
};

// What the next answer to a dump type does.
struct Fault {
    // The DUMP op casts v0 % 6 to this, so the order is part of the input format. INTERRUPT is not
    // queued as a Fault: it adds to Kernel::interruptions, since it spans several answers.
    enum What { REFUSE, SPLIT, INTERRUPT, MIX, CUT_ANSWER, CHANGE } what;
    int error = 0;
    // The number of messages in a datagram for SPLIT (count % 3 + 1) and the length left for
    // CUT_ANSWER (modulo the datagram's size).
    int count = 0;
    // Used by CHANGE: the record applied to the table halfway through its dump.
    InputRecord change{};
};

// The stand-in kernel: its tables (messages, routes also as Route so that
// merges are made as the kernel makes them), notifications of the changes it
// tells, dump answers from its tables with the faults asked for.
class Kernel : public VELK::NetlinkChannel {
public:
    struct Held {
        Held(std::string message, const Route& as = Route())
            : bytes(std::move(message)), event(parse(bytes)), route(as) {}
        // Must stay declared before event. Members are initialised in this order, and event is
        // parsed from bytes after the constructor's argument has been moved away.
        std::string bytes;
        NetlinkEvent event;
        Route route; // kind ROUTE only
    };
    // Indexed by Kind. Entries are dumped in the order they are held, and a removal picks its
    // entry by position.
    std::vector<Held> tables[KINDS];
    // Keyed by request type. A dump takes one fault off the front of its queue, so a fault waits
    // until the mirror next asks for that table.
    std::map<uint16_t, std::deque<Fault>> faults;
    std::map<uint16_t, int> interruptions; // answers still to flag NLM_F_DUMP_INTR
    std::map<uint16_t, int> inARow;        // interrupted answers in a row
    // Holds whole messages, also where the notification went out cut, so that STALE can pick any
    // of them and parse it.
    std::vector<std::string> history;      // notifications sent
    // Not owned. Run sets it and then moves the channel into the mirror, so it is valid as long as
    // the mirror is.
    Notifications* notifications = nullptr;
    // While false, queued faults and interruptions are neither applied nor used up.
    bool faultsOn = true;
    bool lossy = false; // a change went untold, or a refusal the mirror takes as an empty table
    // What the last call of the mirror met.
    int refusedWith = 0;
    bool unsupportedNexthops = false;
    bool neighboursByLink = false;
    // Not reset between calls: Run::call() compares it before and after to learn whether the
    // mirror read any table.
    size_t dumps = 0;

    void tell(const std::string& bytes, bool cut = false, size_t cutAt = 0) {
        history.push_back(bytes);
        std::string d = cut ? bytes.substr(0, cutAt % bytes.size()) : bytes;
        // An empty string in the queue stands for an overrun, as the OVERRUN op uses it. A cut
        // that leaves nothing, such as cutAt 0, therefore sends the first four bytes instead.
        notifications->queue.push_back(d.empty() ? bytes.substr(0, 4) : d);
        if (cut) {
            notifications->cutLast();
        }
    }

    // Gives the position, or -1 when the entry is not held. The first match is enough because a
    // table is kept to one entry a key.
    int find(int kind, const NetlinkEvent& e) const {
        for (size_t i = 0; i < tables[kind].size(); i++) {
            if (sameEntry(tables[kind][i].event, e)) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }

    // A change the kernel makes; its notification is told when told is set
    // (cut when cut is). Returns false when it changed nothing.
    bool change(const InputRecord& r, bool removal, bool told, bool cut = false) {
        int kind = r.kind % KINDS;
        std::vector<Held>& table = tables[kind];
        std::string note;
        if (!removal && !refers(parse(message(r)))) {
            return false; // the kernel refuses an entry on a link or next hop it lacks
        }
        if (removal) {
            if (table.empty()) {
                return false;
            }
            // A removal uses the index as a position in the table, not as the identity it stands
            // for in message(), so with anything held it hits an entry. Index 7 with three entries
            // removes the second.
            size_t at = r.index % table.size();
            // A copy, because the entry is erased or overwritten below while its bytes, event and
            // hops are still needed for the notification.
            Held held = table[at];
            const NetlinkEvent& e = held.event;
            if (kind == ROUTE && e.route().mergesNexthops() && held.route.hops.size() > 1 && (r.v1 & 1) != 0) {
                // One hop of a merged route: the kernel tells that hop alone.
                size_t which = r.v1 / 2 % held.route.hops.size();
                // The deletion names the route with the lost hop alone, in plain form, while the
                // table keeps the others. Deleting hop 1 of {0, 1, 2} tells hop 1 and leaves {0,
                // 2}.
                Route one = held.route;
                one.hops = {held.route.hops[which]};
                one.multipath = false;
                table[at].route.hops.erase(table[at].route.hops.begin() + static_cast<long>(which));
                // A route down to one hop is held and dumped plainly, the form plainKey()
                // compares.
                table[at].route.multipath = table[at].route.hops.size() > 1;
                table[at] = Held(routeMessage(table[at].route, RTM_NEWROUTE), table[at].route);
                keepOnly(ROUTE, at);
                note = routeMessage(one, RTM_DELROUTE);
                hopDeleted.hit();
            } else {
                table.erase(table.begin() + static_cast<long>(at));
                note = asDeletion(held.bytes);
                if (kind == LINK) {
                    // Runs before the link's own deletion is told at the end, so the mirror hears
                    // of the addresses first and of the link last.
                    dropDependents(static_cast<uint32_t>(e.link().ifindex), told);
                }
            }
        } else if (kind == ROUTE) {
            note = changeRoute(r, told);
            if (note.empty()) {
                return false;
            }
        } else {
            std::string bytes = message(r);
            // An entry held is overwritten in place, even by equal bytes, and is still told. The
            // mirror must then stay silent, since Shadow rejects a change that changes nothing.
            int at = find(kind, parse(bytes));
            if (at < 0) {
                table.push_back(Held(bytes));
            } else {
                table[static_cast<size_t>(at)] = Held(bytes);
            }
            note = bytes;
        }
        if (told) {
            tell(note, cut, r.v1);
        }
        return true;
    }

    // Builds the complete answer at once; receive() then hands it out a datagram at a time. A
    // refusal ends the work early. Otherwise the messages are chosen by the request's filter,
    // altered by the fault taken from the queue, split into datagrams and closed with NLMSG_DONE.
    void send(const void* bytes, size_t length) override {
        nlmsghdr request;
        velkfuzz::check(length >= sizeof(request) + 4, "a request without its family header");
        memcpy(&request, bytes, sizeof(request));
        std::string asked(static_cast<const char*>(bytes), length);
        // What is left of an earlier answer is dropped, as when a refusal or a callback's
        // exception stopped the mirror before it read to the end.
        answers.clear();
        // NLM_F_DUMP is two bits together, so both must be set; testing for a non-zero result
        // would also accept one of them.
        if ((request.nlmsg_flags & NLM_F_DUMP) != NLM_F_DUMP) {
            oneLink(request, asked);
            return;
        }
        dumps++;
        int kind = -1;
        for (int k = 0; k < KINDS; k++) {
            if (DUMP_TYPES[k] == request.nlmsg_type) {
                kind = k;
            }
        }
        velkfuzz::check(kind >= 0, "a dump of a table the mirror does not hold");
        uint32_t seq = request.nlmsg_seq;
        // The kind given here is a mere placeholder while faulty is false, which is why the tests
        // below ask for faulty first.
        Fault fault{Fault::SPLIT, 0, 0, {}};
        bool faulty = false;
        std::deque<Fault>& queued = faults[request.nlmsg_type];
        if (faultsOn && !queued.empty()) {
            fault = queued.front();
            queued.pop_front();
            faulty = true;
        }
        if (faulty && fault.what == Fault::REFUSE) {
            // After these refusals the mirror may rightly hold less than the kernel, so the
            // comparison that relies on notifications alone is given up. Other errors leave it in
            // force: the mirror must read the table again.
            lossy = lossy || fault.error == ENODEV ||
                    (kind == NEXTHOP &&
                     (fault.error == EOPNOTSUPP || fault.error == EINVAL || fault.error == EAFNOSUPPORT));
            refuse(request, fault.error);
            return;
        }
        Filter filter = filterOf(kind, asked);
        // Unlike a refusal from the fault queue, this one does not set lossy: the matching entries
        // leave this side's table too, so both sides still have to agree.
        if (filter.ifindex != 0 && !holdsLink(filter.ifindex)) {
            // What went through a link that is gone went with it.
            auto& table = tables[kind];
            table.erase(std::remove_if(table.begin(), table.end(),
                                       [&](const Held& held) { return matches(kind, filter, held.event); }),
                        table.end());
            linkGone.hit();
            refuse(request, ENODEV);
            return;
        }
        std::vector<std::string> messages = matching(kind, filter);
        bool interrupted = false;
        // Counts answers, not calls. One is used up by each dump that gets this far; a dump
        // refused above leaves the count as it was.
        int& left = interruptions[request.nlmsg_type];
        if (faultsOn && left > 0) {
            left--;
            interrupted = true;
        }
        if (faulty && fault.what == Fault::CHANGE) {
            // The first half goes out, the kernel changes, the rest comes from the new table.
            size_t half = messages.size() / 2;
            std::vector<std::string> before(messages.begin(), messages.begin() + static_cast<long>(half));
            bool faultsWere = faultsOn;
            faultsOn = false;
            // Told like any other change, so the mirror also finds a notification waiting for what
            // changed under its dump.
            if (change(fault.change, (fault.change.v0 & 64) != 0, true)) {
                changedUnder.hit();
                interrupted = true;
            }
            faultsOn = faultsWere;
            std::vector<std::string> after = matching(kind, filter);
            for (size_t i = half; i < after.size(); i++) {
                before.push_back(after[i]);
            }
            messages = before;
        }
        // Interrupted answers in a row for this type. Above 0 means the previous answer was
        // interrupted and this one is the repeat; a whole answer sets it back to 0.
        int& row = inARow[request.nlmsg_type];
        if (row > 0) {
            retried.hit();
        }
        if (row >= VELK::NetlinkClient::MAX_DUMP_ATTEMPTS) {
            gaveUp.hit();
        }
        row = interrupted ? row + 1 : 0;
        // One to three messages a datagram for a split, otherwise 64. A count of 4 gives 2, so
        // five messages go out as 2, 2 and 1.
        size_t perDatagram = faulty && fault.what == Fault::SPLIT ? static_cast<size_t>(fault.count % 3 + 1) : 64;
        if (perDatagram < messages.size()) {
            split.hit();
        }
        std::string datagram;
        // The foreign messages and both foreign ends stand before the real ones in the first
        // datagram. A mirror that checked the sequence number but not the port, or the other way
        // round, would stop at one of those ends with nothing read.
        if (faulty && fault.what == Fault::MIX) {
            // An answer to an earlier request and one to another socket, end included.
            for (const std::string& m : messages) {
                datagram += framed(m, seq - 1, PORT, 0);
                datagram += framed(m, seq, PORT + 1, 0);
            }
            datagram += done(seq - 1, PORT);
            datagram += done(seq, PORT + 1);
            mixed.hit();
        }
        size_t inDatagram = 0;
        for (const std::string& m : messages) {
            datagram += framed(m, seq, PORT, interrupted ? NLM_F_DUMP_INTR : 0);
            if (++inDatagram == perDatagram) {
                answers.push_back(Datagram{datagram, false});
                datagram.clear();
                inDatagram = 0;
            }
        }
        // The remainder that did not fill a datagram; with an empty table this can be the foreign
        // messages of a mixed answer alone.
        if (!datagram.empty()) {
            answers.push_back(Datagram{datagram, false});
        }
        // Comes before NLMSG_DONE is queued, so an empty table has nothing to cut. The first
        // datagram keeps count % size bytes, always fewer than it had and possibly none.
        if (faulty && fault.what == Fault::CUT_ANSWER && !answers.empty()) {
            Datagram& first = answers.front();
            first.bytes.resize(static_cast<size_t>(fault.count) % first.bytes.size());
            first.cut = true;
            cutAnswer.hit();
        }
        answers.push_back(Datagram{done(seq, PORT), false});
        if (kind == ROUTE && (filter.table != 0 || filter.ifindex != 0)) {
            filteredRoutes.hit();
        }
        if (kind == NEIGHBOUR && filter.ifindex != 0) {
            filteredNeighbours.hit();
            neighboursByLink = true;
        }
        answered.hit();
    }
    // Answers are there from send() on, so the timeout is not used. Finding none left means the
    // mirror missed the end of its answer, which is a failure and not a wait.
    ssize_t receive(int) override {
        velkfuzz::check(!answers.empty(), "the mirror reads past its answer");
        // Moved into a member because data() points into it; the pointer holds until the next
        // receive().
        last = std::move(answers.front());
        answers.pop_front();
        return static_cast<ssize_t>(last.bytes.size());
    }
    const char* data() const override { return last.bytes.data(); }
    bool truncated() const override { return last.cut; }
    uint32_t portId() const override { return PORT; }

private:
    // A field at 0 or AF_UNSPEC does not filter. proxy is the exception: a neighbour dump gives
    // either proxy entries or the others, never both.
    struct Filter {
        uint8_t family = AF_UNSPEC;
        uint32_t table = 0;
        uint32_t ifindex = 0;
        bool proxy = false;
    };

    // The filters of a dump request, as a kernel with strict checking applies them.
    static Filter filterOf(int kind, const std::string& asked) {
        Filter filter;
        size_t header = NLMSG_HDRLEN;
        if (kind == ROUTE && asked.size() >= header + sizeof(rtmsg)) {
            rtmsg info;
            memcpy(&info, asked.data() + header, sizeof(info));
            filter.family = info.rtm_family;
            filter.table = info.rtm_table;
            attributes(asked, header + NLMSG_ALIGN(sizeof(info)), [&](uint16_t type, uint32_t value) {
                if (type == RTA_TABLE) {
                    // Overrides the header's eight-bit field, which cannot hold a table such as
                    // 1000.
                    filter.table = value;
                } else if (type == RTA_OIF) {
                    filter.ifindex = value;
                }
            });
        } else if (kind == NEIGHBOUR && asked.size() >= header + sizeof(ndmsg)) {
            ndmsg info;
            memcpy(&info, asked.data() + header, sizeof(info));
            filter.family = info.ndm_family;
            filter.proxy = (info.ndm_flags & NTF_PROXY) != 0;
            attributes(asked, header + NLMSG_ALIGN(sizeof(info)), [&](uint16_t type, uint32_t value) {
                if (type == NDA_IFINDEX) {
                    filter.ifindex = value;
                }
            });
        }
        return filter;
    }

    // Calls each(type, value) for every attribute from `at` on, with the first four bytes of the
    // payload as the value. A shorter payload is copied into a zeroed value.
    template <typename Each> static void attributes(const std::string& bytes, size_t at, const Each& each) {
        while (at + 4 <= bytes.size()) {
            uint16_t length, type;
            memcpy(&length, bytes.data() + at, 2);
            memcpy(&type, bytes.data() + at + 2, 2);
            // Checked before the payload is read: a length under 4 would keep the walk from
            // advancing, and one past the end would read outside the request.
            if (length < 4 || at + length > bytes.size()) {
                velkfuzz::fail("a malformed dump request");
            }
            uint32_t value = 0;
            memcpy(&value, bytes.data() + at + 4, length >= 8 ? 4 : length - 4);
            each(type, value);
            // Attributes start on four-byte boundaries, so one of length 6 is followed by the next
            // 8 bytes on.
            at += NLMSG_ALIGN(length);
        }
    }

    static bool matches(int kind, const Filter& filter, const NetlinkEvent& e) {
        if (kind == ROUTE) {
            const auto& route = e.route();
            return (filter.family == AF_UNSPEC || route.family == filter.family) &&
                   (filter.table == 0 || route.table == filter.table) &&
                   (filter.ifindex == 0 || route.usesLink(filter.ifindex));
        }
        if (kind == NEIGHBOUR) {
            const auto& n = e.neighbour();
            return (filter.family == AF_UNSPEC || n.family == filter.family) && n.proxy() == filter.proxy &&
                   (filter.ifindex == 0 || n.ifindex == filter.ifindex);
        }
        return true;
    }

    std::vector<std::string> matching(int kind, const Filter& filter) const {
        std::vector<std::string> out;
        for (const Held& held : tables[kind]) {
            if (matches(kind, filter, held.event)) {
                out.push_back(held.bytes);
            }
        }
        return out;
    }

    bool holdsNexthop(uint32_t id) const {
        return std::any_of(tables[NEXTHOP].begin(), tables[NEXTHOP].end(),
                           [&](const Held& held) { return held.event.nexthop().id == id; });
    }

    // The links and next hops the entry names are there.
    bool refers(const NetlinkEvent& e) const {
        // A route with a next hop id is judged by that id alone, others by the link of each path.
        // An ifindex of 0 names no link and passes; links and rules refer to nothing and always
        // pass.
        switch (kindOf(e)) {
        case ADDRESS:
            return holdsLink(e.address().ifindex);
        case NEIGHBOUR:
            return holdsLink(e.neighbour().ifindex);
        case ROUTE: {
            const auto& route = e.route();
            if (route.nhid != 0) {
                return holdsNexthop(route.nhid);
            }
            for (const auto& hop : route.paths()) {
                if (hop.ifindex != 0 && !holdsLink(hop.ifindex)) {
                    return false;
                }
            }
            return true;
        }
        case NEXTHOP: {
            const auto& nexthop = e.nexthop();
            if (nexthop.oif != 0 && !holdsLink(nexthop.oif)) {
                return false;
            }
            return std::all_of(nexthop.group.begin(), nexthop.group.end(),
                               [&](const auto& member) { return holdsNexthop(member.id); });
        }
        default:
            return true;
        }
    }

    // The entry at `at` changed and may now share its key with another
    // one: the kernel holds one entry a key, the changed one.
    void keepOnly(int kind, size_t at) {
        // One change can make at most one clash, so the first duplicate ends the search. Erasing
        // an entry before `at` shifts the changed one down, so callers must not use `at` or a
        // reference into the table afterwards.
        std::vector<Held>& table = tables[kind];
        for (size_t i = 0; i < table.size(); i++) {
            if (i != at && sameEntry(table[i].event, table[at].event)) {
                table.erase(table.begin() + static_cast<long>(i));
                return;
            }
        }
    }

    bool holdsLink(uint32_t ifindex) const {
        for (const Held& held : tables[LINK]) {
            if (static_cast<uint32_t>(held.event.link().ifindex) == ifindex) {
                return true;
            }
        }
        return false;
    }

    // A link gone: its addresses go with a word, its routes, neighbours and
    // next hops without.
    void dropDependents(uint32_t ifindex, bool told) {
        auto drop = [&](int kind, auto gone) {
            auto& table = tables[kind];
            // No step forward after an erase, since the next entry has moved into position i.
            for (size_t i = 0; i < table.size();) {
                if (gone(table[i].event)) {
                    if (told && kind == ADDRESS) {
                        tell(asDeletion(table[i].bytes));
                    }
                    table.erase(table.begin() + static_cast<long>(i));
                } else {
                    i++;
                }
            }
        };
        drop(ADDRESS, [&](const NetlinkEvent& e) { return e.address().ifindex == ifindex; });
        drop(NEIGHBOUR, [&](const NetlinkEvent& e) { return e.neighbour().ifindex == ifindex; });
        // Routes that use a next hop id stay: they name the id and not the link.
        drop(ROUTE, [&](const NetlinkEvent& e) { return e.route().nhid == 0 && e.route().usesLink(ifindex); });
        drop(NEXTHOP, [&](const NetlinkEvent& e) { return e.nexthop().oif == ifindex; });
    }

    // A route added as the kernel adds it: IPv6 gateway routes to one
    // prefix merge (a new hop appended, the whole route told); with
    // NLM_F_REPLACE (v0 bit 64) the first route to the prefix is replaced;
    // an add of a route held is refused. The notification, "" when nothing changed.
    std::string changeRoute(const InputRecord& r, bool told) {
        // Four outcomes in this order: a silent change sets the entry directly, a replace takes
        // over a route to the prefix, a merge adds hops to a route held, and anything else is a
        // plain add. The first ignores the replace bit and does not merge.
        std::vector<Held>& table = tables[ROUTE];
        Route route = routeOf(r);
        // Told as given (one hop may come as RTA_MULTIPATH), held and dumped plainly.
        std::string note = routeMessage(route, RTM_NEWROUTE, (r.v0 & 64) != 0 ? NLM_F_REPLACE : 0);
        route.multipath = route.multipath && route.hops.size() > 1;
        std::string bytes = routeMessage(route, RTM_NEWROUTE);
        NetlinkEvent e = parse(bytes);
        int at = find(ROUTE, e);
        bool replace = (r.v0 & 64) != 0;
        if (!told) {
            // Silently the kernel sets what it holds (a flag, a hop dropped).
            if (at < 0) {
                table.push_back(Held(bytes, route));
            } else {
                table[static_cast<size_t>(at)] = Held(bytes, route);
            }
            return bytes;
        }
        if (replace) {
            int first = -1;
            for (size_t i = 0; i < table.size() && first < 0; i++) {
                // Compared by prefix() and not by the full key, so the replaced route may have had
                // another key. keepOnly() then removes a different entry that already had the new
                // one.
                if (table[i].event.route().prefix() == e.route().prefix()) {
                    first = static_cast<int>(i);
                }
            }
            if (first < 0) {
                table.push_back(Held(bytes, route));
            } else {
                table[static_cast<size_t>(first)] = Held(bytes, route);
                keepOnly(ROUTE, static_cast<size_t>(first));
            }
            replaced.hit();
            return note;
        }
        if (at >= 0 && e.route().mergesNexthops()) {
            Held& held = table[static_cast<size_t>(at)];
            bool grew = false;
            // Just the hops not yet held are added. Holding {link 2, gateway 0} and adding that
            // hop with {link 3, gateway 1} gives both, told as one route; adding the first alone
            // changes nothing and returns "". Protocol, flags and the other fields stay those of
            // the route held.
            for (const Hop& hop : route.hops) {
                if (std::find(held.route.hops.begin(), held.route.hops.end(), hop) == held.route.hops.end()) {
                    held.route.hops.push_back(hop);
                    grew = true;
                }
            }
            if (!grew) {
                return std::string();
            }
            held.route.multipath = held.route.hops.size() > 1;
            held = Held(routeMessage(held.route, RTM_NEWROUTE), held.route);
            // Copied before keepOnly(), because held is a reference into the table and an erase
            // there moves the entries.
            std::string merged = held.bytes;
            keepOnly(ROUTE, static_cast<size_t>(at));
            appended.hit();
            return merged;
        }
        if (at >= 0) {
            return std::string(); // EEXIST
        }
        table.push_back(Held(bytes, route));
        return note;
    }

    // Held messages carry no request's numbers, so sequence, port and flags are set in a copy for
    // each answer and the table's bytes stay untouched. The old flags are overwritten, not added
    // to.
    static std::string framed(const std::string& m, uint32_t seq, uint32_t pid, uint16_t flags) {
        std::string copy = m;
        nlmsghdr header;
        memcpy(&header, copy.data(), sizeof(header));
        header.nlmsg_seq = seq;
        header.nlmsg_pid = pid;
        header.nlmsg_flags = static_cast<uint16_t>(NLM_F_MULTI | flags);
        memcpy(&copy[0], &header, sizeof(header));
        return copy;
    }

    static std::string done(uint32_t seq, uint32_t pid) {
        NetlinkDatagram d;
        d.begin(NLMSG_DONE, NLM_F_MULTI, seq, pid).payload(int32_t(0)).end();
        return bytesOf(d);
    }

    // The one request that is no dump: a link by its index, answered with
    // that link and the acknowledgement, or refused with ENODEV.
    void oneLink(const nlmsghdr& request, const std::string& asked) {
        velkfuzz::check(request.nlmsg_type == RTM_GETLINK && asked.size() >= sizeof(request) + sizeof(ifinfomsg),
                        "the mirror asks dumps and single links only");
        ifinfomsg info;
        memcpy(&info, asked.data() + sizeof(request), sizeof(info));
        for (const Held& held : tables[LINK]) {
            if (held.event.link().ifindex == info.ifi_index) {
                answers.push_back(Datagram{framed(held.bytes, request.nlmsg_seq, PORT, 0), false});
                // An NLMSG_ERROR with code 0 is an acknowledgement, so the same builder ends a
                // successful answer. refusedWith is then 0, as if nothing was refused.
                refuse(request, 0);
                return;
            }
        }
        refuse(request, ENODEV);
    }

    // The payload of NLMSG_ERROR is the negated errno followed by the header of the request it
    // answers. The errno is also noted, so that Run::call() can tell a refusal that reached the
    // caller.
    void refuse(const nlmsghdr& request, int error) {
        NetlinkDatagram d;
        d.begin(NLMSG_ERROR, 0, request.nlmsg_seq, PORT).payload(int32_t(-error)).payload(request).end();
        answers.push_back(Datagram{bytesOf(d), false});
        refusedWith = error;
        // The errors by which a kernel without next hop objects answers. Run::call() counts the
        // case only when the mirror returned without an exception.
        if (request.nlmsg_type == RTM_GETNEXTHOP && (error == EOPNOTSUPP || error == EINVAL || error == EAFNOSUPPORT)) {
            unsupportedNexthops = true;
        }
    }

    std::deque<Datagram> answers;
    Datagram last;
};

using velktest::SteppedMirror;

// The tables as the callbacks told them, and the callback that is to throw.
struct Shadow {
    NetlinkMirror::LinkTable links;
    NetlinkMirror::AddressTable addresses;
    NetlinkMirror::RouteTable routes;
    NetlinkMirror::NeighbourTable neighbours;
    NetlinkMirror::NexthopTable nexthops;
    NetlinkMirror::RuleTable rules;
    int throwIn = 0; // the callback that throws, counting down (0: none)
    int throwError = EIO;
    bool starting = false;
    bool inResync = false;
    bool threw = false;

    template <typename Map, typename Key, typename Entry>
    void apply(Map& table, NetlinkMirror::Op op, const Key& key, const Entry& entry) {
        // The table is updated before the callback may throw. A change whose callback threw thus
        // counts as told, and the mirror must hold it too or expectTold() fails after the call.
        auto found = table.find(key);
        if (op == NetlinkMirror::ADD) {
            velkfuzz::check(found == table.end(), "an add of a key held");
            table.emplace(key, entry);
        } else if (op == NetlinkMirror::CHANGE) {
            velkfuzz::check(found != table.end(), "a change of a key never added");
            velkfuzz::check(found->second != entry, "a change that changes nothing");
            found->second = entry;
        } else {
            velkfuzz::check(found != table.end(), "a removal of a key never added");
            // A removal must bring the entry as last told. A mirror that changed an entry silently
            // and then removed it fails here.
            velkfuzz::check(found->second == entry, "a removal of an entry other than the one told");
            table.erase(found);
        }
        maybeThrow();
    }

    void maybeThrow() {
        // With throwIn at 1 the next callback throws; at 3 two pass first. It then stays at 0, so
        // there is one throw for each THROW record. The resync callback counts as well.
        if (throwIn > 0 && --throwIn == 0) {
            threw = true;
            (starting ? threwStarting : threwFollowing).hit();
            if (inResync) {
                threwResync.hit();
            }
            throw VELK::Exception(throwError, "a callback fails");
        }
    }

    // The handlers hold a pointer to this object, so it must neither move nor go away while the
    // mirror can call them.
    NetlinkMirror::Handlers handlers() {
        using Op = NetlinkMirror::Op;
        NetlinkMirror::Handlers on;
        on.link = [this](Op op, const VELK::NetlinkLinkEntry& e) { apply(links, op, e.ifindex, e); };
        on.address = [this](Op op, const VELK::NetlinkAddressEntry& e) { apply(addresses, op, e.key(), e); };
        on.route = [this](Op op, const VELK::NetlinkRouteEntry& e) { apply(routes, op, e.key(), e); };
        on.neighbour = [this](Op op, const VELK::NetlinkNeighbourEntry& e) { apply(neighbours, op, e.key(), e); };
        on.nexthop = [this](Op op, const VELK::NetlinkNexthopEntry& e) { apply(nexthops, op, e.id, e); };
        on.rule = [this](Op op, const VELK::NetlinkRuleEntry& e) { apply(rules, op, e.key(), e); };
        on.resync = [this] {
            inResync = true;
            maybeThrow();
        };
        return on;
    }
};

template <typename Map, typename Key> void ownKeys(const Map& table, const Key& key, const char* what) {
    for (const auto& item : table) {
        velkfuzz::check(item.first == key(item.second), what);
    }
}

void expectTold(const Shadow& shadow, const NetlinkMirror& mirror) {
    velkfuzz::check(shadow.links == mirror.links(), "links as told");
    velkfuzz::check(shadow.addresses == mirror.addresses(), "addresses as told");
    velkfuzz::check(shadow.routes == mirror.routes(), "routes as told");
    velkfuzz::check(shadow.neighbours == mirror.neighbours(), "neighbours as told");
    velkfuzz::check(shadow.nexthops == mirror.nexthops(), "next hops as told");
    velkfuzz::check(shadow.rules == mirror.rules(), "rules as told");
    ownKeys(
        mirror.links(), [](const auto& e) { return e.ifindex; }, "a link under a key not its own");
    ownKeys(
        mirror.addresses(), [](const auto& e) { return e.key(); }, "an address under a key not its own");
    ownKeys(
        mirror.routes(), [](const auto& e) { return e.key(); }, "a route under a key not its own");
    ownKeys(
        mirror.neighbours(), [](const auto& e) { return e.key(); }, "a neighbour under a key not its own");
    ownKeys(
        mirror.nexthops(), [](const auto& e) { return e.id; }, "a next hop under a key not its own");
    ownKeys(
        mirror.rules(), [](const auto& e) { return e.key(); }, "a rule under a key not its own");
}

// The table a whole dump of the stand-in gives, as the mirror keys it.
template <typename Map, typename Pick> Map dumped(const Kernel& kernel, int kind, const Pick& pick) {
    Map out;
    for (const Kernel::Held& held : kernel.tables[kind]) {
        // pick returns null for an entry the mirror does not keep, such as one its own filter
        // leaves out; those are skipped here so that both sides are compared alike.
        if (const auto* entry = pick(held.event)) {
            // A failure here is one of the kernel tables above, not of the mirror: they must hold
            // one entry a key before the comparison means anything.
            velkfuzz::check(out.emplace(entry->key(), *entry).second, "the stand-in holds a key twice");
        }
    }
    return out;
}

// The first table of the mirror that differs from the kernel's, null when none does.
const char* differs(const Kernel& kernel, const NetlinkMirror& mirror) {
    using M = NetlinkMirror;
    if (mirror.links() != dumped<M::LinkTable>(kernel, LINK, M::mirroredLink)) {
        return "links";
    }
    if (mirror.addresses() != dumped<M::AddressTable>(kernel, ADDRESS, M::mirroredAddress)) {
        return "addresses";
    }
    if (mirror.routes() != dumped<M::RouteTable>(kernel, ROUTE, M::mirroredRoute)) {
        return "routes";
    }
    if (mirror.neighbours() != dumped<M::NeighbourTable>(kernel, NEIGHBOUR, M::mirroredNeighbour)) {
        return "neighbours";
    }
    if (mirror.nexthops() != dumped<M::NexthopTable>(kernel, NEXTHOP, M::mirroredNexthop)) {
        return "next hops";
    }
    if (mirror.rules() != dumped<M::RuleTable>(kernel, RULE, M::mirroredRule)) {
        return "rules";
    }
    return nullptr;
}

void expectKernel(const Kernel& kernel, const NetlinkMirror& mirror, const char* when) {
    // The name of the table is printed first, since the failure text is the same for all six.
    if (const char* table = differs(kernel, mirror)) {
        fprintf(stderr, "the mirror's %s differ from the kernel's %s\n", table, when);
        velkfuzz::fail("the mirror ends at the kernel's tables");
    }
}

struct Run {
    // Declared before mirror, so it is destroyed after it: the mirror's handlers point here.
    Shadow shadow;
    Kernel* kernel = nullptr;
    Notifications* notifications = nullptr;
    std::unique_ptr<SteppedMirror> mirror;
    bool started = false;

    Run() {
        auto n = std::make_unique<Notifications>();
        auto k = std::make_unique<Kernel>();
        // The plain pointers are taken before the two channels are moved into the mirror, which
        // keeps them alive from then on.
        notifications = n.get();
        kernel = k.get();
        kernel->notifications = notifications;
        mirror = std::make_unique<SteppedMirror>(shadow.handlers(), std::move(n), std::move(k));
    }

    // One call of the mirror, as a caller that goes on after an exception.
    void call() {
        // These fields describe a single call, so they are cleared before it. The counters that
        // are not cleared, resyncCount() and dumps, are read here and compared afterwards.
        kernel->refusedWith = 0;
        kernel->unsupportedNexthops = false;
        kernel->neighboursByLink = false;
        shadow.threw = false;
        shadow.starting = !started;
        shadow.inResync = false;
        bool due = mirror->nextDueMs() == 0 && notifications->queue.empty();
        size_t resyncs = mirror->resyncCount();
        size_t dumps = kernel->dumps;
        // Taken and cleared before the call, so a resync during it is put down to the cut
        // notification once, and later ones to an overrun.
        bool cut = cutQueued;
        cutQueued = false;
        try {
            if (!started) {
                // Set before start() runs, so when start() throws the next call goes on with
                // receive() instead of starting again. That is the recovery being tested.
                started = true;
                mirror->start();
            } else {
                mirror->receive();
            }
            // Reached only when the mirror returned normally, so a callback that threw must have
            // had its exception caught inside.
            velkfuzz::check(!shadow.threw, "a callback's exception was swallowed");
            if (kernel->unsupportedNexthops) {
                noNexthops.hit();
            }
        } catch (const VELK::Exception& e) {
            // A callback's error must arrive with its own errno. Other exceptions are let pass,
            // for instance for a refused or cut answer; what matters is the state checked below.
            if (shadow.threw) {
                velkfuzz::check(e.getErrno() == shadow.throwError, "a callback's exception changed on its way");
            } else if (kernel->refusedWith != 0) {
                refusedToCaller.hit();
            }
        }
        if (due && kernel->neighboursByLink) {
            cameDue.hit();
        }
        if (mirror->resyncCount() > resyncs) {
            (cut ? cutNotification : resynced).hit();
        }
        // Any dump after a silent change is taken as the one that could find it, so the mark is
        // cleared by the first.
        if (kernel->dumps > dumps && silentPending) {
            silentFound.hit();
            silentPending = false;
        }
        // Also after an exception: however far the call got, the mirror's tables and what it told
        // must agree.
        expectTold(shadow, *mirror);
    }

    bool silentPending = false;
    bool cutQueued = false; // a cut notification waits
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    Run run;
    Kernel& kernel = *run.kernel;
    size_t at = 0;
    bool threwAny = false;
    // The subtraction cannot wrap, because `at` grows by a whole record only when one is left and
    // by a RAW payload limited to the rest. A last piece shorter than five bytes is ignored.
    for (size_t count = 0; count < MAX_RECORDS && size - at >= sizeof(InputRecord); count++) {
        InputRecord r;
        memcpy(&r, data + at, sizeof(r));
        at += sizeof(r);
        switch (r.op % OPS) {
        case NEW:
        case DEL:
            kernel.change(r, r.op % OPS == DEL, true);
            break;
        case SILENT_NEW:
        case SILENT_DEL:
            if (kernel.change(r, r.op % OPS == SILENT_DEL, false)) {
                // Before start() and before any word the mirror reads it all anyway.
                kernel.lossy = kernel.lossy || run.started || !kernel.history.empty();
                run.silentPending = true;
            }
            break;
        case STALE:
            if (!kernel.history.empty()) {
                // A copy, because tell() below appends to history and may move its strings.
                std::string old = kernel.history[r.index % kernel.history.size()];
                // An old state, not an old replace again.
                nlmsghdr header;
                memcpy(&header, old.data(), sizeof(header));
                header.nlmsg_flags = 0;
                memcpy(&old[0], &header, sizeof(header));
                NetlinkEvent e = parse(old);
                int kind = kindOf(e);
                if (kind == LINK && e.removed()) {
                    break; // what went with the link would not come back with it
                }
                // Looked up before anything is sent: the old state goes first, then the present
                // one, or a deletion if the entry is gone. The mirror must end at the second
                // whatever it made of the first.
                int now = kernel.find(kind, e);
                kernel.tell(old);
                if (now >= 0) {
                    kernel.tell(kernel.tables[kind][static_cast<size_t>(now)].bytes);
                } else if (!e.removed()) {
                    kernel.tell(asDeletion(old));
                }
                stale.hit();
            }
            break;
        case OVERRUN:
            run.notifications->queue.push_back(std::string());
            break;
        case CUT:
            // change() stands on the left of the || so that it runs even when a cut notification
            // is already waiting.
            run.cutQueued = kernel.change(r, (r.v0 & 128) != 0, true, true) || run.cutQueued;
            break;
        case DUMP: {
            static const int errors[] = {EBUSY, ENOBUFS, EOPNOTSUPP, EINVAL, EAFNOSUPPORT, EAGAIN, ENODEV, EPERM};
            uint16_t type = DUMP_TYPES[r.kind % KINDS];
            Fault fault{static_cast<Fault::What>(r.v0 % 6), errors[r.v1 % 8], r.v1, r};
            // The low bits of v0 chose the fault, so the change gets the bits above them, at most
            // 31, and its removal bit from v1. With v0 47 and v1 64 the fault is CHANGE (47 % 6 is
            // 5) and the change's v0 is 5 + 64 = 69, a removal.
            fault.change.v0 = static_cast<uint8_t>(r.v0 >> 3 | (r.v1 & 64));
            if (fault.what == Fault::INTERRUPT) {
                // Adds 1 to 10 interrupted answers on top of those still to come, so several
                // records can outlast the mirror's attempts.
                kernel.interruptions[type] += r.v1 % 10 + 1;
            } else {
                kernel.faults[type].push_back(fault);
            }
            break;
        }
        case CLOCK: {
            static const int steps[] = {NetlinkMirror::RETRY_MS, 1500, 2000, 3500, 5000, 12000, 30000, 3600000};
            // Steps add up and the clock never goes back, so a long input can pass several delays.
            run.mirror->stepped += std::chrono::milliseconds(steps[r.v0 % 8]);
            break;
        }
        case THROW: {
            static const int errors[] = {EIO, ENODEV, EAGAIN, EINVAL, EOPNOTSUPP};
            // From 1 to 16 callbacks ahead. A new record replaces a throw still waiting.
            run.shadow.throwIn = r.v0 % 16 + 1;
            run.shadow.throwError = errors[r.v1 % 5];
            break;
        }
        case RECEIVE:
            run.call();
            threwAny = threwAny || run.shadow.threw;
            break;
        default: {
            // Limited to what is left of the input: v0 20 with 7 bytes left takes 7. A length of 0
            // queues nothing, since an empty string would be an overrun.
            size_t length = r.v0 < size - at ? r.v0 : size - at;
            if (length > 0) {
                // Exactly the record's bytes, so that a read past them is seen.
                run.notifications->queue.push_back(std::string(reinterpret_cast<const char*>(data + at), length));
                kernel.lossy = true;
                raw.hit();
            }
            // The payload is skipped, so its bytes are not read again as records.
            at += length;
            break;
        }
        }
    }
    // The caller goes on without faults: what is queued, a final resync,
    // then what that left pending.
    run.shadow.throwIn = 0;
    // Together with the cleared throwIn this leaves faults still queued without effect. If no
    // RECEIVE record came, the call below is the one that runs start().
    kernel.faultsOn = false;
    run.call();
    // Work put off may need more than one call, but it must settle within a few; a mirror that
    // keeps putting it off fails the check after the loop.
    for (int turn = 0; turn < 4 && run.mirror->pending(); turn++) {
        run.call();
    }
    velkfuzz::check(!run.mirror->pending(), "nothing pending once the faults are over");
    // Told of every change, the mirror needs no resync to be right.
    if (!kernel.lossy) {
        // Compared before the resync below, which would hide a notification the mirror applied
        // wrongly.
        expectKernel(kernel, *run.mirror, "after what it was told");
        (threwAny ? toldAfterThrow : told).hit();
    }
    // An overrun makes the mirror read every table, so from here on silent and raw changes are no
    // excuse either.
    run.notifications->queue.push_back(std::string());
    run.call();
    for (int turn = 0; turn < 4 && run.mirror->pending(); turn++) {
        run.call();
    }
    velkfuzz::check(!run.mirror->pending(), "nothing pending once the faults are over");
    expectKernel(kernel, *run.mirror, "after a final resync");
    if (threwAny) {
        caughtUp.hit();
    }
    return 0;
}
