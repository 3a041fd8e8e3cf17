// Typed attribute values, family views, the monitor adapter, quiet dumps
// and change requests. ctest-labels: kernel

#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>

#include "netlink_datagram.h"
#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::NetlinkDatagram;

namespace {

// A private network namespace for one test: lo up, veth b0/a0 (a0 is 2).
class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELK_SKIP_UNLESS_ROOT();
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(system("ip link set lo up && ip link add b0 type veth peer name a0"), 0);
    }
    static void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }
};

// Reads events until match says yes or ten seconds pass.
bool waitFor(NetlinkMonitorSocket& monitor, const std::function<bool(const NetlinkEvent&)>& match) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
        pollfd entry = {monitor.descriptor(), POLLIN, 0};
        if (poll(&entry, 1, 100) > 0) {
            monitor.readReady([&](const NetlinkEvent& event) { found = found || match(event); });
        }
    }
    return found;
}

// ---- typed values --------------------------------------------------------

struct WidthCase {
    NetlinkAttributeValue::Kind kind;
    size_t payload;
    bool ok;
};

TEST(NetlinkValues, WidthsAndShortPayloads) {
    const WidthCase cases[] = {
        {NetlinkAttributeValue::U8, 1, true},       {NetlinkAttributeValue::U8, 0, false},
        {NetlinkAttributeValue::U16, 2, true},      {NetlinkAttributeValue::U16, 1, false},
        {NetlinkAttributeValue::U32, 4, true},      {NetlinkAttributeValue::U32, 3, false},
        {NetlinkAttributeValue::U64, 8, true},      {NetlinkAttributeValue::U64, 7, false},
        {NetlinkAttributeValue::U64, 4, false},     {NetlinkAttributeValue::ADDRESS, 4, true},
        {NetlinkAttributeValue::ADDRESS, 2, false}, {NetlinkAttributeValue::FLAG, 0, true},
        {NetlinkAttributeValue::STRING, 0, true},
    };
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (const WidthCase& c : cases) {
        std::vector<char> exact(bytes, bytes + c.payload);
        NetlinkAttributeValue value(7, exact.data(), exact.size());
        auto read = [&] {
            switch (c.kind) {
            case NetlinkAttributeValue::U8:
                return static_cast<uint64_t>(value.u8());
            case NetlinkAttributeValue::U16:
                return static_cast<uint64_t>(value.u16());
            case NetlinkAttributeValue::U32:
                return static_cast<uint64_t>(value.u32());
            case NetlinkAttributeValue::U64:
                return value.u64();
            case NetlinkAttributeValue::ADDRESS:
                return static_cast<uint64_t>(value.address(AF_INET).size());
            default:
                value.checkKind(c.kind);
                return uint64_t(0);
            }
        };
        if (c.ok) {
            uint64_t expected = 0;
            memcpy(&expected, bytes, c.payload < 8 ? c.payload : 8);
            uint64_t got = read();
            if (c.kind != NetlinkAttributeValue::ADDRESS && c.kind != NetlinkAttributeValue::FLAG &&
                c.kind != NetlinkAttributeValue::STRING) {
                EXPECT_EQ(got, expected) << "kind " << c.kind;
            }
        } else {
            try {
                read();
                ADD_FAILURE() << "kind " << c.kind << " of " << c.payload << " bytes read as a value";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getErrno(), EINVAL);
                EXPECT_NE(std::string(e.what()).find("too short"), std::string::npos) << e.what();
            }
        }
    }
}

TEST(NetlinkValues, AddressesAsValuesAndText) {
    const struct {
        const char* text;
        int family;
        size_t size;
    } cases[] = {{"10.0.0.1", AF_INET, 4}, {"fe80::1", AF_INET6, 16}, {"2001:db8::", AF_INET6, 16}};
    for (const auto& c : cases) {
        NetAddress a = NetAddress::fromText(c.text);
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.text(), c.text);
        NetlinkAttributeValue value(1, reinterpret_cast<const char*>(a.data()), a.size());
        EXPECT_EQ(value.address(c.family), a);
    }
    NetAddress ll = NetAddress::fromLinkLayerText("02:ab:00:00:00:0F");
    EXPECT_EQ(ll.text(), "02:ab:00:00:00:0f");
    EXPECT_EQ(ll.size(), 6u);
    for (const char* bad : {"", "1.2.3", "02:ab:", "0g:00", "02:ab:0", "fe80::1::2"}) {
        NetAddress out;
        EXPECT_FALSE(NetAddress::parse(bad, out)) << bad;
    }
    EXPECT_THROW(NetAddress::fromLinkLayerText("02::ab"), Exception);
    // An IPv6 address needs 16 bytes.
    char four[4] = {};
    EXPECT_THROW(NetlinkAttributeValue(1, four, 4).address(AF_INET6), Exception);
}

TEST(NetlinkValues, StringsStopAtNulOrEnd) {
    EXPECT_EQ(NetlinkAttributeValue(1, "a0\0zz", 5).string(), "a0");
    EXPECT_EQ(NetlinkAttributeValue(1, "abc", 3).string(), "abc");
    EXPECT_EQ(NetlinkAttributeValue(1, "", 0).string(), "");
}

// ---- family views --------------------------------------------------------

TEST(NetlinkViews, LinkWithNestsAndUnknownTypes) {
    ifinfomsg info{};
    info.ifi_index = 5;
    info.ifi_flags = IFF_UP | IFF_BROADCAST;
    NetlinkDatagram kindNest;
    kindNest.attribute(IFLA_INFO_KIND, "veth");
    NetlinkDatagram props;
    props.attribute(IFLA_ALT_IFNAME, "first-alt").attribute(IFLA_ALT_IFNAME, "second");
    const unsigned char mac[6] = {2, 0, 0, 0, 0, 1};
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK)
        .payload(info)
        .attribute(IFLA_IFNAME, "a0")
        .attribute(IFLA_MTU, 1400u)
        .attribute(0x7e, 99u) // a type this library does not know
        .attribute(IFLA_ADDRESS, mac, sizeof(mac))
        .attribute(IFLA_LINKINFO, kindNest.data().data(), kindNest.data().size())
        .attribute(IFLA_PROP_LIST, props.data().data(), props.data().size())
        .end();
    auto bytes = d.exact();
    NetlinkEvent event = NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size()));
    ASSERT_EQ(event.kind(), NetlinkEvent::LINK);
    EXPECT_FALSE(event.removed());
    const NetlinkLinkEntry& link = event.link();
    EXPECT_EQ(link.ifindex, 5);
    EXPECT_EQ(link.ifname, "a0");
    EXPECT_EQ(link.mtu, 1400u);
    EXPECT_TRUE(link.up());
    EXPECT_EQ(link.address.text(), "02:00:00:00:00:01");
    EXPECT_EQ(link.kind, "veth");
    EXPECT_EQ(link.altnames, (std::vector<std::string>{"first-alt", "second"}));
    EXPECT_THROW(event.route(), Exception);
}

TEST(NetlinkViews, ShortKnownAttributeOrPayloadIsAnError) {
    ifinfomsg info{};
    uint16_t two = 1400;
    NetlinkDatagram shortMtu;
    shortMtu.begin(RTM_NEWLINK).payload(info).attribute(IFLA_MTU, &two, sizeof(two)).end();
    auto a = shortMtu.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(a.data(), static_cast<size_t>(a.size())), Exception);
    rtmsg route{};
    route.rtm_family = AF_INET6;
    uint32_t v4 = 0x0100000a;
    NetlinkDatagram shortDst;
    shortDst.begin(RTM_NEWROUTE).payload(route).attribute(RTA_DST, &v4, sizeof(v4)).end();
    auto b = shortDst.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(b.data(), static_cast<size_t>(b.size())), Exception);
    NetlinkDatagram cut;
    cut.begin(RTM_NEWADDR).payload(uint16_t(0)).end();
    auto c = cut.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(c.data(), static_cast<size_t>(c.size())), Exception);
}

TEST(NetlinkViews, RouteMultipathAndMetrics) {
    rtmsg info{};
    info.rtm_family = AF_INET;
    info.rtm_dst_len = 24;
    info.rtm_table = RT_TABLE_MAIN;
    info.rtm_type = RTN_UNICAST;
    NetlinkDatagram metrics;
    metrics.attribute(RTAX_MTU, 1300u);
    NetlinkDatagram hops;
    for (uint32_t i = 0; i < 2; i++) {
        NetlinkDatagram gw;
        uint32_t address = htonl(0x0a000002 + i);
        gw.attribute(RTA_GATEWAY, &address, 4);
        rtnexthop hop{};
        hop.rtnh_len = static_cast<unsigned short>(sizeof(hop) + gw.data().size());
        hop.rtnh_ifindex = static_cast<int>(2 + i);
        hop.rtnh_hops = static_cast<unsigned char>(i);
        hops.raw(&hop, sizeof(hop)).raw(gw.data().data(), gw.data().size());
    }
    uint32_t dst = htonl(0x0a010000);
    NetlinkDatagram d;
    d.begin(RTM_NEWROUTE)
        .payload(info)
        .attribute(RTA_DST, &dst, 4)
        .attribute(RTA_TABLE, 1000u)
        .attribute(RTA_METRICS, metrics.data().data(), metrics.data().size())
        .attribute(RTA_MULTIPATH, hops.data().data(), hops.data().size())
        .end();
    auto bytes = d.exact();
    NetlinkEvent event = NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size()));
    const NetlinkRouteEntry& route = event.route();
    EXPECT_EQ(route.dst.text(), "10.1.0.0");
    EXPECT_EQ(route.table, 1000u);
    ASSERT_EQ(route.metrics.size(), 1u);
    EXPECT_EQ(route.metrics[0], (std::pair<uint16_t, uint32_t>(RTAX_MTU, 1300)));
    ASSERT_EQ(route.nexthops.size(), 2u);
    EXPECT_EQ(route.nexthops[1].ifindex, 3u);
    EXPECT_EQ(route.nexthops[1].gateway.text(), "10.0.0.3");
    // A nexthop claiming more than the attribute holds is an error.
    std::vector<char> broken(bytes.data(), bytes.data() + bytes.size());
    size_t hopAt = static_cast<size_t>(bytes.size()) - hops.data().size();
    broken[hopAt] = static_cast<char>(0x7f);
    velktest::ExactBuffer exact(broken);
    EXPECT_THROW(NetlinkEvent::fromMessage(exact.data(), static_cast<size_t>(exact.size())), Exception);
}

TEST(NetlinkViews, NestWalkStopsAtWhatDoesNotFit) {
    NetlinkDatagram d;
    d.attribute(1, 5u).attributeWithLength(200, 2, "x", 1);
    auto bytes = d.exact();
    NetlinkAttributeNest nest(bytes.data(), static_cast<size_t>(bytes.size()));
    size_t count = 0;
    for (const NetlinkAttributeValue& value : nest) {
        EXPECT_EQ(value.type(), 1);
        count++;
    }
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(nest.complete());
}

// ---- the monitor adapter -------------------------------------------------

TEST_F(NetnsTest, MonitorHandsLinkEventsWithoutPrinting) {
    NetlinkMonitorSocket monitor({RTNLGRP_LINK});
    EXPECT_EQ(monitor.readReady([](const NetlinkEvent&) { ADD_FAILURE() << "nothing was ready"; }), 0u);
    sh("ip link set a0 mtu 1300 up");
    bool seen = waitFor(monitor, [](const NetlinkEvent& event) {
        return event.kind() == NetlinkEvent::LINK && event.type() == RTM_NEWLINK && event.link().ifindex == 2 &&
               event.link().ifname == "a0" && event.link().mtu == 1300 && event.link().up();
    });
    EXPECT_TRUE(seen);
    sh("ip link del b0");
    EXPECT_TRUE(waitFor(monitor, [](const NetlinkEvent& event) {
        return event.kind() == NetlinkEvent::LINK && event.removed() && event.link().ifname == "a0";
    }));
}

TEST_F(NetnsTest, MonitorReportsAnOverrun) {
    NetlinkMonitorSocket monitor({RTNLGRP_IPV4_IFADDR}, 1024);
    sh("ip link set a0 up && for i in $(seq 1 200); do echo addr add 10.9.$((i / 250)).$((i % 250 + 1))/32 dev a0; "
       "done | ip -batch -");
    EXPECT_TRUE(waitFor(monitor, [](const NetlinkEvent& event) {
        return event.kind() == NetlinkEvent::OVERRUN && event.lostError() == ENOBUFS;
    }));
}

} // namespace
