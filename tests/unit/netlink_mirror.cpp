// SPDX-License-Identifier: MIT
// NetlinkMirror against a stand-in kernel: what a throwing read or callback
// leaves pending, and that every entry sits under its own key, checked with a
// shadow of the tables rebuilt from the callbacks alone.
#include "netlink_datagram.h"
#include "netlink_standins.h"
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <string>
#include <vector>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkMirror.h>

using namespace VELK;
using velktest::NetlinkDatagram;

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

// A merged IPv6 gateway route told as one hop without a gateway is a device
// route: it moves to its own key, and a later add and delete of that device
// route leave nothing behind.
TEST(MirrorRoutes, AHopWithoutGatewayMovesTheRouteToItsOwnKey) {
    Fixture f;
    f.mirror->start();
    ASSERT_EQ(f.mirror->routes().size(), 1u);
    f.notify(route6(RTM_NEWROUTE, "", {""}));
    f.shadow.expectEqual(*f.mirror);
    ASSERT_EQ(f.mirror->routes().size(), 1u);
    EXPECT_TRUE(f.mirror->routes().begin()->second.gateway.empty());
    f.notify(route6(RTM_NEWROUTE, ""));
    f.shadow.expectEqual(*f.mirror);
    f.notify(route6(RTM_DELROUTE, ""));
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
        f.kernel->tables[RTM_GETLINK] = {link(1, "l1")};
        f.kernel->tables[RTM_GETADDR] = {address(1, "10.9.0.1")};
        f.kernel->tables[RTM_GETROUTE] = {};
        f.notify(c.resync ? std::string() : link(2, "l2", RTM_DELLINK));
        f.shadow.expectEqual(*f.mirror);
        EXPECT_EQ(f.shadow.removedOn, std::vector<std::string>(c.removals, "l2"));
        EXPECT_EQ(f.mirror->links().size(), 1u);
        EXPECT_TRUE(f.mirror->routes().empty());
    }
}
