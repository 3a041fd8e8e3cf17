// SPDX-License-Identifier: MIT
// NetlinkMirror against a stand-in kernel: what a throwing read or callback
// leaves pending, and that every entry sits under its own key, checked with a
// shadow of the tables rebuilt from the callbacks alone.
#include "netlink_datagram.h"
#include "netlink_standins.h"
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <linux/fib_rules.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <string>
#include <sys/eventfd.h>
#include <thread>
#include <vector>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkMirror.h>

using namespace VELK;
using velktest::NetlinkDatagram;
using velktest::SteppedMirror;

namespace {

using Notifications = velktest::StandInNotifications;
using Kernel = velktest::StandInKernel;

std::string bytesOf(const NetlinkDatagram& d) { return std::string(d.data().data(), d.data().size()); }

std::string link(int32_t ifindex, const char* name, uint16_t type = RTM_NEWLINK) {
    ifinfomsg info = {};
    info.ifi_index = ifindex;
    info.ifi_flags = IFF_UP;
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(IFLA_IFNAME, name).end();
    return bytesOf(d);
}

std::string address(uint32_t ifindex, const char* local) {
    ifaddrmsg info = {};
    info.ifa_family = AF_INET;
    info.ifa_prefixlen = 24;
    info.ifa_index = ifindex;
    in_addr a;
    inet_pton(AF_INET, local, &a);
    NetlinkDatagram d;
    d.begin(RTM_NEWADDR).payload(info).attribute(IFA_LOCAL, &a, 4).attribute(IFA_ADDRESS, &a, 4).end();
    return bytesOf(d);
}

// An IPv6 route to 2001:db8::/64 through ifindex 2: hops gives its next
// hops as RTA_MULTIPATH (a gateway or "" each), else gateway its one
// gateway ("" for a device route).
std::string route6(uint16_t type, const char* gateway, const std::vector<const char*>& hops = {}) {
    rtmsg info = {};
    info.rtm_family = AF_INET6;
    info.rtm_dst_len = 64;
    info.rtm_table = RT_TABLE_MAIN;
    info.rtm_protocol = RTPROT_STATIC;
    info.rtm_type = RTN_UNICAST;
    in6_addr dst;
    inet_pton(AF_INET6, "2001:db8::", &dst);
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(RTA_DST, &dst, 16).attribute(RTA_PRIORITY, 1024u);
    if (hops.empty()) {
        d.attribute(RTA_OIF, 2u);
        if (*gateway != '\0') {
            in6_addr gw;
            inet_pton(AF_INET6, gateway, &gw);
            d.attribute(RTA_GATEWAY, &gw, 16);
        }
    } else {
        NetlinkDatagram all;
        for (const char* hop : hops) {
            NetlinkDatagram inner;
            if (*hop != '\0') {
                in6_addr gw;
                inet_pton(AF_INET6, hop, &gw);
                inner.attribute(RTA_GATEWAY, &gw, 16);
            }
            rtnexthop nh = {};
            nh.rtnh_len = static_cast<unsigned short>(sizeof(nh) + inner.data().size());
            nh.rtnh_ifindex = 2;
            all.raw(&nh, sizeof(nh)).raw(inner.data().data(), inner.data().size());
        }
        d.attribute(RTA_MULTIPATH, all.data().data(), all.data().size());
    }
    d.end();
    return bytesOf(d);
}

std::string nexthop(uint32_t id) {
    nhmsg info = {};
    info.nh_family = AF_INET;
    NetlinkDatagram d;
    d.begin(RTM_NEWNEXTHOP).payload(info).attribute(NHA_ID, id).attribute(NHA_OIF, 1u).end();
    return bytesOf(d);
}

std::string neighbour(uint32_t ifindex, const char* dst) {
    ndmsg info = {};
    info.ndm_family = AF_INET;
    info.ndm_ifindex = static_cast<int>(ifindex);
    info.ndm_state = NUD_REACHABLE;
    in_addr a;
    inet_pton(AF_INET, dst, &a);
    NetlinkDatagram d;
    d.begin(RTM_NEWNEIGH).payload(info).attribute(NDA_DST, &a, 4).end();
    return bytesOf(d);
}

std::string rule(uint32_t priority) {
    fib_rule_hdr info = {};
    info.family = AF_INET;
    info.table = RT_TABLE_MAIN;
    info.action = FR_ACT_TO_TBL;
    NetlinkDatagram d;
    d.begin(RTM_NEWRULE).payload(info).attribute(FRA_PRIORITY, priority).end();
    return bytesOf(d);
}

// The tables as the callbacks told them; a callback that does not fit what
// it was told before (a change of a key never added, ...) is a failure.
struct Shadow {
    std::map<int32_t, NetlinkLinkEntry> links;
    NetlinkMirror::AddressTable addresses;
    NetlinkMirror::RouteTable routes;
    NetlinkMirror::NexthopTable nexthops;
    const NetlinkMirror* mirror = nullptr;
    std::vector<std::string> removedOn; // the link each removed address and route was on, by name

    template <typename Map, typename Key, typename Entry>
    static void apply(Map& table, NetlinkMirror::Op op, const Key& key, const Entry& entry) {
        bool held = table.count(key) != 0;
        if (op == NetlinkMirror::ADD) {
            EXPECT_FALSE(held) << "an add of a key held";
            table[key] = entry;
        } else if (op == NetlinkMirror::CHANGE) {
            EXPECT_TRUE(held) << "a change of a key never added";
            table[key] = entry;
        } else {
            EXPECT_TRUE(held) << "a removal of a key never added";
            table.erase(key);
        }
    }

    // Handlers that feed the shadow; throwAt counts callbacks and makes the
    // one of that number throw (after it was taken in).
    NetlinkMirror::Handlers handlers(const int* throwAt, int* calls) {
        auto maybeThrow = [throwAt, calls] {
            if (++*calls == *throwAt) {
                throw Exception(EIO, "a callback fails");
            }
        };
        NetlinkMirror::Handlers on;
        on.link = [this, maybeThrow](NetlinkMirror::Op op, const NetlinkLinkEntry& e) {
            apply(links, op, e.ifindex, e);
            maybeThrow();
        };
        on.address = [this, maybeThrow](NetlinkMirror::Op op, const NetlinkAddressEntry& e) {
            apply(addresses, op, e.key(), e);
            if (op == NetlinkMirror::REMOVE) {
                removedOn.push_back(mirror->linkName(e.ifindex));
            }
            maybeThrow();
        };
        on.route = [this, maybeThrow](NetlinkMirror::Op op, const NetlinkRouteEntry& e) {
            apply(routes, op, e.key(), e);
            if (op == NetlinkMirror::REMOVE) {
                removedOn.push_back(mirror->linkName(e.oif));
            }
            maybeThrow();
        };
        on.nexthop = [this, maybeThrow](NetlinkMirror::Op op, const NetlinkNexthopEntry& e) {
            apply(nexthops, op, e.id, e);
            maybeThrow();
        };
        return on;
    }

    void expectEqual(const NetlinkMirror& mirror) const {
        EXPECT_TRUE(links == mirror.links());
        EXPECT_TRUE(addresses == mirror.addresses());
        EXPECT_TRUE(routes == mirror.routes());
        EXPECT_TRUE(nexthops == mirror.nexthops());
        for (const auto& item : mirror.routes()) {
            EXPECT_TRUE(item.first == item.second.key()) << "a route under a key not its own";
        }
    }
};

struct Fixture {
    Shadow shadow;
    int throwAt = 0;
    int calls = 0;
    Notifications* notifications;
    Kernel* kernel;
    std::unique_ptr<NetlinkMirror> mirror;

    Fixture() {
        auto n = std::make_unique<Notifications>();
        auto k = std::make_unique<Kernel>();
        notifications = n.get();
        kernel = k.get();
        kernel->tables[RTM_GETLINK] = {link(1, "l1"), link(2, "l2")};
        kernel->tables[RTM_GETADDR] = {address(1, "10.9.0.1"), address(2, "10.9.1.1")};
        kernel->tables[RTM_GETROUTE] = {route6(RTM_NEWROUTE, "fe80::1")};
        kernel->tables[RTM_GETNEXTHOP] = {nexthop(7)};
        mirror = std::make_unique<NetlinkMirror>(shadow.handlers(&throwAt, &calls), std::move(n), std::move(k));
        shadow.mirror = mirror.get();
    }

    // The kernel's tables once link 2 is gone with its address and route.
    void dropLinkTwo() {
        kernel->tables[RTM_GETLINK] = {link(1, "l1")};
        kernel->tables[RTM_GETADDR] = {address(1, "10.9.0.1")};
        kernel->tables[RTM_GETROUTE] = {};
    }

    void notify(const std::string& message) {
        notifications->queue.push_back(message);
        mirror->receive();
    }
};

} // namespace

// Whatever fails during a read, what was not read stays pending, and a
// caller that goes on ends with the kernel's tables, told once each.
TEST(MirrorThrowPaths, AFailedReadLeavesTheRestPending) {
    struct Case {
        const char* name;
        int throwAt;         // the callback that throws (0: none)
        uint16_t refuse = 0; // a dump refused once
    };
    const Case cases[] = {
        {"first link callback", 1},
        {"second link callback", 2},
        {"an address callback", 3},
        {"the route callback", 5},
        {"the next-hop callback", 6},
        {"link dump refused", 0, RTM_GETLINK},
        {"address dump refused", 0, RTM_GETADDR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.throwAt = c.throwAt;
        if (c.refuse != 0) {
            f.kernel->refusals[c.refuse] = {EBUSY};
        }
        EXPECT_THROW(f.mirror->start(), Exception);
        EXPECT_TRUE(f.mirror->pending());
        for (int turn = 0; turn < 5 && f.mirror->pending(); turn++) {
            f.mirror->receive();
        }
        EXPECT_FALSE(f.mirror->pending());
        EXPECT_EQ(f.mirror->links().size(), 2u);
        EXPECT_EQ(f.mirror->addresses().size(), 2u);
        EXPECT_EQ(f.mirror->routes().size(), 1u);
        EXPECT_EQ(f.mirror->nexthops().size(), 1u);
        f.shadow.expectEqual(*f.mirror);
    }
}

// Events lost, then a callback that throws in the same call: the loss is
// not forgotten, and the caller that goes on gets every table read again.
TEST(MirrorThrowPaths, ALossBeforeAThrowingCallbackStillMeansAResync) {
    for (const std::string& lost : {std::string(), link(9, "l9")}) {
        Fixture f;
        f.mirror->start();
        f.kernel->tables[RTM_GETLINK] = {link(1, "l1"), link(2, "l2"), link(3, "l3"), link(5, "l5")};
        f.notifications->queue.push_back(lost);
        if (!lost.empty()) {
            f.notifications->cutLast();
        }
        f.notifications->queue.push_back(link(3, "l3"));
        f.throwAt = f.calls + 1;
        EXPECT_THROW(f.mirror->receive(), Exception);
        EXPECT_TRUE(f.mirror->pending());
        f.mirror->receive();
        EXPECT_FALSE(f.mirror->pending());
        EXPECT_EQ(f.mirror->links().size(), 4u);
        EXPECT_EQ(f.mirror->resyncCount(), 1u);
        f.shadow.expectEqual(*f.mirror);
    }
}

// A kernel without next-hop objects refuses their dump: an empty table. A
// callback's own EINVAL is no such refusal and reaches the caller.
TEST(MirrorThrowPaths, OnlyTheKernelsRefusalMeansNoNextHops) {
    for (int error : {EOPNOTSUPP, EINVAL, EAFNOSUPPORT}) {
        Fixture f;
        f.kernel->refusals[RTM_GETNEXTHOP] = {error};
        EXPECT_NO_THROW(f.mirror->start());
        EXPECT_TRUE(f.mirror->nexthops().empty());
        EXPECT_FALSE(f.mirror->pending());
    }
    NetlinkMirror::Handlers on;
    on.nexthop = [](NetlinkMirror::Op, const NetlinkNexthopEntry&) { throw Exception(EINVAL, "a callback fails"); };
    auto notifications = std::make_unique<Notifications>();
    auto kernel = std::make_unique<Kernel>();
    kernel->tables[RTM_GETNEXTHOP] = {nexthop(7)};
    NetlinkMirror mirror(on, std::move(notifications), std::move(kernel));
    try {
        mirror.start();
        ADD_FAILURE() << "the callback's exception was swallowed";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EINVAL);
    }
}

// One hop told as RTA_MULTIPATH is the route the kernel holds and dumps
// plainly: a gateway-less one is a device route, kept beside the gateway
// route to the prefix (the kernel merges gateway routes only), and every
// entry stays under its own key; its delete leaves no ghost behind.
TEST(MirrorRoutes, OneHopToldAsMultipathIsThePlainRoute) {
    Fixture f;
    f.mirror->start();
    ASSERT_EQ(f.mirror->routes().size(), 1u);
    f.notify(route6(RTM_NEWROUTE, "", {""}));
    f.shadow.expectEqual(*f.mirror);
    ASSERT_EQ(f.mirror->routes().size(), 2u);
    const NetlinkMirror::RouteTable held = f.mirror->routes();
    // The same two routes told the other way round: nothing changes.
    f.notify(route6(RTM_NEWROUTE, ""));
    f.notify(route6(RTM_NEWROUTE, "fe80::1", {"fe80::1"}));
    f.shadow.expectEqual(*f.mirror);
    EXPECT_TRUE(f.mirror->routes() == held);
    f.notify(route6(RTM_DELROUTE, "", {""}));
    f.shadow.expectEqual(*f.mirror);
    ASSERT_EQ(f.mirror->routes().size(), 1u);
    EXPECT_FALSE(f.mirror->routes().begin()->second.gateway.empty());
    f.notify(route6(RTM_DELROUTE, "fe80::1"));
    f.shadow.expectEqual(*f.mirror);
    EXPECT_TRUE(f.mirror->routes().empty());
}

// A link gone, told or found by a resync: the removal lines of what went
// with it still name it.
TEST(MirrorLinks, RemovalsOfDependentsNameTheirLink) {
    struct Case {
        const char* name;
        bool resync;     // the link's deletion was lost in an overrun
        size_t removals; // the address goes by its own message when told
    };
    for (const Case& c : {Case{"told", false, 1}, Case{"found by a resync", true, 2}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.mirror->start();
        f.dropLinkTwo();
        f.notify(c.resync ? std::string() : link(2, "l2", RTM_DELLINK));
        f.shadow.expectEqual(*f.mirror);
        EXPECT_EQ(f.shadow.removedOn, std::vector<std::string>(c.removals, "l2"));
        EXPECT_EQ(f.mirror->links().size(), 1u);
        EXPECT_TRUE(f.mirror->routes().empty());
    }
}

// A link gone, told, and a callback throws on its dependents' removal: a
// caller that goes on still sees the link go, after what went with it.
TEST(MirrorLinks, ALinkRemovalCutShortByACallbackEndsLater) {
    struct Case {
        const char* name;
        int throwAfter; // the callback of this receive that throws
    };
    for (const Case& c : {Case{"the route's removal", 2}, Case{"the link's own removal", 3}}) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.mirror->start();
        f.dropLinkTwo();
        std::string gone = address(2, "10.9.1.1");
        const uint16_t removal = RTM_DELADDR;
        memcpy(&gone[offsetof(nlmsghdr, nlmsg_type)], &removal, sizeof(removal));
        f.notifications->queue.push_back(gone);
        f.notifications->queue.push_back(link(2, "l2", RTM_DELLINK));
        f.throwAt = f.calls + c.throwAfter;
        EXPECT_THROW(f.mirror->receive(), Exception);
        for (int turn = 0; turn < 5 && (f.mirror->pending() || !f.notifications->queue.empty()); turn++) {
            f.mirror->receive();
        }
        EXPECT_FALSE(f.mirror->pending());
        f.shadow.expectEqual(*f.mirror);
        EXPECT_EQ(f.mirror->links().size(), 1u);
        EXPECT_EQ(f.mirror->addresses().size(), 1u);
        EXPECT_TRUE(f.mirror->routes().empty());
    }
}

namespace {

std::string linkWith(int32_t ifindex, const char* name, const char* qdisc, uint32_t lower = 0) {
    ifinfomsg info = {};
    info.ifi_index = ifindex;
    info.ifi_flags = IFF_UP;
    NetlinkDatagram kind;
    kind.attribute(IFLA_INFO_KIND, "veth");
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK).payload(info).attribute(IFLA_IFNAME, name).attribute(IFLA_QDISC, qdisc);
    d.attribute(IFLA_LINK, lower).attribute(IFLA_LINKINFO, kind.data().data(), kind.data().size()).end();
    return bytesOf(d);
}

std::string qdisc(uint16_t type, int32_t ifindex, uint32_t parent) {
    tcmsg info = {};
    info.tcm_ifindex = ifindex;
    info.tcm_parent = parent;
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(TCA_KIND, "pfifo").end();
    return bytesOf(d);
}

} // namespace

// What the kernel changes on a link without a link message (its root qdisc,
// the other end of a pair): that one link is read again, no other.
TEST(MirrorLinks, ASilentChangeReadsThatLinkAlone) {
    struct Case {
        const char* name;
        std::string message;
        const char* qdisc; // l2's after it
        uint32_t lower;    // l2's
    };
    const Case cases[] = {
        {"its root qdisc added", qdisc(RTM_NEWQDISC, 2, TC_H_ROOT), "pfifo", 3},
        {"its root qdisc deleted", qdisc(RTM_DELQDISC, 2, TC_H_ROOT), "pfifo", 3},
        {"an ingress qdisc", qdisc(RTM_NEWQDISC, 2, TC_H_INGRESS), "noqueue", 0},
        {"a qdisc of a link not mirrored", qdisc(RTM_NEWQDISC, 9, TC_H_ROOT), "noqueue", 0},
        {"the other end of its pair made", linkWith(3, "l3", "noqueue", 2), "pfifo", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.kernel->tables[RTM_GETLINK] = {linkWith(1, "l1", "noqueue"), linkWith(2, "l2", "noqueue")};
        f.mirror->start();
        // The kernel's links now, l1 changed too.
        f.kernel->tables[RTM_GETLINK] = {linkWith(1, "l1", "tbf"), linkWith(2, "l2", "pfifo", 3),
                                         linkWith(3, "l3", "noqueue", 2)};
        f.notify(c.message);
        f.shadow.expectEqual(*f.mirror);
        EXPECT_EQ(f.mirror->links().at(1).qdisc, "noqueue");
        EXPECT_EQ(f.mirror->links().at(2).qdisc, c.qdisc);
        EXPECT_EQ(f.mirror->links().at(2).link, c.lower);
    }
}

// Notifications older than the first read: a link's neighbour and route,
// then the link's removal, all queued before a dump that no longer has the
// link. What went with the link goes, although the mirror never held it.
TEST(MirrorLinks, ALinkGoneBeforeTheFirstReadTakesWhatWasToldOfIt) {
    Fixture f;
    f.kernel->tables[RTM_GETLINK] = {link(1, "l1")};
    f.kernel->tables[RTM_GETADDR] = {};
    f.kernel->tables[RTM_GETROUTE] = {};
    for (const std::string& told :
         {neighbour(2, "10.9.1.7"), route6(RTM_NEWROUTE, "fe80::2"), link(2, "l2", RTM_DELLINK)}) {
        f.notifications->queue.push_back(told);
    }
    f.mirror->start();
    f.mirror->receive();
    f.shadow.expectEqual(*f.mirror);
    EXPECT_EQ(f.mirror->links().size(), 1u);
    EXPECT_TRUE(f.mirror->neighbours().empty());
    EXPECT_TRUE(f.mirror->routes().empty());
}

namespace {

// Notifications a loop can watch: the descriptor is always readable, the
// messages come from the queue.
class WatchedNotifications : public Notifications {
public:
    int descriptor() const override { return ready.getFD(); }

private:
    FileDescriptor ready{::eventfd(1, EFD_CLOEXEC)};
};

} // namespace

// A mirror attached to the caller's loop may be destroyed from any of its
// callbacks, also one that throws then: the callback returns, the mirror's
// caller touches nothing of it (ASan tells), the exception reaches the
// loop's caller and the loop goes on.
TEST(MirrorOwnership, DestroyedFromEachOfItsCallbacks) {
    enum Kind { LINK, ADDRESS, ROUTE, NEIGHBOUR, NEXTHOP, RULE, RESYNC };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<std::string> told; // notifications ("": an overrun)
        bool dumped;                   // the entry comes by the re-read after an overrun
    };
    const Case cases[] = {
        {"link told", LINK, {link(3, "l3"), link(4, "l4")}, false},
        {"link removed", LINK, {link(2, "l2", RTM_DELLINK)}, false},
        {"address told", ADDRESS, {address(1, "10.9.0.2"), address(1, "10.9.0.3")}, false},
        {"route told", ROUTE, {route6(RTM_NEWROUTE, "fe80::2")}, false},
        {"neighbour told", NEIGHBOUR, {neighbour(1, "10.9.0.7"), neighbour(1, "10.9.0.8")}, false},
        {"next hop told", NEXTHOP, {nexthop(8), nexthop(9)}, false},
        {"rule told", RULE, {rule(100), rule(200)}, false},
        {"resync", RESYNC, {std::string()}, false},
        {"neighbour read again", NEIGHBOUR, {std::string()}, true},
        {"rule read again", RULE, {std::string()}, true},
        {"link read again", LINK, {std::string()}, true},
    };
    for (bool throws : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (throws ? ", then throws" : ""));
            EventLoop loop;
            std::unique_ptr<NetlinkMirror> mirror;
            int calls = 0;
            bool armed = false; // after the first read
            auto destroy = [&](Kind kind) {
                if (kind != c.kind || !mirror || !armed) {
                    return;
                }
                calls++;
                mirror.reset();
                if (throws) {
                    throw Exception(EIO, "a callback fails");
                }
            };
            NetlinkMirror::Handlers on;
            on.link = [&](NetlinkMirror::Op, const NetlinkLinkEntry&) { destroy(LINK); };
            on.address = [&](NetlinkMirror::Op, const NetlinkAddressEntry&) { destroy(ADDRESS); };
            on.route = [&](NetlinkMirror::Op, const NetlinkRouteEntry&) { destroy(ROUTE); };
            on.neighbour = [&](NetlinkMirror::Op, const NetlinkNeighbourEntry&) { destroy(NEIGHBOUR); };
            on.nexthop = [&](NetlinkMirror::Op, const NetlinkNexthopEntry&) { destroy(NEXTHOP); };
            on.rule = [&](NetlinkMirror::Op, const NetlinkRuleEntry&) { destroy(RULE); };
            on.resync = [&] { destroy(RESYNC); };
            auto n = std::make_unique<WatchedNotifications>();
            auto k = std::make_unique<Kernel>();
            WatchedNotifications* notifications = n.get();
            Kernel* kernel = k.get();
            kernel->tables[RTM_GETLINK] = {link(1, "l1"), link(2, "l2")};
            kernel->tables[RTM_GETADDR] = {address(1, "10.9.0.1")};
            kernel->tables[RTM_GETROUTE] = {route6(RTM_NEWROUTE, "fe80::1")};
            kernel->tables[RTM_GETNEXTHOP] = {nexthop(7)};
            mirror = std::make_unique<NetlinkMirror>(on, std::move(n), std::move(k));
            mirror->attach(loop);
            mirror->start();
            armed = true;
            if (c.dumped) {
                kernel->tables[RTM_GETLINK].push_back(link(5, "l5"));
                kernel->tables[RTM_GETNEIGH] = {neighbour(1, "10.9.0.9"), neighbour(2, "10.9.1.9")};
                kernel->tables[RTM_GETRULE] = {rule(300), rule(400)};
            }
            for (const std::string& message : c.told) {
                notifications->queue.push_back(message);
            }
            for (int turn = 0; turn < 20 && mirror; turn++) {
                if (throws) {
                    try {
                        loop.runOnce(1000);
                    } catch (const Exception& e) {
                        EXPECT_EQ(e.getErrno(), EIO);
                    }
                } else {
                    loop.runOnce(1000);
                }
            }
            EXPECT_FALSE(mirror);
            EXPECT_EQ(calls, 1);
            // The loop goes on without the mirror's registrations.
            bool ran = false;
            EventLoop::Registration later = loop.defer([&] { ran = true; });
            loop.runOnce(1000);
            EXPECT_TRUE(ran);
        }
    }
}

// Destroyed from a callback while run() follows on its own loop: run() returns.
TEST(MirrorOwnership, DestroyedFromACallbackDuringRun) {
    std::unique_ptr<NetlinkMirror> mirror;
    NetlinkMirror::Handlers on;
    on.link = [&](NetlinkMirror::Op, const NetlinkLinkEntry&) { mirror.reset(); };
    auto n = std::make_unique<WatchedNotifications>();
    n->queue.push_back(link(3, "l3"));
    mirror = std::make_unique<NetlinkMirror>(on, std::move(n), std::make_unique<Kernel>());
    mirror->run();
    EXPECT_FALSE(mirror);
}

// The tables a mirror keeps: those its handlers or options choose, with
// what they need; the notification groups it joins are theirs only.
TEST(MirrorTables, ChosenByTheHandlersOrTheOptions) {
    using M = NetlinkMirror;
    auto with = [](bool link, bool route, bool neighbour, bool rule) {
        M::Handlers on;
        if (link) {
            on.link = [](M::Op, const NetlinkLinkEntry&) {};
        }
        if (route) {
            on.route = [](M::Op, const NetlinkRouteEntry&) {};
        }
        if (neighbour) {
            on.neighbour = [](M::Op, const NetlinkNeighbourEntry&) {};
        }
        if (rule) {
            on.rule = [](M::Op, const NetlinkRuleEntry&) {};
        }
        return on;
    };
    struct Case {
        const char* name;
        M::Handlers handlers;
        unsigned asked;
        unsigned kept;
    };
    const Case cases[] = {
        {"a route handler", with(false, true, false, false), 0, M::LINKS | M::ADDRESSES | M::ROUTES | M::NEXTHOPS},
        {"a link handler", with(true, false, false, false), 0, M::LINKS},
        {"a neighbour handler", with(false, false, true, false), 0, M::LINKS | M::ADDRESSES | M::NEIGHBOURS},
        {"a rule handler", with(false, false, false, true), 0, M::RULES},
        {"no handler", with(false, false, false, false), 0, M::ALL},
        {"asked for routes", with(false, false, false, false), M::ROUTES,
         M::LINKS | M::ADDRESSES | M::ROUTES | M::NEXTHOPS},
        {"asked, whatever the handlers", with(true, true, false, false), M::RULES, M::RULES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(M::tablesFor(c.handlers, c.asked), c.kept);
    }
    auto has = [](const std::vector<unsigned>& groups, unsigned group) {
        return std::find(groups.begin(), groups.end(), group) != groups.end();
    };
    std::vector<unsigned> rules = M::groups(M::RULES);
    EXPECT_EQ(rules, (std::vector<unsigned>{RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}));
    std::vector<unsigned> routes4 = M::groups(M::tablesFor(with(false, true, false, false)), AF_INET);
    for (unsigned group :
         {RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_NEXTHOP}) {
        EXPECT_TRUE(has(routes4, group)) << group;
    }
    for (unsigned group : {RTNLGRP_IPV6_ROUTE, RTNLGRP_NEIGH, RTNLGRP_IPV4_RULE, RTNLGRP_IPV6_RULE}) {
        EXPECT_FALSE(has(routes4, group)) << group;
    }
}

// A route watcher's mirror on its own socket joins only the groups it needs
// (made, not started: nothing of the host's tables is read).
TEST(MirrorTables, ARouteWatcherJoinsNoNeighbourOrRuleGroup) {
    NetlinkMirror::Handlers on;
    on.route = [](NetlinkMirror::Op, const NetlinkRouteEntry&) {};
    NetlinkMirror mirror(on);
    uint32_t joined[8] = {};
    socklen_t size = sizeof(joined);
    ASSERT_EQ(getsockopt(mirror.descriptor(), SOL_NETLINK, NETLINK_LIST_MEMBERSHIPS, joined, &size), 0)
        << strerror(errno);
    auto member = [&](unsigned group) { return (joined[(group - 1) / 32] >> ((group - 1) % 32) & 1) != 0; };
    EXPECT_TRUE(member(RTNLGRP_LINK));
    EXPECT_TRUE(member(RTNLGRP_IPV4_ROUTE));
    EXPECT_TRUE(member(RTNLGRP_IPV6_ROUTE));
    EXPECT_FALSE(member(RTNLGRP_NEIGH));
    EXPECT_FALSE(member(RTNLGRP_IPV4_RULE));
    EXPECT_FALSE(member(RTNLGRP_IPV6_RULE));
}

namespace {

// An IPv4 route to dst/length in table, through ifindex 2.
std::string route4(const char* dst, uint32_t table, uint16_t type = RTM_NEWROUTE, uint8_t length = 24) {
    rtmsg info = {};
    info.rtm_family = AF_INET;
    info.rtm_dst_len = length;
    info.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    info.rtm_protocol = RTPROT_STATIC;
    info.rtm_type = RTN_UNICAST;
    in_addr a;
    inet_pton(AF_INET, dst, &a);
    NetlinkDatagram d;
    d.begin(type).payload(info).attribute(RTA_DST, &a, 4).attribute(RTA_TABLE, table).attribute(RTA_OIF, 2u).end();
    return bytesOf(d);
}

// The request types the stand-in kernel was sent.
std::vector<uint16_t> asked(const Kernel& kernel) {
    std::vector<uint16_t> types;
    for (const std::string& request : kernel.requests) {
        nlmsghdr header;
        memcpy(&header, request.data(), sizeof(header));
        types.push_back(header.nlmsg_type);
    }
    return types;
}

} // namespace

// A route watcher's mirror: the tables it does not keep are neither read
// nor filled by notifications; the routes are those of the family and
// table asked for, asked of the kernel and checked again here (a kernel
// may ignore a dump's filter); and the handlers made with the mirror reach
// it from their calls.
TEST(MirrorTables, UnchosenTablesStayEmptyAndRoutesAreThoseAsked) {
    auto n = std::make_unique<Notifications>();
    auto k = std::make_unique<Kernel>();
    Notifications* notifications = n.get();
    Kernel* kernel = k.get();
    kernel->tables[RTM_GETLINK] = {link(1, "l1"), link(2, "l2")};
    kernel->tables[RTM_GETADDR] = {address(2, "10.9.1.1")};
    kernel->tables[RTM_GETROUTE] = {route4("10.1.0.0", RT_TABLE_MAIN), route4("10.2.0.0", 100),
                                    route6(RTM_NEWROUTE, "fe80::1")};
    kernel->tables[RTM_GETNEXTHOP] = {nexthop(7)};
    kernel->tables[RTM_GETNEIGH] = {neighbour(2, "10.9.1.7")};
    kernel->tables[RTM_GETRULE] = {rule(100)};
    std::vector<std::string> lines;
    NetlinkMirror::Options options;
    options.routeFamily = AF_INET;
    options.routeTable = RT_TABLE_MAIN;
    NetlinkMirror mirror(
        [&](NetlinkMirror& m) {
            NetlinkMirror::Handlers on;
            on.route = [&](NetlinkMirror::Op op, const NetlinkRouteEntry& r) {
                lines.push_back(std::to_string(op) + " " + r.dst.text() + " " + m.linkName(r.oif));
            };
            return on;
        },
        std::move(n), std::move(k), options);
    mirror.start();
    EXPECT_EQ(mirror.tables(),
              NetlinkMirror::LINKS | NetlinkMirror::ADDRESSES | NetlinkMirror::ROUTES | NetlinkMirror::NEXTHOPS);
    EXPECT_EQ(mirror.links().size(), 2u);
    EXPECT_EQ(mirror.addresses().size(), 1u);
    EXPECT_EQ(mirror.nexthops().size(), 1u);
    EXPECT_TRUE(mirror.neighbours().empty());
    EXPECT_TRUE(mirror.rules().empty());
    std::vector<uint16_t> types = asked(*kernel);
    EXPECT_EQ(std::count(types.begin(), types.end(), RTM_GETNEIGH), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), RTM_GETRULE), 0);
    // The route dump asks for the family and the table.
    auto request = std::find_if(kernel->requests.begin(), kernel->requests.end(), [](const std::string& r) {
        nlmsghdr header;
        memcpy(&header, r.data(), sizeof(header));
        return header.nlmsg_type == RTM_GETROUTE;
    });
    ASSERT_NE(request, kernel->requests.end());
    ASSERT_GE(request->size(), NLMSG_HDRLEN + sizeof(rtmsg) + RTA_LENGTH(4));
    rtmsg info;
    memcpy(&info, request->data() + NLMSG_HDRLEN, sizeof(info));
    EXPECT_EQ(info.rtm_family, AF_INET);
    EXPECT_EQ(info.rtm_table, RT_TABLE_MAIN);
    EXPECT_EQ(lines, std::vector<std::string>{"0 10.1.0.0 l2"});

    // Told: routes of another table or family, a neighbour, a rule; then a
    // main-table route, the one kept.
    for (const std::string& message : {route4("10.3.0.0", 100), route6(RTM_NEWROUTE, "fe80::2"),
                                       neighbour(2, "10.9.1.8"), rule(200), route4("10.4.0.0", RT_TABLE_MAIN)}) {
        notifications->queue.push_back(message);
    }
    mirror.receive();
    EXPECT_EQ(lines, (std::vector<std::string>{"0 10.1.0.0 l2", "0 10.4.0.0 l2"}));
    EXPECT_EQ(mirror.routes().size(), 2u);
    EXPECT_TRUE(mirror.neighbours().empty());
    EXPECT_TRUE(mirror.rules().empty());
    // An overrun reads again only the tables kept.
    kernel->requests.clear();
    notifications->queue.push_back(std::string());
    mirror.receive();
    types = asked(*kernel);
    EXPECT_EQ(std::count(types.begin(), types.end(), RTM_GETNEIGH), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), RTM_GETRULE), 0);
    EXPECT_EQ(std::count(types.begin(), types.end(), RTM_GETROUTE), 1);
    EXPECT_EQ(mirror.routes().size(), 1u) << "the route told and not in the kernel's table went";
    EXPECT_FALSE(mirror.pending());
}

// A default-route watcher keeps the default routes only, whatever the
// kernel's tables hold, told or read.
TEST(MirrorTables, ARouteFilterKeepsOnlyTheRoutesItAccepts) {
    auto n = std::make_unique<Notifications>();
    auto k = std::make_unique<Kernel>();
    Notifications* notifications = n.get();
    Kernel* kernel = k.get();
    kernel->tables[RTM_GETLINK] = {link(2, "l2")};
    kernel->tables[RTM_GETROUTE] = {route4("0.0.0.0", RT_TABLE_MAIN, RTM_NEWROUTE, 0),
                                    route4("10.1.0.0", RT_TABLE_MAIN), route4("10.2.0.0", RT_TABLE_MAIN)};
    int told = 0;
    NetlinkMirror::Handlers on;
    on.route = [&](NetlinkMirror::Op, const NetlinkRouteEntry& r) {
        EXPECT_EQ(r.dstLen, 0);
        told++;
    };
    NetlinkMirror::Options options;
    options.routeFilter = [](const NetlinkRouteEntry& r) { return r.dstLen == 0; };
    NetlinkMirror mirror(on, std::move(n), std::move(k), options);
    mirror.start();
    EXPECT_EQ(mirror.routes().size(), 1u);
    notifications->queue.push_back(route4("10.3.0.0", RT_TABLE_MAIN));
    notifications->queue.push_back(route4("0.0.0.0", RT_TABLE_MAIN, RTM_DELROUTE, 0));
    mirror.receive();
    EXPECT_TRUE(mirror.routes().empty());
    EXPECT_EQ(told, 2);
}

// A link that comes up has its neighbours read again later, when the clock says so.
TEST(MirrorClock, DelayedNeighbourReadsComeDueOnTheMirrorsClock) {
    auto n = std::make_unique<Notifications>();
    auto k = std::make_unique<Kernel>();
    Notifications* notifications = n.get();
    Kernel* kernel = k.get();
    SteppedMirror mirror(NetlinkMirror::Handlers{}, std::move(n), std::move(k));
    mirror.start();
    EXPECT_EQ(mirror.nextDueMs(), -1);
    kernel->tables[RTM_GETLINK] = {link(3, "l3")};
    notifications->queue.push_back(link(3, "l3"));
    mirror.receive();
    ASSERT_EQ(mirror.nextDueMs(), NetlinkMirror::NEIGHBOUR_POLL_MS);
    // The kernel makes a neighbour without a word.
    kernel->tables[RTM_GETNEIGH] = {neighbour(3, "10.9.3.1")};
    mirror.stepped = std::chrono::milliseconds(NetlinkMirror::NEIGHBOUR_POLL_MS - 1);
    EXPECT_EQ(mirror.nextDueMs(), 1);
    mirror.receive();
    EXPECT_TRUE(mirror.neighbours().empty());
    mirror.stepped += std::chrono::milliseconds(1);
    EXPECT_EQ(mirror.nextDueMs(), 0);
    mirror.receive();
    EXPECT_EQ(mirror.neighbours().size(), 1u);
    // Still watched: read again a poll later.
    EXPECT_EQ(mirror.nextDueMs(), NetlinkMirror::NEIGHBOUR_POLL_MS);
}

namespace {

std::string retyped(std::string message, uint16_t type) {
    memcpy(&message[offsetof(nlmsghdr, nlmsg_type)], &type, sizeof(type));
    return message;
}

} // namespace

// A read just after a removal was heard (here forced by an overrun) may
// still find the entry: it is read again shortly, and goes once the
// kernel's table lacks it, with nothing more told.
TEST(MirrorResync, AnEntryReadBackAfterItsRemovalIsReadAgain) {
    struct Case {
        const char* name;
        uint16_t dump;
        std::string entry;
        uint16_t removal;
    };
    const Case cases[] = {
        {"route", RTM_GETROUTE, route4("10.9.15.0", RT_TABLE_MAIN), RTM_DELROUTE},
        {"neighbour", RTM_GETNEIGH, neighbour(2, "10.9.1.2"), RTM_DELNEIGH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = std::make_unique<Notifications>();
        auto k = std::make_unique<Kernel>();
        Notifications* notifications = n.get();
        Kernel* kernel = k.get();
        kernel->tables[RTM_GETLINK] = {link(2, "l2")};
        kernel->tables[c.dump] = {c.entry};
        NetlinkMirror::Handlers on;
        on.route = [](NetlinkMirror::Op, const NetlinkRouteEntry&) {};
        on.neighbour = [](NetlinkMirror::Op, const NetlinkNeighbourEntry&) {};
        NetlinkMirror mirror(on, std::move(n), std::move(k));
        mirror.start();
        auto held = [&] { return mirror.routes().size() + mirror.neighbours().size(); };
        ASSERT_EQ(held(), 1u);
        notifications->queue.push_back(retyped(c.entry, c.removal));
        notifications->queue.push_back(""); // overrun: everything is read again
        mirror.receive();
        ASSERT_EQ(mirror.resyncCount(), 1u);
        ASSERT_EQ(held(), 1u) << "the read after the removal holds it again";
        kernel->tables[c.dump].clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (held() != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            mirror.receive();
        }
        EXPECT_EQ(held(), 0u);
    }
}
