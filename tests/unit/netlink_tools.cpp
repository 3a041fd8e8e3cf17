// SPDX-License-Identifier: MIT
// Typed attribute values, family views, the monitor adapter, quiet dumps
// change requests and the mirror on an event loop. ctest-labels: kernel

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkLifetime.h>
#include <velk++/netlink/NetlinkMirror.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkQdiscEntry.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/netlink/NetlinkRuleEntry.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>
#include <velk++/NetlinkSocket.h>

#include "netlink_datagram.h"
#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::NetlinkDatagram;

namespace {

// A private network namespace for one test: lo up, veth b0/a0 (a0 is 2).
class NetnsTest : public ::testing::Test {
protected:
    // Unsharing the network namespace needs root, so the test is skipped for other users. The
    // commands that follow run as children and inherit the new namespace, and so do sockets a test
    // opens later on this thread. The order of creation fixes the indexes the tests use: lo is 1,
    // the veth peer a0 is registered next as 2, and b0 gets 3.
    void SetUp() override {
        VELK_SKIP_UNLESS_ROOT();
        // This must come before the ip commands and before a test opens a socket, since a socket
        // belongs to the namespace that was current when it was made. Without it the links would
        // be created in the host's own network.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(system("ip link set lo up && ip link add b0 type veth peer name a0"), 0);
    }
    // The fatal assertion leaves just this helper, not the test that called it, so a test goes on
    // after a failed command and its later expectations fail too.
    static void sh(const std::string& command) { ASSERT_EQ(system(command.c_str()), 0) << command; }
};

// Reads events until match says yes or ten seconds pass.
bool waitFor(NetlinkMonitorSocket& monitor, const std::function<bool(const NetlinkEvent&)>& match) {
    // A steady clock keeps the limit at ten seconds even when the wall clock is set during the
    // wait.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < until) {
        // The poll waits at most 100 ms, so the deadline is checked again about ten times a second
        // even when no message arrives.
        pollfd entry = {monitor.descriptor(), POLLIN, 0};
        if (poll(&entry, 1, 100) > 0) {
            // One call can hand over several events. Once found is true the short circuit stops
            // calling match, so a match that also records things sees no event after the one it
            // accepted.
            monitor.readReady([&](const NetlinkEvent& event) { found = found || match(event); });
        }
    }
    return found;
}

// ---- typed values --------------------------------------------------------

struct WidthCase {
    // Chooses the typed reader that the case calls.
    NetlinkAttributeValue::Kind kind;
    // The number of bytes supplied, which may be fewer than the kind needs.
    size_t payload;
    // True when the read must succeed; false when it must throw an Exception with EINVAL.
    bool ok;
};

// Reads payloads of a given length through the reader of each kind. Fixed-width kinds must get
// their full width and are refused when a byte or more is missing, while a flag and a string
// accept an empty payload.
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
    // The bytes all differ, so reading too few, too many or the wrong ones changes the number.
    const unsigned char bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    for (const WidthCase& c : cases) {
        // The payload is copied into a buffer of exactly its own length. A reader that goes past
        // the end then leaves the allocation, where a memory checker can notice, instead of
        // quietly picking up the next byte of the array.
        std::vector<char> exact(bytes, bytes + c.payload);
        NetlinkAttributeValue value(7, exact.data(), exact.size());
        // Puts the readers behind one call so that the good and the bad cases share it. The
        // results are widened to uint64_t because a lambda with several returns needs one type.
        // For an address the result is its size, not its content.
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
                // Flags and strings have no number to return, so the length check alone is
                // exercised and the zero stands for "did not throw".
                value.checkKind(c.kind);
                return uint64_t(0);
            }
        };
        if (c.ok) {
            uint64_t expected = 0;
            // The payload is copied over the low bytes of a zeroed number. On a little-endian
            // machine the two bytes 01 02 give 0x0201, or 513, which is what u16() must return
            // once widened.
            memcpy(&expected, bytes, c.payload < 8 ? c.payload : 8);
            uint64_t got = read();
            // For these three kinds the test is that read() did not throw; what it returned is not
            // a number made from the payload.
            if (c.kind != NetlinkAttributeValue::ADDRESS && c.kind != NetlinkAttributeValue::FLAG &&
                c.kind != NetlinkAttributeValue::STRING) {
                EXPECT_EQ(got, expected) << "kind " << c.kind;
            }
        } else {
            try {
                read();
                // Reached when read() returned normally, so a short payload that is accepted fails
                // the test instead of passing unnoticed.
                ADD_FAILURE() << "kind " << c.kind << " of " << c.payload << " bytes read as a value";
            } catch (const Exception& e) {
                EXPECT_EQ(e.getErrno(), EINVAL);
                EXPECT_NE(std::string(e.what()).find("too short"), std::string::npos) << e.what();
            }
        }
    }
}

// Takes addresses from text to bytes, through an attribute and back, and checks that the text
// comes out in the same spelling. It also covers the texts and lengths that must be refused.
TEST(NetlinkValues, AddressesAsValuesAndText) {
    const struct {
        const char* text;
        int family;
        size_t size;
    } cases[] = {{"10.0.0.1", AF_INET, 4},         {"0.0.0.0", AF_INET, 4},   {"255.255.255.255", AF_INET, 4},
                 {"100.10.9.205", AF_INET, 4},     {"fe80::1", AF_INET6, 16}, {"2001:db8::", AF_INET6, 16},
                 {"::ffff:10.0.0.1", AF_INET6, 16}};
    for (const auto& c : cases) {
        NetAddress a = NetAddress::fromText(c.text);
        EXPECT_EQ(a.family(), c.family);
        EXPECT_EQ(a.size(), c.size);
        EXPECT_EQ(a.text(), c.text);
        // The attribute carries bare address bytes with no family, so the caller has to name the
        // family when reading it back.
        NetlinkAttributeValue value(1, reinterpret_cast<const char*>(a.data()), a.size());
        EXPECT_EQ(value.address(c.family), a);
    }
    // Dotted quads are written by hand: each octet as inet_ntop writes it.
    for (unsigned int v = 0; v < 256; v++) {
        // Three of the four positions run through 0 to 255, so octets of one, two and three digits
        // are met at the start, inside and at the end. For v = 9 the quad is 9.0.246.9.
        const unsigned char quad[4] = {static_cast<unsigned char>(v), 0, static_cast<unsigned char>(255 - v),
                                       static_cast<unsigned char>(v)};
        char expected[INET_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET, quad, expected, sizeof(expected)), nullptr);
        EXPECT_EQ(NetlinkAttributeValue(1, reinterpret_cast<const char*>(quad), 4).address(AF_INET).text(), expected);
    }
    // The upper-case F is accepted on input and comes out in lower case, so equal addresses have
    // equal text.
    NetAddress ll = NetAddress::fromLinkLayerText("02:ab:00:00:00:0F");
    EXPECT_EQ(ll.text(), "02:ab:00:00:00:0f");
    EXPECT_EQ(ll.size(), 6u);
    // In order: nothing at all, an IPv4 address of three octets, a trailing colon, a digit that is
    // not hexadecimal, an octet of one digit at the end, and an IPv6 address with two "::" gaps.
    // parse() reports these by returning false, where the from functions throw.
    for (const char* bad : {"", "1.2.3", "02:ab:", "0g:00", "02:ab:0", "fe80::1::2"}) {
        NetAddress out;
        EXPECT_FALSE(NetAddress::parse(bad, out)) << bad;
    }
    EXPECT_THROW(NetAddress::fromLinkLayerText("02::ab"), Exception);
    // An IPv6 address needs 16 bytes.
    char four[4] = {};
    // Four bytes would do for AF_INET; it is the family asked for that makes them too short.
    EXPECT_THROW(NetlinkAttributeValue(1, four, 4).address(AF_INET6), Exception);
}

// A string attribute may or may not carry its terminator, so the reader has to stop at the first
// NUL or at the payload's end, whichever comes first.
TEST(NetlinkValues, StringsStopAtNulOrEnd) {
    // The payload is five bytes long, and the two after the NUL must not appear in the result.
    EXPECT_EQ(NetlinkAttributeValue(1, "a0\0zz", 5).string(), "a0");
    // A length of 3 leaves out the literal's own terminator, so the end of the payload alone ends
    // the string.
    EXPECT_EQ(NetlinkAttributeValue(1, "abc", 3).string(), "abc");
    EXPECT_EQ(NetlinkAttributeValue(1, "", 0).string(), "");
}

// ---- family views --------------------------------------------------------

TEST(NetlinkViews, LinkWithNestsAndUnknownTypes) {
    ifinfomsg info{};
    info.ifi_index = 5;
    // up() on the parsed link is derived from these flags, not from an attribute.
    info.ifi_flags = IFF_UP | IFF_BROADCAST;
    // A datagram used without begin() collects bare attributes with no message header, which is
    // the form a nest's payload needs.
    NetlinkDatagram kindNest;
    kindNest.attribute(IFLA_INFO_KIND, "veth");
    NetlinkDatagram props;
    // The same type appears twice on purpose: the link has to collect both names, in the order
    // they came, and not keep just the last.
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
    // An event holds one family. Asking for another throws, so a caller should look at kind()
    // first.
    EXPECT_THROW(event.route(), Exception);
    // The family's table keeps the unknown type as it came, for a caller that reads it.
    ifinfomsg fixed;
    NetlinkAttributeTable table =
        NetlinkAttributeTable::ofMessage(NetlinkLinkEntry::policy(), bytes.data(), bytes.size(), fixed);
    // The policy has no row for this type, so the parser has no width to check it against. The
    // entry is kept in the table all the same, and the caller's choice of u32() supplies the type.
    EXPECT_EQ(NetlinkLinkEntry::policy().find(0x7e), nullptr);
    ASSERT_TRUE(table.has(0x7e));
    EXPECT_EQ(table.u32(0x7e), 99u);
    EXPECT_EQ(table.nested(IFLA_LINKINFO).string(IFLA_INFO_KIND), "veth");
}

// A known attribute with too few bytes, an address that does not suit the message's family and a
// cut fixed part each make the whole message an error, so no half-filled event comes out.
TEST(NetlinkViews, ShortKnownAttributeOrPayloadIsAnError) {
    ifinfomsg info{};
    // The MTU is a 32-bit attribute, and here it has just two bytes.
    uint16_t two = 1400;
    NetlinkDatagram shortMtu;
    shortMtu.begin(RTM_NEWLINK).payload(info).attribute(IFLA_MTU, &two, sizeof(two)).end();
    auto a = shortMtu.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(a.data(), static_cast<size_t>(a.size())), Exception);
    rtmsg route{};
    // The family in the fixed part decides how long RTA_DST must be. The four bytes below would be
    // a whole address in an AF_INET route, but an AF_INET6 one needs sixteen.
    route.rtm_family = AF_INET6;
    uint32_t v4 = 0x0100000a;
    NetlinkDatagram shortDst;
    shortDst.begin(RTM_NEWROUTE).payload(route).attribute(RTA_DST, &v4, sizeof(v4)).end();
    auto b = shortDst.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(b.data(), static_cast<size_t>(b.size())), Exception);
    NetlinkDatagram cut;
    // The message ends two bytes into the ifaddrmsg, which takes eight, so it fails before an
    // attribute is looked at.
    cut.begin(RTM_NEWADDR).payload(uint16_t(0)).end();
    auto c = cut.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(c.data(), static_cast<size_t>(c.size())), Exception);
}

// A multicast group joined and left, as the kernel sends it for an IPv6 proxy entry.
TEST(NetlinkViews, MulticastGroupOfALink) {
    ifaddrmsg info{};
    info.ifa_family = AF_INET6;
    info.ifa_prefixlen = 128;
    info.ifa_index = 2;
    const unsigned char group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff, 0, 0, 0x77};
    for (uint16_t type : {NetlinkEvent::NEW_MULTICAST, NetlinkEvent::DEL_MULTICAST}) {
        NetlinkDatagram d;
        d.begin(type).payload(info).attribute(IFA_MULTICAST, group, sizeof(group)).end();
        auto bytes = d.exact();
        NetlinkEvent event = NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size()));
        // A group message has the same fixed part as an address message and is read through
        // address(), but it has a kind of its own. A consumer that follows addresses can therefore
        // tell the two apart.
        ASSERT_EQ(event.kind(), NetlinkEvent::MULTICAST);
        EXPECT_EQ(event.removed(), type == NetlinkEvent::DEL_MULTICAST);
        EXPECT_EQ(event.address().ifindex, 2u);
        EXPECT_EQ(event.address().family, AF_INET6);
    }
}

// Builds a route with two nested lists, metrics and nexthops, and checks that both are unpacked. A
// damaged nexthop length must then make the same message fail.
TEST(NetlinkViews, RouteMultipathAndMetrics) {
    rtmsg info{};
    info.rtm_family = AF_INET;
    info.rtm_dst_len = 24;
    // The fixed part says main while RTA_TABLE says 1000. The field is eight bits wide, so a
    // larger table number needs the attribute, and the attribute has to win.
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
        // A nexthop's length covers its header and the attributes behind it: 8 bytes of rtnexthop
        // plus an 8-byte gateway attribute give 16, which is where the next nexthop starts.
        hop.rtnh_len = static_cast<unsigned short>(sizeof(hop) + gw.data().size());
        hop.rtnh_ifindex = static_cast<int>(2 + i);
        hop.rtnh_hops = static_cast<unsigned char>(i);
        // Nexthops are not attributes, so they go in as raw bytes without an attribute header.
        // Sixteen is already a multiple of four, so no padding is needed between them.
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
    ASSERT_EQ(route.metrics().size(), 1u);
    // In the nest the attribute's type is the metric's number and its payload the value, which is
    // why an entry is a pair.
    EXPECT_EQ(route.metrics()[0], (std::pair<uint16_t, uint32_t>(RTAX_MTU, 1300)));
    ASSERT_EQ(route.nexthops().size(), 2u);
    EXPECT_EQ(route.nexthops()[1].ifindex, 3u);
    EXPECT_EQ(route.nexthops()[1].gateway.text(), "10.0.0.3");
    // A nexthop claiming more than the attribute holds is an error.
    std::vector<char> broken(bytes.data(), bytes.data() + bytes.size());
    // RTA_MULTIPATH was added last, so its 32 bytes end the message and this offset is the first
    // nexthop's length field. An attribute added after it would move the target and damage
    // something else.
    size_t hopAt = static_cast<size_t>(bytes.size()) - hops.data().size();
    // On a little-endian machine the length goes from 16 to 127, while the attribute holds 32
    // bytes.
    broken[hopAt] = static_cast<char>(0x7f);
    velktest::ExactBuffer exact(broken);
    EXPECT_THROW(NetlinkEvent::fromMessage(exact.data(), static_cast<size_t>(exact.size())), Exception);
}

// A time left counts below zero once past, rounded toward zero as ip prints it.
TEST(NetlinkViews, LifetimesCountBelowZeroOncePast) {
    // A fixed moment is used for both the start and the reading, so the cases do not depend on how
    // fast the test runs.
    const NetlinkLifetime::Clock::time_point now{};
    const struct {
        long leftMs, laterMs;
        int64_t seconds;
    } cases[] = {{1500, 0, 1}, {1500, 600, 0}, {0, 0, 0}, {-500, 0, 0}, {-1500, 0, -1}, {2000, 4999, -2}};
    for (const auto& c : cases) {
        NetlinkLifetime lifetime = NetlinkLifetime::endingIn(std::chrono::milliseconds(c.leftMs), now);
        // The remainder is cut toward zero, not rounded down. With 2000 ms left, read 4999 ms
        // later, the time is -2999 ms and the answer is -2; with -500 ms it is 0.
        EXPECT_EQ(lifetime.secondsLeft(now + std::chrono::milliseconds(c.laterMs)), c.seconds)
            << c.leftMs << " ms left, read " << c.laterMs << " ms later";
    }
    // A lifetime that was given no end reports FOREVER instead of a count of seconds.
    EXPECT_EQ(NetlinkLifetime().secondsLeft(now), NetlinkLifetime::FOREVER);
    // A route the kernel has yet to collect says so in negative clock ticks.
    rtmsg info{};
    info.rtm_family = AF_INET6;
    info.rtm_type = RTN_UNICAST;
    rta_cacheinfo cache{};
    // The kernel gives this field in clock ticks. At 100 ticks a second the value is -500, which
    // must be read as five seconds ago.
    cache.rta_expires = static_cast<int32_t>(-5 * sysconf(_SC_CLK_TCK));
    NetlinkDatagram d;
    d.begin(RTM_NEWROUTE).payload(info).attribute(RTA_CACHEINFO, &cache, sizeof(cache)).end();
    auto bytes = d.exact();
    NetlinkEvent event = NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size()));
    ASSERT_TRUE(event.route().expiring());
    int64_t left = event.route().expires().secondsLeft();
    // This reading uses the real clock. Cutting toward zero keeps the answer at -5 for almost a
    // second after parsing, and -6 allows for a machine that was slower than that.
    EXPECT_TRUE(left == -5 || left == -6) << left;
}

// The mirror reads a link again on a qdisc message: it needs the link and
// whether the qdisc is the link's root.
TEST(NetlinkViews, QdiscNamesItsLinkAndPlace) {
    // The parent alone decides root(): TC_H_ROOT makes it true for a new and for a deleted qdisc,
    // while the ingress parent and an ordinary class, 0x10001 or 1:1, make it false.
    const struct {
        uint16_t type;
        uint32_t parent;
        const char* kind;
        bool root;
    } cases[] = {{RTM_NEWQDISC, TC_H_ROOT, "pfifo", true},
                 {RTM_DELQDISC, TC_H_ROOT, "tbf", true},
                 {RTM_NEWQDISC, TC_H_INGRESS, "ingress", false},
                 {RTM_NEWQDISC, 0x10001, "pfifo", false}};
    for (const auto& c : cases) {
        tcmsg info{};
        info.tcm_ifindex = 4;
        info.tcm_handle = 0x80500000;
        info.tcm_parent = c.parent;
        NetlinkDatagram d;
        // Ingress sends its options empty.
        d.begin(c.type).payload(info).attribute(TCA_KIND, c.kind).attribute(TCA_OPTIONS, "", 0).end();
        auto bytes = d.exact();
        NetlinkEvent event = NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size()));
        ASSERT_EQ(event.kind(), NetlinkEvent::QDISC) << c.kind;
        EXPECT_EQ(event.removed(), c.type == RTM_DELQDISC);
        EXPECT_EQ(event.qdisc().ifindex, 4);
        EXPECT_EQ(event.qdisc().handle, 0x80500000u);
        EXPECT_EQ(event.qdisc().kind, c.kind);
        EXPECT_EQ(event.qdisc().root(), c.root) << c.kind;
        EXPECT_THROW(event.link(), Exception);
    }
    NetlinkDatagram cut;
    // Four bytes stand where a tcmsg of twenty is expected.
    cut.begin(RTM_NEWQDISC).payload(uint32_t(0)).end();
    auto bytes = cut.exact();
    EXPECT_THROW(NetlinkEvent::fromMessage(bytes.data(), static_cast<size_t>(bytes.size())), Exception);
}

// The second attribute has a length that does not fit what is there. The walk hands over what came
// before it and then ends without throwing.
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
    // The loop ends the same way for a good and for a damaged nest, so complete() has to be asked
    // afterwards by a caller that cares.
    EXPECT_FALSE(nest.complete());
}

// ---- the monitor adapter -------------------------------------------------

TEST_F(NetnsTest, MonitorHandsLinkEventsWithoutPrinting) {
    // The socket joins the group before the commands below run. Multicast messages are not kept
    // for later listeners, so a change made before this line would never be seen.
    NetlinkMonitorSocket monitor({RTNLGRP_LINK});
    // With nothing queued the call returns 0 at once instead of waiting, which lets waitFor() and
    // an event loop call it freely.
    EXPECT_EQ(monitor.readReady([](const NetlinkEvent&) { ADD_FAILURE() << "nothing was ready"; }), 0u);
    sh("ip link set a0 mtu 1300 up");
    bool seen = waitFor(monitor, [](const NetlinkEvent& event) {
        // One command can cause several link messages, with the MTU changed in one and the flags
        // in a later one. The conditions are therefore tested together on a single event, and
        // earlier ones are passed over.
        return event.kind() == NetlinkEvent::LINK && event.type() == RTM_NEWLINK && event.link().ifindex == 2 &&
               event.link().ifname == "a0" && event.link().mtu == 1300 && event.link().up();
    });
    EXPECT_TRUE(seen);
    // Deleting one end of a veth pair removes the other. The message about a0 is therefore a
    // consequence, and it must still carry the name of the link that is gone.
    sh("ip link del b0");
    EXPECT_TRUE(waitFor(monitor, [](const NetlinkEvent& event) {
        return event.kind() == NetlinkEvent::LINK && event.removed() && event.link().ifname == "a0";
    }));
}

// ---- only the kernel's datagrams ----------------------------------------

uint32_t portOf(int fd) {
    // The address starts zeroed, so the result is 0 for a socket that has no port yet and also
    // when getsockname() fails.
    sockaddr_nl address = {};
    socklen_t size = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return address.nl_pid;
}

// A process with CAP_NET_ADMIN may send to any netlink socket's port.
class Forger {
public:
    Forger() : fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
    ~Forger() { ::close(fd); }
    // Its own port (given by the kernel at the first send).
    uint32_t port() const { return portOf(fd); }
    // Sends to one port, not to a group, since nl_groups stays zero. The first send also gives
    // this socket its own port, so port() is useful only afterwards.
    void send(const NetlinkDatagram& d, uint32_t port) {
        sockaddr_nl to = {};
        to.nl_family = AF_NETLINK;
        to.nl_pid = port;
        ASSERT_EQ(sendto(fd, d.data().data(), d.data().size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
                  static_cast<ssize_t>(d.data().size()))
            << strerror(errno);
    }

private:
    int fd;
};

// The link message the kernel would send for a link called name.
NetlinkDatagram forgedLink(const char* name) {
    ifinfomsg info = {};
    info.ifi_index = 77;
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK).payload(info).attribute(IFLA_IFNAME, name).end();
    return d;
}

// The acknowledgement ("Success") of request seq, addressed to port.
NetlinkDatagram forgedSuccess(uint32_t seq, uint32_t port) {
    // The error field stays zero, which is how netlink says that a request succeeded.
    nlmsgerr success = {};
    // An acknowledgement repeats the header of the request it answers, so the sequence number and
    // port stand both here and in the outer header.
    success.msg.nlmsg_seq = seq;
    success.msg.nlmsg_pid = port;
    NetlinkDatagram ack;
    ack.begin(NLMSG_ERROR, 0, seq, port).payload(success).end();
    return ack;
}

TEST_F(NetnsTest, MonitorTakesOnlyTheKernelsDatagrams) {
    NetlinkMonitorSocket monitor({RTNLGRP_LINK});
    Forger forger;
    // The forged message is queued before the real change is made. By the time a0 is seen the
    // monitor has already dealt with it, so its absence proves that it was dropped and is not just
    // late.
    forger.send(forgedLink("forged0"), monitor.routeSocket().portId());
    sh("ip link set a0 up");
    bool forged = false;
    EXPECT_TRUE(waitFor(monitor, [&](const NetlinkEvent& event) {
        forged = forged || (event.kind() == NetlinkEvent::LINK && event.link().ifname == "forged0");
        return event.kind() == NetlinkEvent::LINK && event.link().ifname == "a0";
    }));
    EXPECT_FALSE(forged);
    // The dropped datagram is counted, so a test or a program can tell "none came" from "one was
    // ignored".
    EXPECT_EQ(monitor.routeSocket().ignoredDatagrams(), 1u);
}

TEST_F(NetnsTest, AForgedAcknowledgementIsNotTheKernelsAnswer) {
    auto socket = std::make_unique<NetlinkRouteSocket>();
    // The port has to be read here, because the next line moves the socket into the client and
    // leaves this pointer null.
    uint32_t port = socket->portId();
    NetlinkClient client(std::move(socket));
    // The client's first request has sequence number 1: a forger that guesses
    // it, and the port, answers "done" before the kernel can.
    Forger forger;
    forger.send(forgedSuccess(1, port), port);
    // Link 99 does not exist, so the kernel's own answer is ENODEV. Taking the forged
    // acknowledgement, which is first in the queue, would give 0 instead.
    EXPECT_EQ(client.setMtu(99, 1280), ENODEV);
}

TEST_F(NetnsTest, TheRequestProgramsTakeOnlyTheKernelsAcknowledgement) {
    SocketNetlink socket(RAW);
    SockAddrNetlink local(nullptr);
    ASSERT_EQ(socket.bind(local), 0);
    uint32_t port = portOf(socket.getSocket());
    Forger forger;
    forger.send(forgedSuccess(0, port), port);
    // A request the kernel refuses: delete a link that does not exist.
    NetlinkDatagram remove;
    ifinfomsg info = {};
    info.ifi_index = 99;
    // NLM_F_ACK asks for an answer in the successful case too, so the reader waits for one message
    // whatever the outcome.
    remove.begin(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, 1).payload(info).end();
    ASSERT_EQ(::send(socket.getSocket(), remove.data().data(), remove.data().size(), 0),
              static_cast<ssize_t>(remove.data().size()));
    NetlinkReply<ifinfomsg, 4096> reply;
    // The kernel's answer is printed on stdout and the note about the ignored datagram on stderr.
    // Both captures start before acknowledge() so that each text can be checked on its own.
    velktest::CapturedStdout out;
    testing::internal::CaptureStderr();
    // True means that the kernel's answer arrived, not that the request was granted: here the
    // answer is ENODEV and the call still returns true.
    EXPECT_TRUE(NetlinkReplyLoop::acknowledge(socket, reply));
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.text().find(strerror(ENODEV)), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("Success"), std::string::npos) << out.text();
    // The port can be compared now because the forger has already sent something; before that it
    // would be 0.
    EXPECT_EQ(said,
              "recv: ignored 1 datagram not sent by the kernel (from port " + std::to_string(forger.port()) + ")\n")
        << said;
}

TEST_F(NetnsTest, MonitorReportsAnOverrun) {
    NetlinkMonitorSocket monitor({RTNLGRP_IPV4_IFADDR}, 1024);
    sh("ip link set a0 up && for i in $(seq 1 200); do echo addr add 10.9.$((i / 250)).$((i % 250 + 1))/32 dev a0; "
       "done | ip -batch -");
    // The loss has to arrive as an event of its own, since a program that follows changes must
    // know that its picture may be out of date.
    EXPECT_TRUE(waitFor(monitor, [](const NetlinkEvent& event) {
        return event.kind() == NetlinkEvent::OVERRUN && event.lostError() == ENOBUFS;
    }));
}

// ---- quiet dumps against a stand-in socket -------------------------------

// Answers each request from a script: script(seq, attempt) gives the
// datagrams the "kernel" sends back.
class ScriptedChannel : public NetlinkChannel {
public:
    static constexpr uint32_t PORT = 4242;
    using Script = std::function<std::vector<NetlinkDatagram>(uint32_t seq, int attempt)>;
    // The counter belongs to the caller and must outlive the channel. It lets a test read the
    // number of requests after the channel has been handed to the client.
    explicit ScriptedChannel(Script s, int* sentCount) : script(std::move(s)), sends(sentCount) {}
    // Takes the sequence number from the request and queues the script's answers before returning,
    // so a reply is ready at the first receive. The count goes up before the script is called, so
    // its first attempt is number 1.
    void send(const void* bytes, size_t length) override {
        nlmsghdr header;
        ASSERT_GE(length, sizeof(header));
        // The header is copied out because the caller's bytes need not be aligned for an nlmsghdr.
        memcpy(&header, bytes, sizeof(header));
        (*sends)++;
        for (const NetlinkDatagram& d : script(header.nlmsg_seq, *sends)) {
            queue.push_back(d.data());
        }
    }
    // One call gives one datagram, as a real netlink socket does, so the way messages are grouped
    // in a script is what the client sees.
    ssize_t receive(int) override {
        if (queue.empty()) {
            errno = EAGAIN; // a real socket would block: the client read too far
            return -1;
        }
        // The datagram is moved out of the queue into a member so that data() stays valid until
        // the next receive.
        current = queue.front();
        queue.pop_front();
        return static_cast<ssize_t>(current.size());
    }
    const char* data() const override { return current.data(); }
    bool truncated() const override { return false; }
    uint32_t portId() const override { return PORT; }
    size_t pending() const { return queue.size(); }

private:
    Script script;
    int* sends;
    std::deque<std::vector<char>> queue;
    std::vector<char> current;
};

// Appends a link message to d and returns it, so several calls on one datagram put several
// messages in it. The defaults describe a normal dump answer; a test overrides flags or pid to
// make an interrupted or a stray one.
NetlinkDatagram& linkMessage(NetlinkDatagram& d, uint32_t seq, int index, uint16_t flags = NLM_F_MULTI,
                             uint32_t pid = ScriptedChannel::PORT) {
    ifinfomsg info{};
    info.ifi_index = index;
    return d.begin(RTM_NEWLINK, flags, seq, pid).payload(info).attribute(IFLA_IFNAME, "l").end();
}

// Ends a dump. The payload is 0 for success or a negative errno. The flag NLM_F_ACK_TLVS is set
// just when a text follows, since it is what tells the reader that attributes stand behind the
// error.
NetlinkDatagram& doneMessage(NetlinkDatagram& d, uint32_t seq, int32_t error = 0, const char* text = nullptr) {
    d.begin(NLMSG_DONE, static_cast<uint16_t>(NLM_F_MULTI | (text != nullptr ? NLM_F_ACK_TLVS : 0)), seq,
            ScriptedChannel::PORT)
        .payload(error);
    if (text != nullptr) {
        d.attribute(NLMSGERR_ATTR_MSG, text);
    }
    return d.end();
}

struct DumpRun {
    // The links handed to the callback, in order, including one whose callback then threw.
    std::vector<int> indexes;
    int sends = 0;
    // Zero for a clean run, a positive errno for an Exception of the library, and -1 for another
    // exception, such as one thrown by the callback.
    int error = 0;
    std::string what;
};

// Runs one dump against a script and turns its outcome, including an exception, into a value the
// tests can compare. The extra callback runs after the index is recorded, so a test that throws
// from it still sees which link was being handled.
DumpRun runDump(ScriptedChannel::Script script, std::function<void(const NetlinkEvent&)> extra = nullptr,
                bool asItComes = false) {
    DumpRun run;
    auto channel = std::make_unique<ScriptedChannel>(std::move(script), &run.sends);
    // The client takes ownership of the channel, so this pointer is good just while the client
    // lives. It is used once more, before the function returns.
    ScriptedChannel* raw = channel.get();
    NetlinkClient client(std::move(channel));
    try {
        auto each = [&](const NetlinkEvent& event) {
            run.indexes.push_back(event.link().ifindex);
            if (extra) {
                extra(event);
            }
        };
        if (asItComes) {
            client.dumpAsItComes(NetlinkClient::dumpRequest(RTM_GETLINK), each);
        } else {
            client.dump(RTM_GETLINK, each);
        }
    } catch (const Exception& e) {
        // The library's own exception is caught first because the general handler below has no
        // errno to keep.
        run.error = e.getErrno();
        run.what = e.what();
    } catch (const std::exception& e) {
        run.error = -1;
        run.what = e.what();
    }
    // Checked for failed runs as well: an answer left unread would be taken for part of the reply
    // to the next request on the same socket.
    EXPECT_EQ(raw->pending(), 0u) << "the dump was not drained";
    return run;
}

TEST(NetlinkDump, EndsOnDoneWhereverItStands) {
    // Done behind data in one datagram; a stray and a stale message ignored.
    DumpRun run = runDump([](uint32_t seq, int) {
        NetlinkDatagram first, second;
        linkMessage(first, seq, 1);
        // The first request has sequence number 1, so this message carries 0. It has the right
        // port, and the sequence number alone must rule it out.
        linkMessage(first, seq - 1, 99);                                     // an earlier request's answer
        linkMessage(first, seq, 98, NLM_F_MULTI, ScriptedChannel::PORT + 1); // another socket's
        linkMessage(second, seq, 2);
        doneMessage(second, seq);
        return std::vector<NetlinkDatagram>{first, second};
    });
    EXPECT_EQ(run.error, 0) << run.what;
    EXPECT_EQ(run.indexes, (std::vector<int>{1, 2}));
    // Ignored messages must not count as a damaged dump, which would show here as a second
    // request.
    EXPECT_EQ(run.sends, 1);
}

TEST(NetlinkDump, ErrorInDoneOrErrorMessageCarriesErrnoAndText) {
    DumpRun inDone = runDump([](uint32_t seq, int) {
        NetlinkDatagram d;
        linkMessage(d, seq, 1);
        // The error is negative on the wire and positive in the exception.
        doneMessage(d, seq, -EOPNOTSUPP, "dump not supported here");
        return std::vector<NetlinkDatagram>{d};
    });
    EXPECT_EQ(inDone.error, EOPNOTSUPP);
    EXPECT_NE(inDone.what.find("dump not supported here"), std::string::npos) << inDone.what;
    // Link 1 was received before the error but was not handed over: dump() holds its events back
    // until the end is known to be good.
    EXPECT_TRUE(inDone.indexes.empty());
    DumpRun inError = runDump([](uint32_t seq, int) {
        NetlinkDatagram d;
        nlmsghdr request{};
        request.nlmsg_seq = seq;
        nlmsgerr e{};
        e.error = -EPERM;
        e.msg = request;
        // NLM_F_CAPPED says that just the header of the request is repeated. The attributes
        // therefore start right behind the nlmsgerr, and a reader that skipped the whole request
        // would miss the text.
        d.begin(NLMSG_ERROR, NLM_F_CAPPED | NLM_F_ACK_TLVS, seq, ScriptedChannel::PORT)
            .payload(e)
            .attribute(NLMSGERR_ATTR_MSG, "not allowed")
            .end();
        return std::vector<NetlinkDatagram>{d};
    });
    EXPECT_EQ(inError.error, EPERM);
    EXPECT_NE(inError.what.find("not allowed"), std::string::npos) << inError.what;
}

TEST(NetlinkDump, InterruptedDumpIsReadAgainThenGivesUp) {
    // Interrupted twice, then whole: the callback sees one clean dump.
    DumpRun retried = runDump([](uint32_t seq, int attempt) {
        NetlinkDatagram d;
        // The attempt number doubles as the link's index, so the result shows which attempt the
        // callback was given. Attempts 1 and 2 are marked as interrupted and thrown away, and the
        // expected list is just 3.
        linkMessage(d, seq, attempt, attempt < 3 ? NLM_F_MULTI | NLM_F_DUMP_INTR : NLM_F_MULTI);
        doneMessage(d, seq);
        return std::vector<NetlinkDatagram>{d};
    });
    EXPECT_EQ(retried.error, 0) << retried.what;
    EXPECT_EQ(retried.indexes, (std::vector<int>{3}));
    EXPECT_EQ(retried.sends, 3);
    DumpRun never = runDump([](uint32_t seq, int) {
        NetlinkDatagram d;
        linkMessage(d, seq, 1, NLM_F_MULTI | NLM_F_DUMP_INTR);
        doneMessage(d, seq);
        return std::vector<NetlinkDatagram>{d};
    });
    // A dump that never comes out whole ends in EAGAIN after a fixed number of requests, and the
    // callback sees none of the inconsistent answers.
    EXPECT_EQ(never.error, EAGAIN);
    EXPECT_EQ(never.sends, NetlinkClient::MAX_DUMP_ATTEMPTS);
    EXPECT_TRUE(never.indexes.empty());
}

TEST(NetlinkDump, CallbackExceptionReachesCallerAfterDrain) {
    // Both ways of dumping: whole, and handed over as it comes (three datagrams).
    for (bool asItComes : {false, true}) {
        SCOPED_TRACE(asItComes ? "as it comes" : "whole");
        DumpRun run = runDump(
            [](uint32_t seq, int) {
                NetlinkDatagram a, b, c;
                linkMessage(a, seq, 1);
                linkMessage(a, seq, 2);
                linkMessage(b, seq, 3);
                linkMessage(c, seq, 4);
                doneMessage(c, seq);
                return std::vector<NetlinkDatagram>{a, b, c};
            },
            [](const NetlinkEvent& event) {
                if (event.link().ifindex == 1) {
                    throw std::runtime_error("the user's own failure");
                }
            },
            asItComes);
        // The value -1 shows that the callback's own exception came through and was not turned
        // into one of the library's.
        EXPECT_EQ(run.error, -1);
        EXPECT_EQ(run.what, "the user's own failure");
        // After the throw the callback is not called again, although links 2, 3 and 4 are still
        // read.
        EXPECT_EQ(run.indexes, (std::vector<int>{1}));
    }
}

// ---- change requests against the kernel ------------------------------------

// The output of a command.
std::string capture(const std::string& command) {
    // Returns what was printed so far and drops the exit status, so a command that fails or cannot
    // be started mostly shows up as a text without the expected part.
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        out.append(chunk, n);
    }
    pclose(pipe);
    return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Makes changes through the client and checks them with ip, a separate reader, so an error shared
// by the client's writing and reading code cannot hide.
TEST_F(NetnsTest, LinkChangeRequests) {
    NetlinkClient client;
    EXPECT_EQ(client.setMtu(2, 1280), 0);
    // Requests go by index, so 2 still names the link afterwards. The rename comes while the link
    // is down, since many kernels refuse to rename one that is up.
    EXPECT_EQ(client.rename(2, "renamed0"), 0);
    EXPECT_EQ(client.setLinkUp(2, true), 0);
    std::string shown = capture("ip -o link show dev renamed0");
    EXPECT_TRUE(contains(shown, "mtu 1280")) << shown;
    EXPECT_TRUE(contains(shown, "BROADCAST,MULTICAST,UP")) << shown;
    EXPECT_EQ(client.setLinkUp(2, false), 0);
    // The comma keeps the search to the flag itself: LOWER_UP, for one, does not contain ",UP".
    EXPECT_FALSE(contains(capture("ip -o link show dev renamed0"), ",UP"));
    EXPECT_EQ(client.setMtu(99, 1280), ENODEV);
    // An MTU of 10 is below the smallest one the device accepts, so this refusal is about the
    // value, where the one above is about the link.
    EXPECT_EQ(client.setMtu(2, 10), EINVAL);
    EXPECT_FALSE(client.lastErrorText().empty());
    // The dump sees the changes.
    std::vector<std::string> names;
    client.dump(RTM_GETLINK, [&](const NetlinkEvent& event) { names.push_back(event.link().ifname); });
    // The kernel dumps links by ascending index, 1 to 3, so the renamed link keeps its place in
    // the middle.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "renamed0", "b0"}));
}

TEST_F(NetnsTest, AddressChangeRequests) {
    sh("ip link set a0 up");
    NetlinkClient client;
    NetlinkAddressEntry v4;
    v4.family = AF_INET;
    v4.ifindex = 2;
    v4.prefixlen = 24;
    v4.local = NetAddress::fromText("10.0.0.1");
    v4.broadcast = NetAddress::fromText("10.0.0.255");
    v4.label = "a0:x";
    // Starting from a copy keeps the family and link. The broadcast address and label have to be
    // cleared, or they would be sent along with the point-to-point address.
    NetlinkAddressEntry p2p = v4;
    p2p.local = NetAddress::fromText("10.5.0.1");
    p2p.peer = NetAddress::fromText("10.5.0.2");
    p2p.prefixlen = 32;
    p2p.broadcast = NetAddress();
    p2p.label.clear();
    NetlinkAddressEntry v6;
    v6.family = AF_INET6;
    v6.ifindex = 2;
    v6.prefixlen = 64;
    v6.local = NetAddress::fromText("2001:db8::1");
    // Without duplicate address detection the address is usable at once and does not start out as
    // tentative.
    v6.flags = IFA_F_NODAD;
    for (const NetlinkAddressEntry* a : {&v4, &p2p, &v6}) {
        EXPECT_EQ(client.addAddress(*a), 0) << a->local.text() << " " << client.lastErrorText();
    }
    EXPECT_EQ(client.addAddress(v4), EEXIST);
    std::string shown = capture("ip -o addr show dev a0");
    EXPECT_TRUE(contains(shown, "inet 10.0.0.1/24 brd 10.0.0.255 scope global a0:x")) << shown;
    EXPECT_TRUE(contains(shown, "inet 10.5.0.1 peer 10.5.0.2/32")) << shown;
    EXPECT_TRUE(contains(shown, "inet6 2001:db8::1/64")) << shown;
    size_t seen = 0;
    client.dump(RTM_GETADDR, [&](const NetlinkEvent& event) {
        const NetlinkAddressEntry& a = event.address();
        // The link is compared too, and addresses the test did not make are left out, so the sum
        // is 3 when each of the three was dumped once.
        seen += (a.ifindex == 2 &&
                 (a.local == v4.local || (a.local == p2p.local && a.peer == p2p.peer) || a.local == v6.local))
                    ? 1
                    : 0;
    });
    EXPECT_EQ(seen, 3u);
    for (const NetlinkAddressEntry* a : {&v4, &p2p, &v6}) {
        EXPECT_EQ(client.removeAddress(*a), 0) << a->local.text();
    }
    // The address is already gone, and for addresses the kernel reports that as EADDRNOTAVAIL, not
    // ENOENT.
    EXPECT_EQ(client.removeAddress(v6), EADDRNOTAVAIL);
    shown = capture("ip -o addr show dev a0");
    EXPECT_FALSE(contains(shown, "10.0.0.1") || contains(shown, "2001:db8::1")) << shown;
}

// ip's own spelling of each route protocol and scope is the table's, and a
// value without a row comes out as its number.
TEST_F(NetnsTest, NameTablesSpellAsIpDoes) {
    using namespace names;
    std::vector<std::pair<std::string, std::string>> expected; // dst, fields ip must print
    std::string commands;
    // Gives each route a destination of its own, 10.N.0.0/16, by which it is found again in ip's
    // output. The commands are joined with "&&", so the first that fails stops the rest.
    auto add = [&](unsigned int second, const std::string& how, const std::string& field) {
        std::string dst = "10." + std::to_string(second) + ".0.0/16";
        commands += "ip route add " + dst + " dev lo table 100 " + how + " && ";
        expected.emplace_back(dst, field);
    };
    unsigned int second = 0;
    for (const ProtocolRow& row : PROTOCOLS) {
        add(second++, "proto " + std::to_string(row.value), std::string("\"protocol\":\"") + row.ip + "\"");
    }
    // This protocol has no row in the table, so the number itself must come out, as a string.
    add(second++, "proto 17", "\"protocol\":\"17\"");
    for (const ScopeRow& row : SCOPES) {
        if (row.value != 255) { // the kernel takes no route of scope nowhere
            add(second++, "scope " + std::to_string(row.value), std::string("\"scope\":\"") + row.ip + "\"");
        }
    }
    add(second++, "scope 7", "\"scope\":\"7\"");
    // The closing "true" completes the last "&&" left by add().
    sh(commands + "true");
    // The -d option makes ip print the protocol and scope even where it would normally leave out
    // the usual value.
    std::string out = capture("ip -d -j route show table 100");
    for (const auto& e : expected) {
        size_t at = out.find("\"dst\":\"" + e.first + "\"");
        ASSERT_NE(at, std::string::npos) << e.first << " in " << out;
        // The search is cut at the route's closing brace, so that a field of the next route cannot
        // satisfy it.
        size_t end = out.find('}', at);
        EXPECT_TRUE(contains(out.substr(at, end - at), e.second)) << e.first << ": " << out.substr(at, end - at);
    }
}

TEST_F(NetnsTest, RouteChangeRequests) {
    // The addresses give the two gateways a directly connected network. Without it the kernel
    // would refuse the routes as having no reachable gateway.
    sh("ip link set a0 up && ip addr add 10.0.0.1/24 dev a0 && ip -6 addr add 2001:db8::1/64 dev a0 nodad");
    NetlinkClient client;
    NetlinkRouteEntry via;
    via.family = AF_INET;
    via.dst = NetAddress::fromText("10.1.0.0");
    via.dstLen = 16;
    via.gateway = NetAddress::fromText("10.0.0.2");
    via.oif = 2;
    via.priority = 7;
    NetlinkRouteEntry hole;
    hole.family = AF_INET;
    hole.dst = NetAddress::fromText("10.2.0.0");
    hole.dstLen = 24;
    // A blackhole drops packets itself, so it needs neither a gateway nor an outgoing link.
    hole.type = RTN_BLACKHOLE;
    // Table 1000 does not fit the eight-bit field of the fixed part, so the request must carry it
    // as an attribute.
    hole.table = 1000;
    NetlinkRouteEntry v6;
    v6.family = AF_INET6;
    v6.dst = NetAddress::fromText("2001:db8:1::");
    v6.dstLen = 48;
    v6.oif = 2;
    v6.type = RTN_UNREACHABLE;
    v6.oif = 0;
    NetlinkRouteEntry v6via;
    v6via.family = AF_INET6;
    // A default route has prefix length 0, and dst is left empty.
    v6via.dstLen = 0; // default
    v6via.gateway = NetAddress::fromText("2001:db8::2");
    v6via.oif = 2;
    for (const NetlinkRouteEntry* r : {&via, &hole, &v6, &v6via}) {
        EXPECT_EQ(client.addRoute(*r), 0) << r->dst.text() << " " << client.lastErrorText();
    }
    EXPECT_EQ(client.addRoute(via), EEXIST);
    std::string shown = capture("ip route show table all");
    EXPECT_TRUE(contains(shown, "10.1.0.0/16 via 10.0.0.2 dev a0 metric 7")) << shown;
    EXPECT_TRUE(contains(shown, "blackhole 10.2.0.0/24 table 1000")) << shown;
    shown = capture("ip -6 route show table all");
    EXPECT_TRUE(contains(shown, "unreachable 2001:db8:1::/48")) << shown;
    EXPECT_TRUE(contains(shown, "default via 2001:db8::2 dev a0")) << shown;
    NetlinkRouteEntry replaced = via;
    replaced.gateway = NetAddress::fromText("10.0.0.3");
    // The destination, prefix length and metric are the same, so the kernel swaps the route in
    // place. Adding it with another metric would leave two routes side by side.
    EXPECT_EQ(client.replaceRoute(replaced), 0);
    EXPECT_TRUE(contains(capture("ip route show"), "10.1.0.0/16 via 10.0.0.3 dev a0 metric 7"));
    size_t found = 0;
    client.dump(RTM_GETROUTE, [&](const NetlinkEvent& event) {
        const NetlinkRouteEntry& r = event.route();
        // Each of the two lines can match one route. The total of 2 thus shows the blackhole in
        // its large table and the replaced route with its new gateway.
        found += (r.table == 1000 && r.type == RTN_BLACKHOLE && r.dst == hole.dst) ? 1 : 0;
        found += (r.family == AF_INET && r.dst == via.dst && r.gateway == replaced.gateway) ? 1 : 0;
    });
    EXPECT_EQ(found, 2u);
    // The list holds the replaced route, not the first one, whose gateway no longer matches what
    // the kernel has.
    for (const NetlinkRouteEntry* r : {&replaced, &hole, &v6, &v6via}) {
        EXPECT_EQ(client.removeRoute(*r), 0) << r->dst.text() << " " << client.lastErrorText();
    }
    EXPECT_EQ(client.removeRoute(hole), ESRCH);
    EXPECT_FALSE(contains(capture("ip route show table all"), "10.1.0.0"));
}

TEST_F(NetnsTest, NeighbourChangeRequests) {
    sh("ip link set a0 up && ip addr add 10.0.0.1/24 dev a0 && ip -6 addr add 2001:db8::1/64 dev a0 nodad");
    NetlinkClient client;
    NetlinkNeighbourEntry v4;
    v4.family = AF_INET;
    v4.ifindex = 2;
    v4.dst = NetAddress::fromText("10.0.0.9");
    v4.lladdr = NetAddress::fromLinkLayerText("02:00:00:00:00:09");
    v4.state = NUD_PERMANENT;
    NetlinkNeighbourEntry v6 = v4;
    v6.family = AF_INET6;
    v6.dst = NetAddress::fromText("2001:db8::9");
    // A reachable entry ages, where a permanent one stays. The check below therefore looks for its
    // address but not for its state.
    v6.state = NUD_REACHABLE;
    EXPECT_EQ(client.addNeighbour(v4), 0) << client.lastErrorText();
    EXPECT_EQ(client.addNeighbour(v6), 0) << client.lastErrorText();
    std::string shown = capture("ip neigh show dev a0");
    EXPECT_TRUE(contains(shown, "10.0.0.9 lladdr 02:00:00:00:00:09 PERMANENT")) << shown;
    EXPECT_TRUE(contains(shown, "2001:db8::9 lladdr 02:00:00:00:00:09")) << shown;
    EXPECT_EQ(client.removeNeighbour(v4), 0);
    EXPECT_EQ(client.removeNeighbour(v6), 0);
    EXPECT_EQ(client.removeNeighbour(v4), ENOENT);
    EXPECT_FALSE(contains(capture("ip neigh show dev a0"), "10.0.0.9"));
}

// ---- the mirror on an event loop -----------------------------------------

// Runs loop until done() holds or ten seconds pass; done() is polled every few
// milliseconds, so it may look at anything the callbacks changed.
bool runUntil(EventLoop& loop, const std::function<bool()>& done) {
    // Works on the loop's own thread: a timer asks done() every 5 ms and stops the loop when it
    // holds or time is up. The result is the last answer, so a timeout gives false.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool met = done();
    EventLoop::TimerId check = loop.every(std::chrono::milliseconds(5), [&](uint64_t) {
        met = done();
        if (met || std::chrono::steady_clock::now() >= until) {
            loop.stop();
        }
    });
    // A condition that held from the start needs no run.
    if (!met) {
        loop.run();
    }
    // The timer's callback refers to local variables of this function, so it must be cancelled
    // before they go away, even when the loop never ran.
    loop.cancelTimer(check);
    return met;
}

bool hasLink(const NetlinkMirror& mirror, const std::string& name) {
    for (const auto& item : mirror.links()) {
        if (item.second.ifname == name) {
            return true;
        }
    }
    return false;
}

// The main-table route to 10.7.0.0/24, if the mirror holds it.
const NetlinkRouteEntry* connectedRoute(const NetlinkMirror& mirror) {
    NetAddress net = NetAddress::fromText("10.7.0.0");
    for (const auto& item : mirror.routes()) {
        const NetlinkRouteEntry& r = item.second;
        if (r.table == RT_TABLE_MAIN && r.dstLen == 24 && r.dst == net) {
            // The pointer leads into the mirror's own table. Use it before the loop runs again,
            // since a later message may remove the route.
            return &r;
        }
    }
    return nullptr;
}

// Compares parsed addresses, not texts, so the spelling of dst does not matter.
bool hasNeighbour(const NetlinkMirror& mirror, const std::string& dst) {
    NetAddress wanted = NetAddress::fromText(dst);
    return std::any_of(mirror.neighbours().begin(), mirror.neighbours().end(),
                       [&](const auto& item) { return item.second.dst == wanted; });
}

// ---- the rule family against ip -j rule show ---------------------------------

// A rule as `ip -j rule show` prints it: its keys, in its order.
std::string ipJson(const NetlinkRuleEntry& r) {
    // The result is compared with ip's output as text, so the order of the keys and the use of
    // quotes count as much as the values. Moving a block changes the outcome.
    std::string s = "{\"priority\":" + std::to_string(r.priority);
    char hex[16];
    // Numbers and the null that marks a bare flag go in without quotes.
    auto field = [&s](const char* name, const std::string& value, bool quoted) {
        s += std::string(",\"") + name + "\":" + (quoted ? "\"" + value + "\"" : value);
    };
    if (r.inverted()) {
        field("not", "null", false);
    }
    if (r.srcLen > 0) {
        field("src", r.src.text(), true);
        field("srclen", std::to_string(r.srcLen), false);
    } else {
        // A rule without a source prefix is printed with "all", while a missing destination is
        // left out altogether.
        field("src", "all", true);
    }
    if (r.dstLen > 0) {
        field("dst", r.dst.text(), true);
        field("dstlen", std::to_string(r.dstLen), false);
    }
    if (r.tos != 0) {
        snprintf(hex, sizeof(hex), "0x%x", r.tos);
        field("tos", hex, true);
    }
    if (r.fwmark != 0 || r.fwmask != 0) {
        snprintf(hex, sizeof(hex), "0x%x", r.fwmark);
        field("fwmark", hex, true);
        // A full mask is the usual one and is not printed. Mark 0x10 with mask 0xff gives both
        // keys, mark 5 with a full mask just "fwmark":"0x5".
        if (r.fwmask != 0xffffffffu) {
            snprintf(hex, sizeof(hex), "0x%x", r.fwmask);
            field("fwmask", hex, true);
        }
    }
    if (!r.iifname.empty()) {
        field("iif", r.iifname, true);
    }
    if (!r.oifname.empty()) {
        field("oif", r.oifname, true);
    }
    if (r.l3mdev) {
        field("l3mdev", "null", false);
    }
    if (r.uids.present) {
        field("uid_start", std::to_string(r.uids.start), false);
        field("uid_end", std::to_string(r.uids.end), false);
    }
    if (r.ipproto != 0) {
        const protoent* p = getprotobynumber(r.ipproto);
        // The name comes from the system's protocol list: 6 is normally "tcp". Without an entry
        // the number is printed, still in quotes.
        field("ipproto", p != nullptr ? p->p_name : std::to_string(r.ipproto), true);
    }
    for (auto port : {std::make_pair("sport", &r.sport), std::make_pair("dport", &r.dport)}) {
        if (!port.second->present) {
            continue;
        }
        // A range of one port is printed as a single number: 80 to 80 gives "sport":80, while 1000
        // to 2000 gives dport_start and dport_end.
        if (port.second->start == port.second->end) {
            field(port.first, std::to_string(port.second->start), false);
        } else {
            field((std::string(port.first) + "_start").c_str(), std::to_string(port.second->start), false);
            field((std::string(port.first) + "_end").c_str(), std::to_string(port.second->end), false);
        }
    }
    if (r.table != 0) {
        field("table", r.tableName(), true);
    }
    // Zero is a real setting here, so "not set" is -1 and the test is for zero or above.
    if (r.suppressPrefixlen >= 0) {
        field("suppress_prefixlen", std::to_string(r.suppressPrefixlen), false);
    }
    if (r.action == FR_ACT_GOTO) {
        field("goto", std::to_string(r.gotoPriority), false);
        if (r.unresolved()) {
            field("unresolved", "null", false);
        }
    } else if (r.action == FR_ACT_NOP) {
        field("nop", "null", false);
    } else if (r.action != FR_ACT_TO_TBL) {
        // The usual action, a table lookup, prints nothing since the table key already says it.
        // The branches above take the jump and the no-op, which have keys of their own.
        field("action", r.actionName(), true);
    }
    // Rules without a protocol and the kernel's own are printed without this key.
    if (r.protocol != 0 && r.protocol != RTPROT_KERNEL) {
        field("protocol", r.protocolName(), true);
    }
    return s + "}";
}

// Every rule of family, as ip prints the list.
std::string dumped(NetlinkClient& client, uint8_t family) {
    std::string all = "[";
    client.dump(NetlinkClient::dumpRequest(RTM_GETRULE, family), [&](const NetlinkEvent& event) {
        ASSERT_EQ(event.kind(), NetlinkEvent::RULE);
        // The text starts as "[", so a size above 1 means that a rule is already there and a comma
        // is due.
        all += (all.size() > 1 ? "," : "") + ipJson(event.rule());
    });
    return all + "]";
}

struct RuleCase {
    const char* what;
    // Called on a default rule that already has its priority, so a case sets just the parts it is
    // about.
    std::function<void(NetlinkRuleEntry&)> fill;
};

TEST_F(NetnsTest, AddedRulesDumpAsIpShowsThemAndDeleteRemovesThem) {
    const RuleCase cases[] = {
        {"from and to a prefix",
         [](NetlinkRuleEntry& r) {
             r.src = NetAddress::fromText("10.1.0.0");
             r.srcLen = 16;
             r.dst = NetAddress::fromText("10.2.0.0");
             r.dstLen = 24;
             r.table = 100;
         }},
        {"not, fwmark with a mask, iif",
         [](NetlinkRuleEntry& r) {
             r.flags = FIB_RULE_INVERT;
             r.fwmark = 0x10;
             r.fwmask = 0xff;
             r.iifname = "lo";
             r.table = 200;
         }},
        {"goto a missing rule",
         [](NetlinkRuleEntry& r) {
             r.action = FR_ACT_GOTO;
             // The priorities run from 100 to 110 and none is 150, so the jump has no target and
             // must be shown as unresolved. The target lies above the rule's own priority because
             // the kernel refuses a jump backwards.
             r.gotoPriority = 150;
         }},
        {"uids, protocol, ports, suppress",
         [](NetlinkRuleEntry& r) {
             r.uids = NetlinkRuleEntry::Range{true, 100, 200};
             r.ipproto = 6;
             r.sport = NetlinkRuleEntry::Range{true, 80, 80};
             r.dport = NetlinkRuleEntry::Range{true, 1000, 2000};
             r.table = RT_TABLE_MAIN;
             // Zero must reach the kernel and come back, and not be mistaken for the unset value
             // -1.
             r.suppressPrefixlen = 0;
         }},
        {"oif blackhole",
         [](NetlinkRuleEntry& r) {
             r.oifname = "a0";
             r.action = FR_ACT_BLACKHOLE;
         }},
        {"l3mdev by static",
         [](NetlinkRuleEntry& r) {
             // No table is named: the lookup goes to the table of the packet's l3mdev device.
             r.l3mdev = true;
             r.protocol = RTPROT_STATIC;
         }},
        {"prohibit", [](NetlinkRuleEntry& r) { r.action = FR_ACT_PROHIBIT; }},
        {"unreachable", [](NetlinkRuleEntry& r) { r.action = FR_ACT_UNREACHABLE; }},
        {"nop", [](NetlinkRuleEntry& r) { r.action = FR_ACT_NOP; }},
        {"tos and a plain fwmark, a large table",
         [](NetlinkRuleEntry& r) {
             r.tos = 0x10;
             r.fwmark = 5;
             r.table = 3000;
         }},
        {"IPv6 from a prefix",
         [](NetlinkRuleEntry& r) {
             r.family = AF_INET6;
             r.src = NetAddress::fromText("2001:db8::");
             r.srcLen = 32;
             r.table = 1000;
         }},
    };
    NetlinkClient client;
    std::vector<NetlinkRuleEntry> made;
    uint32_t priority = 100;
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        NetlinkRuleEntry r;
        // Fixed priorities make the order of the dump known and tell rules apart that would
        // otherwise look alike.
        r.priority = priority++;
        c.fill(r);
        EXPECT_EQ(client.addRule(r), 0) << client.lastErrorText();
        made.push_back(r);
    }
    EXPECT_EQ(client.addRule(made[0]), EEXIST);
    for (uint8_t family : {static_cast<uint8_t>(AF_INET), static_cast<uint8_t>(AF_INET6)}) {
        const char* option = family == AF_INET ? "-4" : "-6";
        std::string ip = capture(std::string("ip -j ") + option + " rule show");
        // The command ends its output with a newline, which is not part of the JSON.
        while (!ip.empty() && ip.back() == '\n') {
            ip.pop_back();
        }
        // The whole list is compared, including the rules the kernel makes for a new namespace, so
        // an extra or missing rule fails too.
        EXPECT_EQ(dumped(client, family), ip) << option;
    }
    for (const NetlinkRuleEntry& r : made) {
        EXPECT_EQ(client.deleteRule(r), 0) << r.priority << " " << client.lastErrorText();
    }
    EXPECT_EQ(client.deleteRule(made[0]), ENOENT);
    // What remains must be exactly the kernel's three default IPv4 rules, which shows that the
    // deletions took nothing else with them.
    EXPECT_EQ(capture("ip rule show"), "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n"
                                       "32767:\tfrom all lookup default\n");
}

TEST(NetlinkRuleEntry, ShortOrMissingPartsAreErrorsAndUnknownAttributesAreSkipped) {
    // nlmsghdr | fib_rule_hdr | FRA_PRIORITY 7 | type 99 (unknown) | FRA_UID_RANGE cut to 4 bytes
    struct Bytes {
        // The members line up without padding, so the struct can serve as the message: 16 bytes of
        // header, 12 of fib_rule_hdr and three attributes of 8 make 52.
        nlmsghdr h;
        fib_rule_hdr r;
        uint16_t len1, type1;
        uint32_t priority;
        uint16_t len2, type2;
        uint32_t unknown;
        uint16_t len3, type3;
        uint32_t half;
    } m = {};
    m.h.nlmsg_len = sizeof(m);
    m.h.nlmsg_type = RTM_NEWRULE;
    m.r.family = AF_INET;
    m.r.table = RT_TABLE_MAIN;
    // An attribute's length counts its own 4-byte header, so 8 means a value of 4 bytes.
    m.len1 = 8, m.type1 = FRA_PRIORITY, m.priority = 7;
    m.len2 = 8, m.type2 = 99;
    m.len3 = 8, m.type3 = FRA_UID_RANGE;
    const char* bytes = reinterpret_cast<const char*>(&m);
    // That gives 44 bytes. The same buffer is read twice, and just the length passed in decides
    // whether the cut attribute is part of it.
    const size_t whole = sizeof(m) - 8; // without the cut uid range
    NetlinkRuleEntry r(bytes, whole);
    EXPECT_EQ(r.priority, 7u);
    EXPECT_EQ(r.tableName(), "main");
    EXPECT_FALSE(r.uids.present);
    EXPECT_EQ(r.suppressPrefixlen, -1);
    // Stays 0 if nothing is thrown, so the comparison with EINVAL below also catches a constructor
    // that accepts the cut range.
    int error = 0;
    try {
        // A uid range is two 32-bit numbers, 8 bytes, and the attribute holds 4. The same message
        // with an unknown attribute was accepted: too few bytes matter where the meaning is known.
        NetlinkRuleEntry cut(bytes, sizeof(m));
    } catch (const Exception& e) {
        error = e.getErrno();
        EXPECT_NE(std::string(e.what()).find("FRA_UID_RANGE holds 4 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(error, EINVAL);
    // Sixteen bytes of header and four more stop inside the fib_rule_hdr, which is 12 bytes long.
    EXPECT_THROW(NetlinkRuleEntry(bytes, NLMSG_HDRLEN + 4), Exception);
}

TEST_F(NetnsTest, MirrorOnALoopFollowsLinksAndSilentRouteRemovals) {
    EventLoop loop;
    // One entry for each call of the link handler, as the operation's number and the link's name.
    std::vector<std::string> seen;
    NetlinkMirror::Handlers handlers;
    handlers.link = [&](NetlinkMirror::Op op, const NetlinkLinkEntry& link) {
        seen.push_back(std::to_string(op) + " " + link.ifname);
    };
    NetlinkMirror::Options every; // routes and neighbours are read through the accessors
    every.tables = NetlinkMirror::ALL;
    NetlinkMirror mirror(handlers, every);
    mirror.attach(loop);
    mirror.start();
    // The first dump is complete when start() returns: the links are there although the loop has
    // not run yet.
    EXPECT_TRUE(hasLink(mirror, "a0") && hasLink(mirror, "b0"));
    EXPECT_EQ(seen.size(), 3u) << "lo, a0 and b0 from the first dump";

    sh("ip link add b1 type veth peer name a1 && ip link set b1 up && ip link set a1 up && "
       "ip addr add 10.7.0.1/24 dev a1");
    // The links and the route come in separate messages, possibly spread over several turns of the
    // loop, so the test waits for the three together.
    EXPECT_TRUE(
        runUntil(loop, [&] { return hasLink(mirror, "a1") && hasLink(mirror, "b1") && connectedRoute(mirror); }));
    const NetlinkRouteEntry* route = connectedRoute(mirror);
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(mirror.linkName(route->oif), "a1");
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::to_string(NetlinkMirror::ADD) + " a1"), seen.end());

    sh("ip neigh add proxy 10.7.0.77 dev a1");
    EXPECT_TRUE(runUntil(loop, [&] { return hasNeighbour(mirror, "10.7.0.77"); }));

    // The kernel drops the connected route and the proxies of a link that goes down without a word.
    sh("ip link set a1 down");
    EXPECT_TRUE(
        runUntil(loop, [&] { return connectedRoute(mirror) == nullptr && !hasNeighbour(mirror, "10.7.0.77"); }));
    // Asks the kernel as well, so the mirror is compared with the real state and not just with
    // what the test expects.
    EXPECT_EQ(capture("ip route show 10.7.0.0/24"), "");
    EXPECT_EQ(capture("ip neigh show proxy"), "");

    // A down link's proxies go with it, again without a word.
    sh("ip neigh add proxy 10.7.0.78 dev a1");
    EXPECT_TRUE(runUntil(loop, [&] { return hasNeighbour(mirror, "10.7.0.78"); }));
    // Deleting b1 takes its peer a1 along.
    sh("ip link del b1");
    EXPECT_TRUE(runUntil(loop, [&] { return !hasLink(mirror, "a1") && !hasLink(mirror, "b1"); }));
    // There is no further wait here: once the mirror has dropped the link, its neighbours must be
    // gone too.
    EXPECT_FALSE(hasNeighbour(mirror, "10.7.0.78"));
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::to_string(NetlinkMirror::REMOVE) + " a1"), seen.end());
    // Back to lo, a0 and b0, with nothing left over from the second pair.
    EXPECT_EQ(mirror.links().size(), 3u);
}

TEST_F(NetnsTest, AttachAndDetachLeaveTheLoopAsItWas) {
    EventLoop first;
    EventLoop second;
    {
        // The inner block makes the destructor run before the counts below are read.
        NetlinkMirror mirror(NetlinkMirror::Handlers{});
        // Detaching from no loop does nothing and says so by returning false.
        EXPECT_FALSE(mirror.detach());
        mirror.attach(first);
        EXPECT_TRUE(mirror.attached());
        EXPECT_TRUE(first.isWatched(mirror.descriptor()));
        mirror.attach(second); // leaves the first
        EXPECT_EQ(first.watchCount(), 0u);
        EXPECT_TRUE(second.isWatched(mirror.descriptor()));
        mirror.start();
        EXPECT_TRUE(mirror.detach());
        EXPECT_FALSE(mirror.attached());
        EXPECT_EQ(second.watchCount(), 0u);
        // Attached once more so that the destructor has a loop to leave.
        mirror.attach(first);
    } // the destructor leaves it too
    EXPECT_EQ(first.watchCount(), 0u);
    EXPECT_EQ(first.timerCount(), 0u);
    EXPECT_EQ(second.timerCount(), 0u);
}

// How a run is ended from another thread: the user's loop or the mirror's own.
struct StopCase {
    const char* name;
    // True runs the mirror's own loop through run(); false attaches the mirror to the caller's
    // loop and runs that.
    bool ownLoop;
    // The values differ between the cases because both use the same link: setting an MTU that is
    // already in force changes nothing, and there might be no message to wait for.
    int mtu; // a change the run() must see before it is stopped
};

TEST_F(NetnsTest, StopFromAnotherThreadEndsRunPromptly) {
    const StopCase cases[] = {{"EventLoop::stop", false, 1400}, {"NetlinkMirror::stop", true, 1401}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        // Written on the thread that runs the loop and read by the stopping thread, hence atomic.
        std::atomic<bool> dispatched{false};
        NetlinkMirror::Handlers handlers;
        handlers.link = [&](NetlinkMirror::Op op, const NetlinkLinkEntry&) {
            // The links of the first dump are not reported as changes, so the flag is set by a
            // live notification and not by start().
            if (op == NetlinkMirror::CHANGE) {
                dispatched = true; // run() is following notifications
            }
        };
        NetlinkMirror mirror(handlers);
        mirror.start();
        if (!c.ownLoop) {
            mirror.attach(loop);
        }
        // The change is made before run() is called. Its message waits in the socket, so it is the
        // first thing the loop finds.
        sh("ip link set a0 mtu " + std::to_string(c.mtu));
        std::atomic<bool> returned{false};
        std::atomic<int64_t> askedNs{0};
        std::thread stopper([&] {
            // Stopping is asked for after ten seconds even when no change was seen, so the test
            // then fails on its expectation and does not wait on.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!dispatched && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            askedNs = std::chrono::steady_clock::now().time_since_epoch().count();
            c.ownLoop ? mirror.stop() : loop.stop();
            // A run() that ignores the stop must fail this test, not hang the suite.
            deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!returned && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            if (!returned) {
                fprintf(stderr, "%s: run() did not return\n", c.name);
                // The main thread is stuck in run() at this point and cannot be joined, so the
                // process is ended without cleaning up.
                std::_Exit(1);
            }
        });
        c.ownLoop ? mirror.run() : loop.run();
        auto took = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::nanoseconds(askedNs.load());
        // Must be set before the join. The other thread waits for it and would otherwise end the
        // process after 30 seconds.
        returned = true;
        stopper.join();
        EXPECT_TRUE(dispatched);
        EXPECT_LT(took, std::chrono::seconds(2));
        // A mirror attached by the caller stays attached when the loop stops; one that ran by
        // itself has detached again.
        EXPECT_EQ(mirror.attached(), !c.ownLoop) << "run() leaves its own loop";
    }
}

// How many descriptors the process has open.
size_t openDescriptors() {
    // Asking for a descriptor's flags fails when it is not open, and it opens nothing itself, so
    // counting does not change the count. Descriptors from 4096 up are not looked at.
    size_t count = 0;
    for (int fd = 0; fd < 4096; fd++) {
        count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return count;
}

// A mirror on the caller's loop opens its two routing sockets and nothing
// else; run() makes a loop of its own, and a stop() made before it ends it at once.
TEST_F(NetnsTest, AnAttachedMirrorOpensOnlyItsSockets) {
    EventLoop loop;
    // Counted after the loop was made, so that the loop's own descriptors are part of the starting
    // number.
    size_t before = openDescriptors();
    NetlinkMirror mirror(NetlinkMirror::Handlers{});
    mirror.attach(loop);
    mirror.start();
    loop.runOnce(0);
    EXPECT_EQ(openDescriptors(), before + 2) << "the notification and request sockets";
    mirror.detach();
    // The request to stop is remembered, so the run() that follows returns instead of missing it
    // and waiting for ever.
    mirror.stop();
    mirror.run(); // returns at once
    // The loop made by run() accounts for two more descriptors, and they stay open after it
    // returns.
    EXPECT_EQ(openDescriptors(), before + 4) << "the sockets and run()'s loop";
    EXPECT_FALSE(mirror.attached());
}

// ---------------------------------------------------------------- the socket core

// Every netlink socket the library makes is closed on exec, whichever class made it.
TEST(NetlinkSocket, EverySocketIsClosedOnExec) {
    // The four sockets are made in different ways: through the older class, as a route socket, for
    // another netlink protocol, and from the core without binding.
    SocketNetlink parts(DATAGRAM);
    NetlinkRouteSocket route;
    NetlinkRouteSocket generic({}, true, 0, NETLINK_GENERIC);
    NetlinkSocket::Setup unbound;
    unbound.bind = false;
    NetlinkSocket core(unbound);
    const struct {
        const char* name;
        int fd;
    } cases[] = {{"SocketNetlink", parts.getSocket()},
                 {"NetlinkRouteSocket", route.descriptor()},
                 {"generic", generic.descriptor()},
                 {"unbound core", core.descriptor()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int flags = fcntl(c.fd, F_GETFD);
        // Without this flag a program started by the process would inherit the sockets and keep
        // them open.
        EXPECT_TRUE(flags != -1 && (flags & FD_CLOEXEC) != 0);
    }
    EXPECT_EQ(parts.getSocketType(), SOCK_DGRAM);
    EXPECT_NE(route.portId(), 0u) << "bound, and its port read back";
    // An unbound socket has no port, and the core reports that as 0.
    EXPECT_EQ(core.portId(), 0u) << "not bound";
}

// One receive path decides what each result means: EINTR is tried again,
// EAGAIN ends the read, ENOBUFS is an overrun the caller hears of, any other
// failure throws; a callback that says stop stops.
TEST(NetlinkSocket, EachReceiveResultMeansOneThing) {
    const int AGAIN = -EAGAIN;
    const struct Case {
        const char* name;
        std::vector<int> results; // a length, or minus the errno
        // The most receives one call may do. It keeps a busy socket from holding the caller for
        // ever.
        size_t maxReads;
        bool stopOnOverrun;
        // What readReady() returns and how often each callback ran. The return value counts both
        // kinds: two datagrams and one overrun give 3, while an interrupted receive adds nothing.
        size_t count, datagrams, overruns;
    } cases[] = {
        {"nothing waiting", {AGAIN}, 8, false, 0, 0, 0},
        {"interrupted, then a datagram", {-EINTR, 20, AGAIN}, 8, false, 1, 1, 0},
        {"an overrun among datagrams", {20, -ENOBUFS, 20, AGAIN}, 8, false, 3, 2, 1},
        {"at most maxReads", {20, 20, 20, 20}, 2, false, 2, 2, 0},
        {"the overrun's callback stops the read", {-ENOBUFS, 20, AGAIN}, 8, true, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t next = 0;
        size_t datagrams = 0;
        size_t overruns = 0;
        size_t count = NetlinkSocket::readReady(
            [&]() -> ssize_t {
                // Once the script is used up the answer is "nothing waiting", so a reader that
                // goes on too long still ends and is caught by the counts.
                int result = next < c.results.size() ? c.results[next++] : AGAIN;
                if (result < 0) {
                    errno = -result;
                    return -1;
                }
                return result;
            },
            c.maxReads,
            [&](ssize_t n) {
                EXPECT_EQ(n, 20);
                datagrams++;
                return true;
            },
            [&] {
                overruns++;
                // Returning false ends the read. In the last case the overrun still counts as 1,
                // and the datagram behind it stays unread.
                return !c.stopOnOverrun;
            });
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(datagrams, c.datagrams);
        EXPECT_EQ(overruns, c.overruns);
    }
    try {
        NetlinkSocket::readReady(
            [] {
                errno = EIO;
                return static_cast<ssize_t>(-1);
            },
            8, [](ssize_t) { return true; }, [] { return true; });
        // Reached only if readReady() returned, which would mean that a real failure had passed
        // for an empty socket.
        ADD_FAILURE() << "a failed receive must throw";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EIO);
        EXPECT_NE(std::string(e.what()).find("Failed to receive: "), std::string::npos) << e.what();
    }
}

} // namespace
