// SPDX-License-Identifier: MIT
// demo-net-mirror: a live mirror of the kernel's links, addresses, routes
// and neighbours, as JSON lines with the field names `ip -j` uses.

#include <velk++/detail/Json.h>
#include <velk++/detail/OutputCheck.h>
#include <velk++/detail/ParseNumber.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/netlink/NetlinkMirror.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <vector>

using VELK::NetlinkMirror;
using VELK::detail::jsonString;

namespace {

const char USAGE[] = "usage: demo-net-mirror [--rcvbuf BYTES] [--once]\n"
                     "  Prints the kernel's links, addresses, routes and neighbours as JSON lines:\n"
                     "  one per change, the whole table on SIGUSR1 and on SIGTERM (then exits).\n"
                     "  --rcvbuf BYTES  receive buffer of the notification socket\n"
                     "  --once          print the table once and exit\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

struct Name {
    unsigned value;
    const char* name;
};

// The name of value in names, or its number as text.
std::string named(const Name* names, size_t count, unsigned value) {
    for (size_t i = 0; i < count; i++) {
        if (names[i].value == value) {
            return names[i].name;
        }
    }
    return std::to_string(value);
}

#define VELK_NAMED(table, value) named(table, sizeof(table) / sizeof(table[0]), value)

const Name ROUTE_TYPES[] = {{RTN_UNSPEC, "none"},
                            {RTN_UNICAST, "unicast"},
                            {RTN_LOCAL, "local"},
                            {RTN_BROADCAST, "broadcast"},
                            {RTN_ANYCAST, "anycast"},
                            {RTN_MULTICAST, "multicast"},
                            {RTN_BLACKHOLE, "blackhole"},
                            {RTN_UNREACHABLE, "unreachable"},
                            {RTN_PROHIBIT, "prohibit"},
                            {RTN_THROW, "throw"},
                            {RTN_NAT, "nat"},
                            {RTN_XRESOLVE, "xresolve"}};
const Name TABLES[] = {
    {RT_TABLE_UNSPEC, "unspec"}, {RT_TABLE_DEFAULT, "default"}, {RT_TABLE_MAIN, "main"}, {RT_TABLE_LOCAL, "local"}};
const Name PROTOCOLS[] = {{0, "unspec"},     {1, "redirect"}, {2, "kernel"},   {3, "boot"},    {4, "static"},
                          {8, "gated"},      {9, "ra"},       {10, "mrt"},     {11, "zebra"},  {12, "bird"},
                          {13, "dnrouted"},  {14, "xorp"},    {15, "ntk"},     {16, "dhcp"},   {18, "keepalived"},
                          {42, "babel"},     {99, "openr"},   {186, "bgp"},    {187, "isis"},  {188, "ospf"},
                          {189, "rip"},      {192, "eigrp"}};
const Name SCOPES[] = {{RT_SCOPE_UNIVERSE, "global"},
                       {RT_SCOPE_SITE, "site"},
                       {RT_SCOPE_LINK, "link"},
                       {RT_SCOPE_HOST, "host"},
                       {RT_SCOPE_NOWHERE, "nowhere"}};
const Name OPERSTATES[] = {{0, "UNKNOWN"}, {1, "NOTPRESENT"}, {2, "DOWN"}, {3, "LOWERLAYERDOWN"},
                           {4, "TESTING"}, {5, "DORMANT"},    {6, "UP"}};
const Name LINK_TYPES[] = {
    {ARPHRD_ETHER, "ether"}, {ARPHRD_LOOPBACK, "loopback"}, {ARPHRD_NONE, "none"}, {ARPHRD_VOID, "void"},
    {ARPHRD_IPGRE, "gre"},   {ARPHRD_TUNNEL, "ipip"},       {ARPHRD_SIT, "sit"},   {ARPHRD_INFINIBAND, "infiniband"}};
const Name LINK_FLAGS[] = {
    {IFF_LOOPBACK, "LOOPBACK"},   {IFF_BROADCAST, "BROADCAST"},   {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_MULTICAST, "MULTICAST"}, {IFF_NOARP, "NOARP"},           {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_PROMISC, "PROMISC"},     {IFF_MASTER, "MASTER"},         {IFF_SLAVE, "SLAVE"},
    {IFF_DEBUG, "DEBUG"},         {IFF_DYNAMIC, "DYNAMIC"},       {IFF_AUTOMEDIA, "AUTOMEDIA"},
    {IFF_PORTSEL, "PORTSEL"},     {IFF_NOTRAILERS, "NOTRAILERS"}, {IFF_UP, "UP"},
    {IFF_LOWER_UP, "LOWER_UP"},   {IFF_DORMANT, "DORMANT"},       {IFF_ECHO, "ECHO"}};
// Next-hop flags (RTNH_F_*), as routes and next-hop objects show them.
const Name NEXTHOP_FLAGS[] = {{RTNH_F_DEAD, "dead"},         {RTNH_F_PERVASIVE, "pervasive"}, {RTNH_F_ONLINK, "onlink"},
                              {RTNH_F_OFFLOAD, "offload"},   {RTNH_F_LINKDOWN, "linkdown"},   {RTNH_F_UNRESOLVED, "unresolved"},
                              {RTNH_F_TRAP, "trap"}};
// Address flags (IFA_F_*) as keys; IFA_F_PERMANENT shows as "dynamic" when absent.
const Name ADDRESS_FLAGS[] = {{IFA_F_NODAD, "nodad"},           {IFA_F_OPTIMISTIC, "optimistic"},
                              {IFA_F_DADFAILED, "dadfailed"},   {IFA_F_HOMEADDRESS, "home"},
                              {IFA_F_DEPRECATED, "deprecated"}, {IFA_F_TENTATIVE, "tentative"},
                              {IFA_F_MANAGETEMPADDR, "mngtmpaddr"}, {IFA_F_NOPREFIXROUTE, "noprefixroute"},
                              {IFA_F_MCAUTOJOIN, "autojoin"},   {IFA_F_STABLE_PRIVACY, "stable-privacy"}};
// Route metrics (RTAX_*), as a route's "metrics" object names them.
const Name METRICS[] = {{RTAX_LOCK, "lock"},         {RTAX_MTU, "mtu"},         {RTAX_WINDOW, "window"},
                        {RTAX_RTT, "rtt"},           {RTAX_RTTVAR, "rttvar"},   {RTAX_SSTHRESH, "ssthresh"},
                        {RTAX_CWND, "cwnd"},         {RTAX_ADVMSS, "advmss"},   {RTAX_REORDERING, "reordering"},
                        {RTAX_HOPLIMIT, "hoplimit"}, {RTAX_INITCWND, "initcwnd"}, {RTAX_FEATURES, "features"},
                        {RTAX_RTO_MIN, "rto_min"},   {RTAX_INITRWND, "initrwnd"}, {RTAX_QUICKACK, "quickack"},
                        {RTAX_FASTOPEN_NO_COOKIE, "fastopen_no_cookie"}};
const Name ROUTE_PREFS[] = {{0, "medium"}, {1, "high"}, {3, "low"}};
const Name NEIGH_STATES[] = {{NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
                             {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
                             {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"}};

// Writes JSON fields of one object.
class Fields {
public:
    explicit Fields(std::string& to) : out(to) { out += '{'; }
    Fields& text(const char* name, const std::string& value) { return raw(name, jsonString(value)); }
    Fields& number(const char* name, unsigned long long value) { return raw(name, std::to_string(value)); }
    Fields& raw(const char* name, const std::string& value) {
        if (!first) {
            out += ',';
        }
        first = false;
        out += '"';
        out += name;
        out += "\":";
        out += value;
        return *this;
    }
    void end() { out += '}'; }

private:
    std::string& out;
    bool first = true;
};

std::string flagList(const Name* names, size_t count, unsigned flags, const char* leading) {
    std::string out = "[";
    if (leading != nullptr) {
        out += jsonString(leading);
    }
    for (size_t i = 0; i < count; i++) {
        if ((flags & names[i].value) != 0) {
            if (out.size() > 1) {
                out += ',';
            }
            out += jsonString(names[i].name);
        }
    }
    return out + "]";
}

std::string family(uint8_t value) {
    return value == AF_INET ? "inet" : value == AF_INET6 ? "inet6" : std::to_string(value);
}

std::string names(const std::vector<std::string>& list) {
    std::string out = "[";
    for (const auto& item : list) {
        if (out.size() > 1) {
            out += ',';
        }
        out += jsonString(item);
    }
    return out + "]";
}

void linkFields(Fields& f, const VELK::NetlinkLinkEntry& link, const NetlinkMirror& mirror) {
    bool noCarrier = (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) == 0;
    std::string flags = flagList(LINK_FLAGS, sizeof(LINK_FLAGS) / sizeof(LINK_FLAGS[0]), link.flags,
                                 noCarrier ? "NO-CARRIER" : nullptr);
    // The link it sits on is down (ip's M-DOWN).
    bool linked = link.link != 0 && link.link != static_cast<uint32_t>(link.ifindex) && link.linkNetnsid < 0;
    auto lower = linked ? mirror.links().find(static_cast<int32_t>(link.link)) : mirror.links().end();
    if (lower != mirror.links().end() && !lower->second.up()) {
        flags.insert(flags.size() - 1, flags.size() > 2 ? ",\"M-DOWN\"" : "\"M-DOWN\"");
    }
    f.number("ifindex", static_cast<unsigned>(link.ifindex)).text("ifname", link.ifname);
    f.raw("flags", flags);
    f.number("mtu", link.mtu);
    if (!link.qdisc.empty()) {
        f.text("qdisc", link.qdisc);
    }
    if (link.master != 0) {
        f.text("master", mirror.linkName(link.master));
    }
    f.text("operstate", VELK_NAMED(OPERSTATES, link.operstate))
        .number("txqlen", link.txqlen)
        .text("link_type", VELK_NAMED(LINK_TYPES, link.linkType));
    if (!link.address.empty()) {
        f.text("address", link.address.text());
    }
    if (!link.broadcast.empty()) {
        f.text("broadcast", link.broadcast.text());
    }
    if (link.linkNetnsid >= 0) {
        f.number("link_index", link.link).number("link_netnsid", static_cast<unsigned>(link.linkNetnsid));
    } else if (linked) {
        f.text("link", mirror.linkName(link.link));
    }
    if (!link.altnames.empty()) {
        f.raw("altnames", names(link.altnames));
    }
    if (!link.kind.empty() || !link.slaveKind.empty()) {
        std::string info;
        Fields i(info);
        if (!link.kind.empty()) {
            i.text("info_kind", link.kind);
        }
        if (!link.slaveKind.empty()) {
            i.text("info_slave_kind", link.slaveKind);
        }
        i.end();
        f.raw("linkinfo", info);
    }
}

void addressFields(Fields& f, const VELK::NetlinkAddressEntry& a, const NetlinkMirror& mirror) {
    f.number("ifindex", a.ifindex).text("ifname", mirror.linkName(a.ifindex)).text("family", family(a.family));
    f.text("local", a.local.text());
    if (!a.peer.empty()) {
        f.text("address", a.peer.text());
    }
    f.number("prefixlen", a.prefixlen);
    if (!a.broadcast.empty()) {
        f.text("broadcast", a.broadcast.text());
    }
    f.text("scope", VELK_NAMED(SCOPES, a.scope));
    if ((a.flags & IFA_F_SECONDARY) != 0) {
        // One bit, two meanings.
        f.raw(a.family == AF_INET6 ? "temporary" : "secondary", "true");
    }
    for (const Name& flag : ADDRESS_FLAGS) {
        if ((a.flags & flag.value) != 0) {
            f.raw(flag.name, "true");
        }
    }
    if ((a.flags & IFA_F_PERMANENT) == 0) {
        f.raw("dynamic", "true");
    }
    if (!a.label.empty()) {
        f.text("label", a.label);
    }
    auto now = VELK::NetlinkLifetime::Clock::now();
    f.number("valid_life_time", a.valid.left(now)).number("preferred_life_time", a.preferred.left(now));
}

std::string prefixText(const VELK::NetAddress& address, unsigned length, uint8_t fam) {
    const unsigned full = fam == AF_INET ? 32 : 128;
    std::string text = address.empty() ? (fam == AF_INET ? "0.0.0.0" : "::") : address.text();
    if (length != full) {
        text += "/" + std::to_string(length);
    }
    return text;
}

std::string viaObject(const VELK::NetAddress& via) {
    std::string out;
    Fields v(out);
    v.text("family", family(static_cast<uint8_t>(via.family()))).text("host", via.text());
    v.end();
    return out;
}

std::string nexthopFlags(unsigned flags) {
    return flagList(NEXTHOP_FLAGS, sizeof(NEXTHOP_FLAGS) / sizeof(NEXTHOP_FLAGS[0]), flags, nullptr);
}

void routeFields(Fields& f, const VELK::NetlinkRouteEntry& r, const NetlinkMirror& mirror) {
    std::string dst = "default";
    if (r.dstLen != 0 || !r.dst.empty()) {
        dst = prefixText(r.dst, r.dstLen, r.family);
    }
    f.text("type", VELK_NAMED(ROUTE_TYPES, r.type)).text("family", family(r.family)).text("dst", dst);
    if (r.srcLen != 0 || !r.src.empty()) {
        f.text("from", prefixText(r.src, r.srcLen, r.family));
    }
    if (r.tos != 0) {
        char tos[8];
        snprintf(tos, sizeof(tos), "0x%02x", r.tos);
        f.text("tos", tos);
    }
    if (r.nhid != 0) {
        f.number("nhid", r.nhid);
    }
    if (!r.gateway.empty()) {
        f.text("gateway", r.gateway.text());
    }
    if (!r.via.empty()) {
        f.raw("via", viaObject(r.via));
    }
    if (r.oif != 0) {
        f.text("dev", mirror.linkName(r.oif));
    }
    f.text("table", VELK_NAMED(TABLES, r.table)).text("protocol", VELK_NAMED(PROTOCOLS, r.protocol));
    f.text("scope", VELK_NAMED(SCOPES, r.scope));
    if (!r.prefsrc.empty()) {
        f.text("prefsrc", r.prefsrc.text());
    }
    if (r.family == AF_INET6 || r.priority != 0) {
        f.number("metric", r.priority);
    }
    f.raw("flags", nexthopFlags(r.flags & VELK::NetlinkRouteEntry::NEXTHOP_FLAGS));
    if (r.expiring) {
        f.number("expires", r.expires.left());
    }
    if (r.hasPref) {
        f.text("pref", VELK_NAMED(ROUTE_PREFS, r.pref));
    }
    if (!r.metrics.empty() || !r.congctl.empty()) {
        std::string metrics = "[";
        Fields m(metrics);
        for (const auto& metric : r.metrics) {
            std::string name = VELK_NAMED(METRICS, metric.first);
            m.number(name.c_str(), metric.second);
        }
        if (!r.congctl.empty()) {
            m.text("congctl", r.congctl);
        }
        m.end();
        f.raw("metrics", metrics + "]");
    }
    if (!r.nexthops.empty()) {
        std::string hops = "[";
        for (const auto& hop : r.nexthops) {
            if (hops.size() > 1) {
                hops += ',';
            }
            Fields h(hops);
            if (!hop.gateway.empty()) {
                h.text("gateway", hop.gateway.text());
            }
            if (!hop.via.empty()) {
                h.raw("via", viaObject(hop.via));
            }
            h.text("dev", mirror.linkName(hop.ifindex)).number("weight", hop.hops + 1u);
            h.raw("flags", nexthopFlags(hop.flags));
            h.end();
        }
        f.raw("nexthops", hops + "]");
    }
}

void neighbourFields(Fields& f, const VELK::NetlinkNeighbourEntry& n, const NetlinkMirror& mirror) {
    f.text("dst", n.dst.text()).text("dev", mirror.linkName(n.ifindex));
    if (n.proxy()) {
        f.raw("proxy", "null");
        return;
    }
    if (!n.lladdr.empty()) {
        f.text("lladdr", n.lladdr.text());
    }
    if (n.router()) {
        f.raw("router", "null");
    }
    f.raw("state", n.state == 0
                       ? std::string("[\"NONE\"]")
                       : flagList(NEIGH_STATES, sizeof(NEIGH_STATES) / sizeof(NEIGH_STATES[0]), n.state, nullptr));
}

void nexthopFields(Fields& f, const VELK::NetlinkNexthopEntry& n, const NetlinkMirror& mirror) {
    f.number("id", n.id);
    if (!n.group.empty()) {
        std::string group = "[";
        for (const auto& member : n.group) {
            if (group.size() > 1) {
                group += ',';
            }
            Fields g(group);
            g.number("id", member.id);
            if (member.weight != 0) {
                g.number("weight", member.weight + 1u);
            }
            g.end();
        }
        f.raw("group", group + "]");
    }
    if (!n.gateway.empty()) {
        f.text("gateway", n.gateway.text());
    }
    if (n.oif != 0) {
        f.text("dev", mirror.linkName(n.oif));
    }
    if (n.blackhole) {
        f.raw("blackhole", "null");
    }
    if (n.fdb) {
        f.raw("fdb", "null");
    }
    if (n.oif != 0 || !n.gateway.empty()) {
        f.text("scope", VELK_NAMED(SCOPES, n.scope));
    }
    f.text("protocol", VELK_NAMED(PROTOCOLS, n.protocol));
    f.raw("flags", nexthopFlags(n.flags));
}

const char* opName(NetlinkMirror::Op op) {
    return op == NetlinkMirror::ADD ? "add" : op == NetlinkMirror::CHANGE ? "change" : "remove";
}

// One object per entry of a table, joined by commas.
template <typename Map, typename Write>
void tableArray(std::string& out, const char* name, const Map& table, Write write) {
    out += '"';
    out += name;
    out += "\":[";
    bool first = true;
    for (const auto& item : table) {
        if (!first) {
            out += ',';
        }
        first = false;
        Fields f(out);
        write(f, item.second);
        f.end();
    }
    out += ']';
}

// The whole table as one JSON line (no line break).
std::string table(const NetlinkMirror& mirror) {
    std::string out = "{";
    tableArray(out, "links", mirror.links(),
               [&](Fields& f, const VELK::NetlinkLinkEntry& l) { linkFields(f, l, mirror); });
    out += ',';
    tableArray(out, "addresses", mirror.addresses(),
               [&](Fields& f, const VELK::NetlinkAddressEntry& a) { addressFields(f, a, mirror); });
    out += ',';
    tableArray(out, "routes", mirror.routes(),
               [&](Fields& f, const VELK::NetlinkRouteEntry& r) { routeFields(f, r, mirror); });
    out += ',';
    tableArray(out, "neighbours", mirror.neighbours(),
               [&](Fields& f, const VELK::NetlinkNeighbourEntry& n) { neighbourFields(f, n, mirror); });
    out += ',';
    tableArray(out, "nexthops", mirror.nexthops(),
               [&](Fields& f, const VELK::NetlinkNexthopEntry& n) { nexthopFields(f, n, mirror); });
    out += "}";
    return out;
}

} // namespace

int main(int argc, char* argv[]) {
    VELK::detail::OutputCheck::install();
    // Every event reaches a pipe reader as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int rcvbuf = 0;
    bool once = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (strcmp(argv[i], "--rcvbuf") == 0 && i + 1 < argc) {
            if (!VELK::detail::parseNumber(argv[++i], rcvbuf, 1, 1 << 30)) {
                fprintf(stderr, "demo-net-mirror: --rcvbuf needs a number of bytes from 1 to %d, not \"%s\"\n", 1 << 30,
                        argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "demo-net-mirror: unknown argument \"%s\"\n%s", argv[i], USAGE);
            return 2;
        }
    }
    std::string line;
    NetlinkMirror* self = nullptr;
    // Followed on the loop, lines wait in output for a reader, never the loop.
    VELK::LineOutput* output = nullptr;
    std::function<void()> pressed;
    auto print = [&](const std::string& text) {
        output->write(text);
        output->flush(); // each change reaches a reader as it happens
        if (output->busy()) {
            pressed();
        }
    };
    auto emit = [&](const char* op, const char* kind, auto write) {
        line.clear();
        Fields f(line);
        f.text("op", op).text("kind", kind);
        write(f);
        f.end();
        print(line);
    };
    NetlinkMirror::Handlers handlers;
    if (!once) {
        handlers.link = [&](NetlinkMirror::Op op, const VELK::NetlinkLinkEntry& e) {
            emit(opName(op), "link", [&](Fields& f) { linkFields(f, e, *self); });
        };
        handlers.address = [&](NetlinkMirror::Op op, const VELK::NetlinkAddressEntry& e) {
            emit(opName(op), "address", [&](Fields& f) { addressFields(f, e, *self); });
        };
        handlers.route = [&](NetlinkMirror::Op op, const VELK::NetlinkRouteEntry& e) {
            emit(opName(op), "route", [&](Fields& f) { routeFields(f, e, *self); });
        };
        handlers.neighbour = [&](NetlinkMirror::Op op, const VELK::NetlinkNeighbourEntry& e) {
            emit(opName(op), "neighbour", [&](Fields& f) { neighbourFields(f, e, *self); });
        };
        handlers.nexthop = [&](NetlinkMirror::Op op, const VELK::NetlinkNexthopEntry& e) {
            emit(opName(op), "nexthop", [&](Fields& f) { nexthopFields(f, e, *self); });
        };
        handlers.resync = [&] { print("{\"op\":\"resync\"}"); };
    }
    try {
        // Made before the mirror, so that the mirror leaves it before it goes.
        VELK::EventLoop loop;
        NetlinkMirror mirror(handlers, rcvbuf);
        self = &mirror;
        if (once) {
            mirror.start();
            // A table that kept changing under its dump is read again.
            while (mirror.pending()) {
                poll(nullptr, 0, NetlinkMirror::RETRY_MS);
                mirror.onReadable();
            }
            std::string all = table(mirror) + "\n";
            fwrite(all.data(), 1, all.size(), stdout);
            return 0;
        }
        VELK::LineOutput out(loop);
        output = &out;
        out.setDroppedLine([](uint64_t count) { return "{\"op\":\"dropped\",\"lines\":" + std::to_string(count) + "}"; });
        out.onFailure([&](int) { loop.stop(); });
        // While a reader does not keep up, notifications wait in the socket; an
        // overrun there is mended by the mirror's own resync.
        VELK::EventLoop::TimerId pausing = 0;
        pressed = [&] {
            if (pausing == 0 && mirror.attached()) {
                // Not from inside the mirror's own callback: at the next turn.
                pausing = loop.after(std::chrono::nanoseconds(0), [&](uint64_t) {
                    pausing = 0;
                    if (out.busy()) {
                        mirror.detach();
                    }
                });
            }
        };
        out.onDrained([&] {
            if (!mirror.attached()) {
                mirror.attach(loop);
            }
        });
        // The signals are blocked from here on, so one sent during the first
        // dump waits for the loop instead of ending the program.
        loop.addSignal(SIGUSR1, [&](const signalfd_siginfo&) {
            print(table(mirror));
        });
        auto end = [&](const signalfd_siginfo&) {
            print(table(mirror));
            loop.stop();
        };
        loop.addSignal(SIGTERM, end);
        loop.addSignal(SIGINT, end);
        mirror.attach(loop);
        mirror.start();
        loop.run();
        mirror.detach();
        bool written = out.finish(FINISH_MS);
        output = nullptr;
        return written ? 0 : 1;
    } catch (const std::exception& e) {
        fflush(stdout);
        fprintf(stderr, "demo-net-mirror: %s\n", e.what());
        return 1;
    }
}
