// SPDX-License-Identifier: MIT
// demo-net-mirror: a live mirror of the kernel's links, addresses, routes
// and neighbours, as JSON lines with the field names `ip -j` uses.

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/netlink/NetlinkMirror.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/if_arp.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string>

using VELK::NetlinkMirror;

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
const Name PROTOCOLS[] = {{0, "unspec"}, {1, "redirect"}, {2, "kernel"}, {3, "boot"},  {4, "static"}, {8, "gated"},
                          {9, "ra"},     {10, "mrt"},     {11, "zebra"}, {12, "bird"}, {16, "dhcp"},  {42, "babel"},
                          {186, "bgp"},  {187, "isis"},   {188, "ospf"}, {189, "rip"}};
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
const Name NEIGH_STATES[] = {{NUD_INCOMPLETE, "INCOMPLETE"}, {NUD_REACHABLE, "REACHABLE"}, {NUD_STALE, "STALE"},
                             {NUD_DELAY, "DELAY"},           {NUD_PROBE, "PROBE"},         {NUD_FAILED, "FAILED"},
                             {NUD_NOARP, "NOARP"},           {NUD_PERMANENT, "PERMANENT"}};

using Fields = VELK::tool::JsonWriter;

// The names of the bits set in flags as member name, after leading if any.
void flagList(Fields& f, const char* name, const Name* names, size_t count, unsigned flags, const char* leading) {
    f.beginArray(name);
    if (leading != nullptr) {
        f.text(nullptr, leading);
    }
    for (size_t i = 0; i < count; i++) {
        if ((flags & names[i].value) != 0) {
            f.text(nullptr, names[i].name);
        }
    }
    f.end();
}

std::string family(uint8_t value) {
    return value == AF_INET ? "inet" : value == AF_INET6 ? "inet6" : std::to_string(value);
}

void linkFields(Fields& f, const VELK::NetlinkLinkEntry& link) {
    bool noCarrier = (link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) == 0;
    f.number("ifindex", static_cast<unsigned>(link.ifindex)).text("ifname", link.ifname);
    flagList(f, "flags", LINK_FLAGS, sizeof(LINK_FLAGS) / sizeof(LINK_FLAGS[0]), link.flags,
             noCarrier ? "NO-CARRIER" : nullptr);
    f.number("mtu", link.mtu);
    if (!link.qdisc.empty()) {
        f.text("qdisc", link.qdisc);
    }
    f.text("operstate", VELK_NAMED(OPERSTATES, link.operstate))
        .text("link_type", VELK_NAMED(LINK_TYPES, link.linkType));
    if (!link.address.empty()) {
        f.text("address", link.address.text());
    }
    if (!link.broadcast.empty()) {
        f.text("broadcast", link.broadcast.text());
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
    if (!a.label.empty()) {
        f.text("label", a.label);
    }
}

void routeFields(Fields& f, const VELK::NetlinkRouteEntry& r, const NetlinkMirror& mirror) {
    const unsigned full = r.family == AF_INET ? 32 : 128;
    std::string dst = "default";
    if (r.dstLen != 0 || !r.dst.empty()) {
        dst = r.dst.empty() ? (r.family == AF_INET ? "0.0.0.0" : "::") : r.dst.text();
        if (r.dstLen != full) {
            dst += "/" + std::to_string(r.dstLen);
        }
    }
    f.text("type", VELK_NAMED(ROUTE_TYPES, r.type)).text("family", family(r.family)).text("dst", dst);
    if (!r.gateway.empty()) {
        f.text("gateway", r.gateway.text());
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
    if (!r.nexthops.empty()) {
        f.beginArray("nexthops");
        for (const auto& hop : r.nexthops) {
            f.beginObject();
            if (!hop.gateway.empty()) {
                f.text("gateway", hop.gateway.text());
            }
            f.text("dev", mirror.linkName(hop.ifindex)).number("weight", hop.hops + 1u);
            f.end();
        }
        f.end();
    }
}

void neighbourFields(Fields& f, const VELK::NetlinkNeighbourEntry& n, const NetlinkMirror& mirror) {
    f.text("dst", n.dst.text()).text("dev", mirror.linkName(n.ifindex));
    if (!n.lladdr.empty()) {
        f.text("lladdr", n.lladdr.text());
    }
    flagList(f, "state", NEIGH_STATES, sizeof(NEIGH_STATES) / sizeof(NEIGH_STATES[0]), n.state,
             n.state == 0 ? "NONE" : nullptr);
}

const char* opName(NetlinkMirror::Op op) {
    return op == NetlinkMirror::ADD ? "add" : op == NetlinkMirror::CHANGE ? "change" : "remove";
}

// One object per entry of a table.
template <typename Map, typename Write> void tableArray(Fields& f, const char* name, const Map& table, Write write) {
    f.beginArray(name);
    for (const auto& item : table) {
        f.beginObject();
        write(f, item.second);
        f.end();
    }
    f.end();
}

// The whole table as one JSON line, handed to sink in pieces; the tail is
// left in line.
void table(const NetlinkMirror& mirror, std::string& line, const Fields::Sink& sink) {
    Fields f(line, sink);
    f.beginObject();
    tableArray(f, "links", mirror.links(), linkFields);
    tableArray(f, "addresses", mirror.addresses(),
               [&](Fields& f, const VELK::NetlinkAddressEntry& a) { addressFields(f, a, mirror); });
    tableArray(f, "routes", mirror.routes(),
               [&](Fields& f, const VELK::NetlinkRouteEntry& r) { routeFields(f, r, mirror); });
    tableArray(f, "neighbours", mirror.neighbours(),
               [&](Fields& f, const VELK::NetlinkNeighbourEntry& n) { neighbourFields(f, n, mirror); });
    f.done();
}

} // namespace

int main(int argc, char* argv[]) {
    VELK::tool::OutputCheck::install();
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
            if (!VELK::tool::parseNumber(argv[++i], rcvbuf, 1, 1 << 30)) {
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
        f.beginObject().text("op", op).text("kind", kind);
        write(f);
        print(f.done());
    };
    NetlinkMirror::Handlers handlers;
    if (!once) {
        handlers.link = [&](NetlinkMirror::Op op, const VELK::NetlinkLinkEntry& e) {
            emit(opName(op), "link", [&](Fields& f) { linkFields(f, e); });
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
            table(mirror, line, [](std::string_view piece) { fwrite(piece.data(), 1, piece.size(), stdout); });
            line += '\n';
            fwrite(line.data(), 1, line.size(), stdout);
            return 0;
        }
        VELK::LineOutput out(loop);
        output = &out;
        out.setDroppedLine(
            [](uint64_t count) { return "{\"op\":\"dropped\",\"lines\":" + std::to_string(count) + "}"; });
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
        // The table goes out in pieces, never built whole.
        auto printTable = [&] {
            line.clear();
            table(mirror, line, [&](std::string_view piece) { out.part(piece); });
            print(line);
        };
        loop.addSignal(SIGUSR1, [&](const signalfd_siginfo&) { printTable(); });
        auto end = [&](const signalfd_siginfo&) {
            printTable();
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
