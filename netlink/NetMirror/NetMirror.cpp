// SPDX-License-Identifier: MIT
// demo-net-mirror: a live mirror of the kernel's links, addresses, routes
// and neighbours, as JSON lines with the field names `ip -j` uses.

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/netlink/NetlinkMirror.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using VELK::NetlinkMirror;
namespace names = VELK::names;

namespace {

// Keeps a NetlinkMirror of the kernel's network tables and writes its entries as JSON. With
// --once, main starts the mirror, retries while a dump is pending and writes the whole table to
// standard output. Otherwise an EventLoop drives the mirror, whose handlers send one line per
// change through LineOutput, and signals ask for the whole table. Both forms use the same field
// writers, so an entry looks alike in an event and in the table. When the output backs up, the
// mirror is detached from the loop, and attached again once the output has drained.
const char USAGE[] = "usage: demo-net-mirror [--rcvbuf BYTES] [--once] [--tables LIST] [--route-table TABLE]\n"
                     "                       [--route-family FAMILY] [--poll-neighbours]\n"
                     "  Prints the kernel's links, addresses, routes, neighbours, next hops and rules as JSON\n"
                     "  lines: one per change, the whole table on SIGUSR1 and on SIGTERM (then exits).\n"
                     "  --rcvbuf BYTES         receive buffer of the notification socket\n"
                     "  --once                 print the table once and exit\n"
                     "  --tables LIST          only these tables, by commas, of: links, addresses, routes,\n"
                     "                         neighbours, nexthops, rules (the tables they need are kept too)\n"
                     "  --route-table TABLE    only the routes of this table: main, local, default or 1-4294967295\n"
                     "  --route-family FAMILY  only the routes of this family: inet or inet6\n"
                     "  --poll-neighbours      read every link's neighbours twice a second, quiet links too\n"
                     "                         (IPv4 proxies and entries made FAILED or INCOMPLETE by hand\n"
                     "                         come with no notification)\n"
                     "  --help                 print this and exit\n";

// The tables by the names the table document gives them, and the kind of their event lines.
struct TableName {
    const char* name;
    const char* kind;
    // Used as a bit, so that several tables fit into one mask.
    NetlinkMirror::Table table;
};
const TableName TABLES[] = {
    {"links", "link", NetlinkMirror::LINKS},          {"addresses", "address", NetlinkMirror::ADDRESSES},
    {"routes", "route", NetlinkMirror::ROUTES},       {"neighbours", "neighbour", NetlinkMirror::NEIGHBOURS},
    {"nexthops", "nexthop", NetlinkMirror::NEXTHOPS}, {"rules", "rule", NetlinkMirror::RULES},
};

// The tables of a list such as "routes,links" (the kinds' names too); 0 when a name is unknown.
unsigned tablesNamed(const std::string& list) {
    unsigned tables = 0;
    size_t at = 0;
    // The test is <= so that an empty last name is looked at too: for "links," the second round
    // starts at 6, the size of the text, finds the name "" and refuses the list. An empty list
    // fails the same way.
    while (at <= list.size()) {
        size_t end = list.find(',', at);
        std::string name = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
        unsigned found = 0;
        for (const TableName& row : TABLES) {
            if (name == row.name || name == row.kind) {
                found = row.table;
            }
        }
        // One unknown name refuses the whole list, even when earlier names were good. A name given
        // twice just sets its bit again.
        if (found == 0) {
            return 0;
        }
        tables |= found;
        if (end == std::string::npos) {
            break;
        }
        at = end + 1;
    }
    return tables;
}

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

using Fields = VELK::tool::JsonWriter;

void nexthopFlags(Fields& f, unsigned flags) {
    // The array is written even when no flag is set, so a reader finds "flags" as [] and not
    // missing.
    f.beginArray("flags");
    for (const auto& row : names::NEXTHOP_FLAGS) {
        if ((flags & row.value) != 0) {
            f.text(nullptr, row.ip);
        }
    }
    f.end();
}

// Null stands for any other family; familyField then writes the number instead.
const char* family(uint8_t value) { return value == AF_INET ? "inet" : value == AF_INET6 ? "inet6" : nullptr; }

// One metric as ip shows it: round-trip times in ms (the kernel keeps 1/8
// and 1/4 ms), the ECN feature as a flag, locks not at all.
void metricField(Fields& f, uint16_t type, uint32_t value) {
    switch (type) {
    case RTAX_LOCK:
        return;
    case RTAX_RTT:
        // Whole milliseconds, the fraction dropped: a stored 804 gives 100.
        f.number("rtt", value / 8);
        return;
    case RTAX_RTTVAR:
        f.number("rttvar", value / 4);
        return;
    case RTAX_FEATURES:
        // The ECN bit becomes a field without a value, and what is left of the mask stays a
        // number: 5 gives "ecn" and "features" 4, while 1 gives "ecn" alone.
        if ((value & RTAX_FEATURE_ECN) != 0) {
            f.null("ecn");
        }
        if ((value & ~RTAX_FEATURE_ECN) != 0) {
            f.number("features", value & ~RTAX_FEATURE_ECN);
        }
        return;
    default: {
        // Named as the policy's nested rows name them, by number when unknown.
        const VELK::NetlinkPolicyRow* row = VELK::NetlinkRouteEntry::metricsPolicy().find(type);
        // The text made by to_string lives until the end of this statement, long enough for the
        // call; keeping its c_str() in a variable would leave a dangling pointer.
        f.number(row != nullptr ? row->ip : std::to_string(type).c_str(), value);
    }
    }
}

void familyField(Fields& f, const char* name, uint8_t value) {
    const char* text = family(value);
    if (text != nullptr) {
        f.text(name, text);
    } else {
        // A family without a name is still text, so the field keeps one JSON type: 7 becomes "7".
        f.text(name, std::to_string(value));
    }
}

void linkFields(Fields& f, const VELK::NetlinkLinkEntry& link, const NetlinkMirror& mirror) {
    f.number("ifindex", static_cast<unsigned>(link.ifindex)).text("ifname", link.ifname);
    f.beginArray("flags");
    // No single kernel flag says this: the link is switched on but not running. It goes first,
    // before the names of the flags that are set.
    if ((link.flags & IFF_UP) != 0 && (link.flags & IFF_RUNNING) == 0) {
        f.text(nullptr, names::LINK_NO_CARRIER);
    }
    names::eachFlag(
        names::LINK_FLAGS, &names::LinkFlagRow::ip, link.flags, [&f](const char* name) { f.text(nullptr, name); },
        names::LINK_FLAG_ORDER_IP, sizeof(names::LINK_FLAG_ORDER_IP) / sizeof(names::LINK_FLAG_ORDER_IP[0]));
    // The link it sits on is down (ip's M-DOWN).
    bool linked = link.link != 0 && link.link != static_cast<uint32_t>(link.ifindex) && link.linkNetnsid < 0;
    // An index from another namespace could match an unrelated link here, so the lookup is made
    // only when linkNetnsid is negative. A link that names itself or no lower link is left out
    // too. In those cases lower is end(), the same as for a lower link the mirror does not hold,
    // and one test below covers them all.
    auto lower = linked ? mirror.links().find(static_cast<int32_t>(link.link)) : mirror.links().end();
    if (lower != mirror.links().end() && !lower->second.up()) {
        f.text(nullptr, "M-DOWN");
    }
    f.end();
    f.number("mtu", link.mtu);
    if (!link.qdisc.empty()) {
        f.text("qdisc", link.qdisc);
    }
    if (link.master != 0) {
        f.text("master", mirror.linkName(link.master));
    }
    f.text("operstate", link.operstateName());
    static const char* const modes[] = {"DEFAULT", "DORMANT", "TESTING"};
    // The size test keeps a mode beyond the list from reading past it: 1 gives "DORMANT", 7 gives
    // "7".
    f.text("linkmode", link.linkMode < std::size(modes) ? modes[link.linkMode] : std::to_string(link.linkMode));
    f.text("group", link.group == 0 ? std::string("default") : std::to_string(link.group));
    f.number("txqlen", link.txqlen);
    if (!link.ifalias.empty()) {
        f.text("ifalias", link.ifalias);
    }
    f.text("link_type", names::ipName(names::LINK_TYPES, &names::IpNameRow::ip, link.linkType));
    if (!link.address.empty()) {
        f.text("address", link.address.text());
    }
    if (!link.broadcast.empty()) {
        f.text("broadcast", link.broadcast.text());
    }
    // 0 is a valid namespace id, hence >= 0. The lower link then lives in another namespace, where
    // this mirror has no name for it, so its index and the namespace id are written instead of a
    // name.
    if (link.linkNetnsid >= 0) {
        f.number("link_index", link.link).number("link_netnsid", static_cast<unsigned>(link.linkNetnsid));
    } else if (linked) {
        f.text("link", mirror.linkName(link.link));
    }
    if (!link.altnames.empty()) {
        f.beginArray("altnames");
        for (const auto& name : link.altnames) {
            f.text(nullptr, name);
        }
        f.end();
    }
    // The object is opened only if at least one kind is known, so it is never written empty.
    if (!link.kind.empty() || !link.slaveKind.empty()) {
        f.beginObject("linkinfo");
        if (!link.kind.empty()) {
            f.text("info_kind", link.kind);
        }
        if (!link.slaveKind.empty()) {
            f.text("info_slave_kind", link.slaveKind);
        }
        f.end();
    }
}

void addressFields(Fields& f, const VELK::NetlinkAddressEntry& a, const NetlinkMirror& mirror) {
    f.number("ifindex", a.ifindex).text("ifname", mirror.linkName(a.ifindex));
    familyField(f, "family", a.family);
    f.text("local", a.local.text());
    if (!a.peer.empty()) {
        f.text("address", a.peer.text());
    }
    f.number("prefixlen", a.prefixlen);
    if (!a.broadcast.empty()) {
        f.text("broadcast", a.broadcast.text());
    }
    f.text("scope", a.scopeName());
    // IFA_F_PERMANENT is said the other way round, as "dynamic" when absent.
    const auto column = a.family == AF_INET6 ? &names::AddressFlagRow::ip6 : &names::AddressFlagRow::ip;
    // One bit can mean different things per family: IFA_F_SECONDARY and IFA_F_TEMPORARY share a
    // value. The column chosen above picks the name that fits the address.
    names::eachFlag(names::ADDRESS_FLAGS, column, a.flags & ~static_cast<unsigned>(IFA_F_PERMANENT),
                    [&f](const char* name) { f.boolean(name, true); });
    if ((a.flags & IFA_F_PERMANENT) == 0) {
        f.boolean(names::ADDRESS_DYNAMIC, true);
    }
    if (!a.label.empty()) {
        f.text("label", a.label);
    }
    // One clock reading serves both lifetimes, so they are measured from the same moment.
    auto now = VELK::NetlinkLifetime::Clock::now();
    f.number("valid_life_time", a.valid.left(now)).number("preferred_life_time", a.preferred.left(now));
}

// A prefix as ip -j writes it: the address, and its length when not a host's.
void prefixField(Fields& f, const char* name, const VELK::NetAddress& address, unsigned length, uint8_t fam) {
    const unsigned full = fam == AF_INET ? 32 : 128;
    std::string text = address.empty() ? (fam == AF_INET ? "0.0.0.0" : "::") : address.text();
    if (length != full) {
        text += '/';
        text += std::to_string(length);
    }
    f.text(name, text);
}

// The family is written next to the address because such a gateway can be of another family than
// its route, as an IPv6 next hop of an IPv4 route is.
void viaField(Fields& f, const VELK::NetAddress& via) {
    f.beginObject("via");
    familyField(f, "family", static_cast<uint8_t>(via.family()));
    f.text("host", via.text()).end();
}

// Realms, from and to; a from of 0 is left out, and no realms at all.
void flowField(Fields& f, uint32_t flow) {
    if (flow == 0) {
        return;
    }
    f.beginObject("flow");
    // The upper 16 bits hold the source realm, the lower 16 the destination realm: 0x00020005
    // gives from "2" and to "5", and 0x00000005 gives to "5" alone.
    if ((flow >> 16) != 0) {
        f.text("from", std::to_string(flow >> 16));
    }
    f.text("to", std::to_string(flow & 0xffff));
    f.end();
}

void routeFields(Fields& f, const VELK::NetlinkRouteEntry& r, const NetlinkMirror& mirror) {
    f.text("type", r.typeName());
    familyField(f, "family", r.family);
    // A route is the default one only if it has neither a length nor an address; either of them
    // alone still makes a prefix.
    if (r.dstLen != 0 || !r.dst.empty()) {
        prefixField(f, "dst", r.dst, r.dstLen, r.family);
    } else {
        f.text("dst", "default");
    }
    if (r.srcLen != 0 || !r.src().empty()) {
        prefixField(f, "from", r.src(), r.srcLen, r.family);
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
    if (!r.via().empty()) {
        viaField(f, r.via());
    }
    // 0 means the route itself names no device; a route with several next hops names one in each
    // hop below.
    if (r.oif != 0) {
        f.text("dev", mirror.linkName(r.oif)).number("ifindex", r.oif);
    }
    f.text("table", r.tableName());
    f.text("protocol", r.protocolName());
    f.text("scope", r.scopeName());
    if (!r.prefsrc.empty()) {
        f.text("prefsrc", r.prefsrc.text());
    }
    // An IPv4 metric of 0 is left out, while an IPv6 route shows its metric whatever the value.
    if (r.family == AF_INET6 || r.priority != 0) {
        f.number("metric", r.priority);
    }
    // The route's flags word also carries bits that are not about the next hop, so it is masked
    // first.
    nexthopFlags(f, r.flags & VELK::NetlinkRouteEntry::NEXTHOP_FLAGS);
    flowField(f, r.flow());
    if (r.expiring()) {
        f.number("expires", r.expires().secondsLeft());
    }
    if (r.hasPref) {
        f.text("pref", names::ipName(names::ROUTE_PREFS, &names::IpNameRow::ip, r.pref));
    }
    // The congestion control is a name and not a number, so it is kept apart from the other
    // metrics. Either of the two is enough to open the list.
    if (!r.metrics().empty() || !r.congctl().empty()) {
        // ip's one-object list.
        f.beginArray("metrics").beginObject();
        for (const auto& metric : r.metrics()) {
            metricField(f, metric.first, metric.second);
        }
        if (!r.congctl().empty()) {
            f.text("congestion", r.congctl());
        }
        // Closes the object, then the list around it; each begin call needs its own end.
        f.end().end();
    }
    if (!r.nexthops().empty()) {
        f.beginArray("nexthops");
        for (const auto& hop : r.nexthops()) {
            f.beginObject();
            if (!hop.gateway.empty()) {
                f.text("gateway", hop.gateway.text());
            }
            if (!hop.via.empty()) {
                viaField(f, hop.via);
            }
            flowField(f, hop.flow);
            // The kernel keeps the weight less one, so a stored 0 is weight 1 and a stored 4 is
            // weight 5.
            f.text("dev", mirror.linkName(hop.ifindex)).number("ifindex", hop.ifindex).number("weight", hop.hops + 1u);
            nexthopFlags(f, hop.flags);
            f.end();
        }
        f.end();
    }
}

void neighbourFields(Fields& f, const VELK::NetlinkNeighbourEntry& n, const NetlinkMirror& mirror) {
    f.text("dst", n.dst.text()).text("dev", mirror.linkName(n.ifindex)).number("ifindex", n.ifindex);
    // A proxy entry ends here: neither a link-layer address nor a state is written for it, so
    // readers must not expect "state" in every neighbour.
    if (n.proxy()) {
        f.null("proxy");
        return;
    }
    if (!n.lladdr.empty()) {
        f.text("lladdr", n.lladdr.text());
    }
    if (n.router()) {
        f.null("router");
    }
    if ((n.flags & NTF_EXT_LEARNED) != 0) {
        f.null("extern_learn");
    }
    f.beginArray("state");
    for (const std::string& state : n.stateNames()) {
        f.text(nullptr, state);
    }
    f.end();
}

void nexthopFields(Fields& f, const VELK::NetlinkNexthopEntry& n, const NetlinkMirror& mirror) {
    f.number("id", n.id);
    if (!n.group.empty()) {
        f.beginArray("group");
        for (const auto& member : n.group) {
            f.beginObject().number("id", member.id);
            // As with route hops, the stored weight is one too small: 2 is shown as 3. A stored 0
            // is the plain weight of 1 and is left out.
            if (member.weight != 0) {
                f.number("weight", member.weight + 1u);
            }
            f.end();
        }
        f.end();
    }
    if (n.groupType == NEXTHOP_GRP_TYPE_RES) {
        f.text("type", "resilient");
    }
    if (n.resilient) {
        // The kernel's clock ticks, in seconds as ip shows them.
        const long hz = sysconf(_SC_CLK_TCK) > 0 ? sysconf(_SC_CLK_TCK) : 100;
        const VELK::NetlinkNexthopEntry::Resilient& args = n.resilientArgs;
        f.beginObject("resilient_args").number("buckets", args.buckets);
        // At 100 ticks a second, 12000 ticks give 120. The division drops part seconds, so 150
        // ticks show as 1.
        f.number("idle_timer", args.idleTimer / hz).number("unbalanced_timer", args.unbalancedTimer / hz);
        f.number("unbalanced_time", args.unbalancedTime / static_cast<uint64_t>(hz)).end();
    }
    if (!n.gateway.empty()) {
        f.text("gateway", n.gateway.text());
    }
    if (n.oif != 0) {
        f.text("dev", mirror.linkName(n.oif)).number("ifindex", n.oif);
    }
    if (n.blackhole) {
        f.null("blackhole");
    }
    if (n.fdb) {
        f.null("fdb");
    }
    // Scope belongs to a next hop that leads somewhere; an entry with neither device nor gateway,
    // such as a plain blackhole, gets none.
    if (n.oif != 0 || !n.gateway.empty()) {
        f.text("scope", names::ipName(names::SCOPES, &names::ScopeRow::ip, n.scope));
    }
    if (n.protocol != RTPROT_UNSPEC) {
        f.text("protocol", names::ipName(names::PROTOCOLS, &names::ProtocolRow::ip, n.protocol));
    }
    nexthopFlags(f, n.flags);
}

const char* opName(NetlinkMirror::Op op) {
    return op == NetlinkMirror::ADD ? "add" : op == NetlinkMirror::CHANGE ? "change" : "remove";
}

// One object per entry of a table.
std::string hex(const char* format, uint32_t value) {
    // Room for "0x", the eight digits of a 32-bit value and the end mark, 11 characters in all.
    // The format must hold exactly one conversion for an unsigned number.
    char text[16];
    snprintf(text, sizeof(text), format, value);
    return text;
}

// A prefix as ip rule shows it: the address, and its length unless whole.
void rulePrefix(Fields& f, const char* name, const char* lengthName, const VELK::NetAddress& address, uint8_t length,
                uint8_t family) {
    f.text(name, address.text());
    if (length != (family == AF_INET6 ? 128 : 32)) {
        f.number(lengthName, length);
    }
}

void rulePorts(Fields& f, const std::string& name, const VELK::NetlinkRuleEntry::Range& range) {
    if (!range.present) {
        return;
    }
    // A range of one port is a single field: 80 to 80 gives "sport" 80, while 1000 to 2000 gives
    // "sport_start" and "sport_end".
    if (range.start == range.end) {
        f.number(name.c_str(), range.start);
    } else {
        f.number((name + "_start").c_str(), range.start).number((name + "_end").c_str(), range.end);
    }
}

void ruleFields(Fields& f, const VELK::NetlinkRuleEntry& r) {
    familyField(f, "family", r.family);
    f.number("priority", r.priority);
    if (r.inverted()) {
        f.null("not");
    }
    // The source is written even when the rule matches any, as "all"; a destination that matches
    // any is left out.
    if (r.srcLen == 0) {
        f.text("src", "all");
    } else {
        rulePrefix(f, "src", "srclen", r.src, r.srcLen, r.family);
    }
    if (r.dstLen != 0) {
        rulePrefix(f, "dst", "dstlen", r.dst, r.dstLen, r.family);
    }
    if (r.tos != 0) {
        f.text("tos", hex("0x%02x", r.tos));
    }
    // A mark of 0 with a partial mask is still a condition and is shown. A mask of all ones is the
    // usual one and is left out: mark 0x10 with mask 0xff gives both fields, with 0xffffffff the
    // mark alone.
    if (r.fwmark != 0 || (r.fwmask != 0 && r.fwmask != 0xffffffff)) {
        f.text("fwmark", hex("0x%x", r.fwmark));
        if (r.fwmask != 0xffffffff) {
            f.text("fwmask", hex("0x%x", r.fwmask));
        }
    }
    if (!r.iifname.empty()) {
        f.text("iif", r.iifname);
    }
    if (!r.oifname.empty()) {
        f.text("oif", r.oifname);
    }
    if (r.l3mdev) {
        f.null("l3mdev");
    }
    if (r.uids.present) {
        f.number("uid_start", r.uids.start).number("uid_end", r.uids.end);
    }
    if (r.ipproto != 0) {
        const char* known = r.ipproto == IPPROTO_TCP    ? "tcp"
                            : r.ipproto == IPPROTO_UDP  ? "udp"
                            : r.ipproto == IPPROTO_ICMP ? "icmp"
                                                        : nullptr;
        // Protocols without a name here keep their number behind a prefix, such as "ipproto-47".
        f.text("ipproto", known != nullptr ? std::string(known) : "ipproto-" + std::to_string(r.ipproto));
    }
    rulePorts(f, "sport", r.sport);
    rulePorts(f, "dport", r.dport);
    // The action decides which field says what the rule does: a table, the priority to jump to,
    // "nop", or the action's name for the others.
    if (r.action == FR_ACT_TO_TBL) {
        if (r.table != 0) {
            f.text("table", r.tableName());
        }
    } else if (r.action == FR_ACT_GOTO) {
        f.number("goto", r.gotoPriority);
        if (r.unresolved()) {
            f.null("unresolved");
        }
    } else if (r.action == FR_ACT_NOP) {
        f.null("nop");
    } else {
        f.text("action", r.actionName());
    }
    // 0 is a real setting that suppresses default routes, so only a negative value counts as
    // unset.
    if (r.suppressPrefixlen >= 0) {
        f.number("suppress_prefixlen", static_cast<unsigned>(r.suppressPrefixlen));
    }
    if (r.suppressIfgroup >= 0) {
        f.number("suppress_ifgroup", static_cast<unsigned>(r.suppressIfgroup));
    }
    // ip leaves out the kernel's own and unset origins.
    if (r.protocol != RTPROT_UNSPEC && r.protocol != RTPROT_KERNEL) {
        f.text("protocol", r.protocolName());
    }
}

// Nothing when the table is not shown.
template <typename Map, typename Write>
void tableArray(Fields& f, unsigned shown, const char* name, const Map& table, Write write) {
    // shown is the mask already cut down to this table's bit. A table that was not asked for has
    // no key at all, while one that was asked for but is empty appears as [], so readers can tell
    // the two apart.
    if (shown == 0) {
        return;
    }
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
void table(const NetlinkMirror& mirror, unsigned shown, std::string& line, const Fields::Sink& sink) {
    // The writer appends to line, so a caller that reuses the string clears it first and writes
    // out what is left in it afterwards.
    Fields f(line, sink);
    f.beginObject();
    tableArray(f, shown & NetlinkMirror::LINKS, "links", mirror.links(),
               [&](Fields& f, const VELK::NetlinkLinkEntry& l) { linkFields(f, l, mirror); });
    tableArray(f, shown & NetlinkMirror::ADDRESSES, "addresses", mirror.addresses(),
               [&](Fields& f, const VELK::NetlinkAddressEntry& a) { addressFields(f, a, mirror); });
    tableArray(f, shown & NetlinkMirror::ROUTES, "routes", mirror.routes(),
               [&](Fields& f, const VELK::NetlinkRouteEntry& r) { routeFields(f, r, mirror); });
    tableArray(f, shown & NetlinkMirror::NEIGHBOURS, "neighbours", mirror.neighbours(),
               [&](Fields& f, const VELK::NetlinkNeighbourEntry& n) { neighbourFields(f, n, mirror); });
    tableArray(f, shown & NetlinkMirror::NEXTHOPS, "nexthops", mirror.nexthops(),
               [&](Fields& f, const VELK::NetlinkNexthopEntry& n) { nexthopFields(f, n, mirror); });
    tableArray(f, shown & NetlinkMirror::RULES, "rules", mirror.rules(),
               [&](Fields& f, const VELK::NetlinkRuleEntry& r) { ruleFields(f, r); });
    f.done();
}

} // namespace

int main(int argc, char* argv[]) {
    VELK::tool::OutputCheck::install();
    // A reader that goes away is a write error, in --once too.
    VELK::tool::OutputCheck::reportBrokenPipe();
    // Every event reaches a pipe reader as it happens.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    NetlinkMirror::Options options;
    unsigned shown = NetlinkMirror::ALL;
    bool once = false;
    // Returns the exit status, so that a caller can report and leave main in one statement.
    auto wrong = [&](const char* option, const char* wanted, const char* given) {
        fprintf(stderr, "demo-net-mirror: %s needs %s, not \"%s\"\n%s", option, wanted,
                VELK::tool::escapeText(given).c_str(), USAGE);
        return 2;
    };
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(argv[i], "--once") == 0) {
            once = true;
        } else if (strcmp(argv[i], "--poll-neighbours") == 0) {
            options.pollNeighbours = true;
        } else if (strcmp(argv[i], "--tables") == 0 && i + 1 < argc) {
            // ++i steps over the option's value; the argc test in the condition made sure there is
            // one. An option at the very end without its value falls through to the unknown
            // argument message.
            shown = tablesNamed(argv[++i]);
            if (shown == 0) {
                return wrong("--tables", "table names separated by commas", argv[i]);
            }
        } else if (strcmp(argv[i], "--route-table") == 0 && i + 1 < argc) {
            unsigned id = 0;
            bool named = names::valueOf(names::ROUTE_TABLES, &names::RouteTableRow::ip, argv[++i], id);
            // A known name must not stand for table 0, and any other text must be a number from 1
            // up, so 0 is refused either way. It would not name a table to filter by.
            if (named ? id == 0 : !VELK::tool::parseNumber(argv[i], id, 1u, 0xffffffffu)) {
                return wrong("--route-table", "main, local, default or a number from 1 to 4294967295", argv[i]);
            }
            options.routeTable = id;
        } else if (strcmp(argv[i], "--route-family") == 0 && i + 1 < argc) {
            ++i;
            if (strcmp(argv[i], "inet") == 0 || strcmp(argv[i], "inet6") == 0) {
                options.routeFamily = strcmp(argv[i], "inet") == 0 ? AF_INET : AF_INET6;
            } else {
                return wrong("--route-family", "inet or inet6", argv[i]);
            }
        } else if (strcmp(argv[i], "--rcvbuf") == 0 && i + 1 < argc) {
            // The upper bound is 1073741824 bytes, which still fits an int.
            if (!VELK::tool::parseNumber(argv[++i], options.rcvbuf, 1, 1 << 30)) {
                fprintf(stderr, "demo-net-mirror: --rcvbuf needs a number of bytes from 1 to %d, not \"%s\"\n", 1 << 30,
                        argv[i]);
                return 2;
            }
        } else {
            fprintf(stderr, "demo-net-mirror: unknown argument \"%s\"\n%s", argv[i], USAGE);
            return 2;
        }
    }
    // One buffer for every event and for the whole table, reused so that its memory is not
    // allocated afresh each time. Whoever fills it clears it first.
    std::string line;
    // The handlers are made before the mirror they look up names in, so they reach it through this
    // pointer. It must be set before the mirror starts.
    NetlinkMirror* self = nullptr;
    // Followed on the loop, lines wait in output for a reader, never the loop.
    VELK::LineOutput* output = nullptr;
    // Filled in further down, once the mirror and the output exist; print only holds a reference
    // to it.
    std::function<void()> pressed;
    auto print = [&](const std::string& text) {
        output->write(text);
        output->flush(); // each change reaches a reader as it happens
        // Still busy after a flush means the reader is behind, and reading more changes would only
        // make the queue grow.
        if (output->busy()) {
            pressed();
        }
    };
    // Each event begins with the same two fields, as in {"op":"add","kind":"link", and write adds
    // those of the entry. The line goes through print, so an event can also pause the mirror.
    auto emit = [&](const char* op, const char* kind, auto write) {
        line.clear();
        Fields f(line);
        f.beginObject().text("op", op).text("kind", kind);
        write(f);
        print(f.done());
    };
    options.tables = shown;
    NetlinkMirror::Handlers handlers;
    // With --once the handlers stay empty, so the first dump prints no events and only the
    // finished table comes out.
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
        handlers.rule = [&](NetlinkMirror::Op op, const VELK::NetlinkRuleEntry& e) {
            emit(opName(op), "rule", [&](Fields& f) { ruleFields(f, e); });
        };
        handlers.resync = [&] { print("{\"op\":\"resync\"}"); };
        // The tables kept only because a chosen one needs them print nothing.
        auto unless = [shown](NetlinkMirror::Table table, auto& handler) {
            // An empty handler mutes the table's events; the mirror still keeps the table for the
            // ones that need it.
            if ((shown & table) == 0) {
                handler = nullptr;
            }
        };
        unless(NetlinkMirror::LINKS, handlers.link);
        unless(NetlinkMirror::ADDRESSES, handlers.address);
        unless(NetlinkMirror::ROUTES, handlers.route);
        unless(NetlinkMirror::NEIGHBOURS, handlers.neighbour);
        unless(NetlinkMirror::NEXTHOPS, handlers.nexthop);
        unless(NetlinkMirror::RULES, handlers.rule);
    }
    try {
        // Made before the mirror, so that the mirror leaves it before it goes.
        VELK::EventLoop loop;
        if (once) {
            // Freeing a large table node by node takes a good share of the run
            // and the process is ending anyway: it is left to the exit, still
            // reachable, so leak checkers see no leak.
            static NetlinkMirror* kept = nullptr;
            kept = new NetlinkMirror(handlers, options);
            NetlinkMirror& mirror = *kept;
            self = &mirror;
            mirror.start();
            // A table that kept changing under its dump is read again.
            while (mirror.pending()) {
                // Without descriptors poll is a plain sleep, which spaces out the attempts.
                poll(nullptr, 0, NetlinkMirror::RETRY_MS);
                mirror.receive();
            }
            // Large tables leave in pieces while they are written; the lines after this add the
            // tail and the line break.
            table(mirror, shown, line, [](std::string_view piece) { fwrite(piece.data(), 1, piece.size(), stdout); });
            line += '\n';
            fwrite(line.data(), 1, line.size(), stdout);
            // A failed write is not tested here: the check that OutputCheck registered turns it
            // into status 1 at exit.
            return 0;
        }
        NetlinkMirror mirror(handlers, options);
        self = &mirror;
        VELK::LineOutput out(loop);
        output = &out;
        out.setDroppedLine(
            [](uint64_t count) { return "{\"op\":\"dropped\",\"lines\":" + std::to_string(count) + "}"; });
        // Once writing has failed, nothing more can reach the reader, so the loop ends and main
        // goes on to its cleanup.
        out.onFailure([&](int) { loop.stop(); });
        // While a reader does not keep up, notifications wait in the socket; an
        // overrun there is mended by the mirror's own resync.
        VELK::EventLoop::TimerId pausing = 0;
        pressed = [&] {
            // A timer id other than 0 means a pause is already on its way, so a burst of lines
            // sets one timer and not one per line. A detached mirror needs no further pause.
            if (pausing == 0 && mirror.attached()) {
                // Not from inside the mirror's own callback: at the next turn.
                pausing = loop.after(std::chrono::nanoseconds(0), [&](uint64_t) {
                    pausing = 0;
                    // Asked again because the reader may have caught up between the line and this
                    // turn; the mirror then stays attached.
                    if (out.busy()) {
                        mirror.detach();
                    }
                });
            }
        };
        out.onDrained([&] {
            // The output can also drain without the mirror having been paused, and it must not be
            // attached twice.
            if (!mirror.attached()) {
                mirror.attach(loop);
            }
        });
        // The signals are blocked from here on, so one sent during the first
        // dump waits for the loop instead of ending the program.
        // The table goes out in pieces, never built whole.
        auto printTable = [&] {
            line.clear();
            // Pieces go straight to the output's queue; print then sends the tail, flushes and
            // pauses the mirror if the reader is behind.
            table(mirror, shown, line, [&](std::string_view piece) { out.part(piece); });
            print(line);
        };
        loop.addSignal(SIGUSR1, [&](const signalfd_siginfo&) { printTable(); });
        auto end = [&](const signalfd_siginfo&) {
            // The table is queued before the loop stops; finish below gives it time to go out.
            printTable();
            loop.stop();
        };
        loop.addSignal(SIGTERM, end);
        loop.addSignal(SIGINT, end);
        mirror.attach(loop);
        mirror.start();
        loop.run();
        // No more changes are taken in while the last lines leave.
        mirror.detach();
        // Waits up to 50 ms for the queued lines, so a stuck reader cannot hold up the exit.
        // Status 1 tells that they did not all get out.
        bool written = out.finish(FINISH_MS);
        // out is destroyed before the mirror, because it was made after it, so the pointer must
        // not outlive it.
        output = nullptr;
        return written ? 0 : 1;
    } catch (const std::exception& e) {
        // What is still buffered for standard output goes out before the error message.
        fflush(stdout);
        fprintf(stderr, "demo-net-mirror: %s\n", e.what());
        return 1;
    }
}
