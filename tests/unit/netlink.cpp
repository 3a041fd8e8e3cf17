// SPDX-License-Identifier: MIT
// The netlink framework and the link family over hand-made datagrams.

#include <velk++/Exception.h>
#include <velk++/netlink/InterfaceAddrMsg.h>
#include <velk++/netlink/LinkLayerAttribute.h>
#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NeighbourDiscoveryMsg.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgError.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/NetlinkRouteAttributeRequest.h>
#include <velk++/netlink/RouteAttribute.h>
#include <velk++/netlink/RouteAttributeRequest.h>
#include <velk++/netlink/RoutingLinkStats.h>
#include <velk++/netlink/RoutingLinkStats64.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/SockAddrNetlink.h>
#include <velk++/netlink/SocketNetlink.h>
#include <velk++/netlink/TrafficControlMsg.h>
#include <velk++/Socket.h>

#include "netlink_datagram.h"
#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <regex.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::ExactBuffer;
using velktest::NetlinkDatagram;

namespace {

// Each request is the 16-byte netlink header followed directly by its payload, so a link request
// is 16 + 16 = 32 bytes and a qdisc request 16 + 20 = 36. The replies and attribute requests add a
// 4096-byte area: 16 + 16 + 4096 = 4128 for links. Padding slipped in between the parts would
// shift what the kernel reads, and these lines would then stop the build.
static_assert(sizeof(NetlinkRequest<ifinfomsg>) == 32, "link request");
static_assert(sizeof(NetlinkRequest<ifaddrmsg>) == 24, "address request");
static_assert(sizeof(NetlinkRequest<rtmsg>) == 28, "route request");
static_assert(sizeof(NetlinkRequest<ndmsg>) == 28, "neighbour request");
static_assert(sizeof(NetlinkRequest<tcmsg>) == 36, "qdisc request");
static_assert(sizeof(NetlinkReply<ifinfomsg, 4096>) == 4128, "link reply");
static_assert(sizeof(NetlinkReply<ifaddrmsg, 4096>) == 4120, "address reply");
static_assert(sizeof(NetlinkReply<rtmsg, 4096>) == 4124, "route reply");
static_assert(sizeof(NetlinkReply<tcmsg, 4096>) == 4132, "qdisc reply");
static_assert(sizeof(RouteAttributeRequest<ifaddrmsg, 4096>) == 4120, "address attribute request");
static_assert(sizeof(RouteAttributeRequest<rtmsg, 4096>) == 4124, "route attribute request");

// The empty braces zero the whole record first, so the family stays AF_UNSPEC (0) and the padding
// byte holds no stack rubbish that would end up in the datagram.
ifinfomsg linkInfo(unsigned short type, int index, unsigned flags, unsigned change = 0) {
    ifinfomsg info{};
    info.ifi_type = type;
    info.ifi_index = index;
    info.ifi_flags = flags;
    info.ifi_change = change;
    return info;
}

// A data message with a one-attribute body, told apart by its sequence number.
NetlinkDatagram& dataMessage(NetlinkDatagram& d, uint32_t seq) {
    // One such message takes 40 bytes: 16 of header, 16 of ifinfomsg and 8 for the MTU attribute.
    // The builder is handed back by reference, so calls nest and append in order, as in
    // dataMessage(dataMessage(d, 1), 2).
    return d.begin(RTM_NEWLINK, NLM_F_MULTI, seq).payload(linkInfo(1, 2, 0)).attribute(IFLA_MTU, 1500u).end();
}

// Runs fn and turns a thrown Exception into its text, which the tests then match. Exceptions of
// other types pass through and fail the test by themselves. When fn returns normally the fixed
// marker at the end comes back, and the payload tests compare against exactly that text.
std::string exceptionText(const std::function<void()>& fn) {
    try {
        fn();
    } catch (Exception& e) {
        return e.toString();
    }
    return "(nothing thrown)";
}

// The located form: file, line, then the given function and text.
std::string located(const std::string& function, const std::string& text) {
    // Both arguments go into the pattern unescaped, so a caller must escape regex characters
    // itself, as in "Invalid index \\(35\\)". The anchors at both ends make the whole text count,
    // which is what tells "Invalid argument" from "Invalid arguments".
    return "^Exception: include/velk\\+\\+/(netlink/)?[A-Za-z0-9_]+\\.h \\([0-9]+\\) " + function + ": " + text + "$";
}

// A pattern that does not compile counts as no match, so a typing error in an expected text fails
// the test instead of passing unseen. Extended syntax is needed for the optional group and the
// repetitions in located(), and regexec() answers 0 for a match. The compiled pattern is freed
// only on the path where regcomp() succeeded.
bool matches(const std::string& text, const std::string& pattern) {
    regex_t re;
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

// The text argument is copied once because it is usually a call that runs the code under test;
// using it twice would run that code twice. The do/while shell makes the macro a single statement,
// and the text seen is printed when the match fails.
#define EXPECT_LOCATED(text, function, message)                                                                        \
    do {                                                                                                               \
        std::string seen_ = (text);                                                                                    \
        EXPECT_TRUE(matches(seen_, located(function, message))) << seen_;                                              \
    } while (0)

// ---------------------------------------------------------------- header view

TEST(NetlinkMsgHeader, VisitsTwoMessagesThenStopsAtTheEnd) {
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK, 0, 1).raw("abcd", 4).end();                         // 20 bytes
    d.begin(RTM_NEWLINK, 0, 2).raw(std::string(984, 'x').data(), 984).end(); // 1000 bytes
    ExactBuffer bytes = d.exact();
    ASSERT_EQ(bytes.size(), 1020);

    NetlinkMsgHeader header(bytes.data(), bytes.size());
    EXPECT_TRUE(header.ok());
    EXPECT_EQ(header.seq(), 1u);
    ASSERT_TRUE(header.next());
    EXPECT_EQ(header.seq(), 2u);
    // length() is not the nlmsg_len of the message. It counts the bytes from the current message
    // to the end of the view and adds the 16 bytes of a header: 1000 are left here, so 1016.
    EXPECT_EQ(header.length(), 1000 + 16);
    EXPECT_FALSE(header.next());
    // Once the walk has run off the end no bytes are left, so the same sum gives 0 + 16.
    EXPECT_EQ(header.length(), 16);
}

// Each datagram: what next() answers after the first message, and whether
// the view then stands on a whole message.
struct WalkCase {
    const char* name;
    std::function<void(NetlinkDatagram&)> build;
    bool firstOk;
    bool nextResult;
    bool okAfter;
    // Compared only when okAfter is true; the rows that end off a whole message carry a 0 here
    // that is never looked at.
    uint16_t typeAfter;
};

// A false from next() has two meanings, and ok() tells them apart. On NLMSG_DONE the view does
// move onto that message, so ok() holds and type() can be asked. On a message that does not fit,
// ok() turns false. NLMSG_ERROR is an ordinary step for next(), which answers true, so callers
// have to check the type themselves.
TEST(NetlinkMsgHeader, NextStopsOnDoneAndOnMessagesThatDoNotFit) {
    const WalkCase cases[] = {
        {"done second", [](NetlinkDatagram& d) { dataMessage(d, 1).done(); }, true, false, true, NLMSG_DONE},
        {"error second", [](NetlinkDatagram& d) { dataMessage(d, 1).error(-EPERM, nlmsghdr{}); }, true, true, true,
         NLMSG_ERROR},
        {"second longer than the bytes left",
         [](NetlinkDatagram& d) { dataMessage(d, 1).begin(RTM_NEWLINK).raw("abcd", 4).endWithLength(400); }, true,
         false, false, 0},
        {"second shorter than a header",
         [](NetlinkDatagram& d) { dataMessage(d, 1).begin(RTM_NEWLINK).endWithLength(8); }, true, false, false, 0},
        {"second cut inside its header", [](NetlinkDatagram& d) { dataMessage(d, 1).raw("\x20\0\0\0", 4); }, true,
         false, false, 0},
        {"first longer than the bytes", [](NetlinkDatagram& d) { dataMessage(d, 1).endWithLength(4000); }, false, false,
         false, 0},
        {"first with length 0", [](NetlinkDatagram& d) { dataMessage(d, 1).endWithLength(0); }, false, false, false, 0},
        {"a tail shorter than a header", [](NetlinkDatagram& d) { dataMessage(d, 1).raw("\x10\0\0\0\x10\0\0\0", 8); },
         true, false, false, 0},
    };
    for (const WalkCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkDatagram d;
        c.build(d);
        // The copy is exactly as long as the datagram, so a header read beyond the last byte
        // leaves the allocation, where a memory checker notices it, instead of landing in spare
        // capacity.
        ExactBuffer bytes = d.exact();
        NetlinkMsgHeader header(bytes.data(), bytes.size());
        EXPECT_EQ(header.ok() != 0, c.firstOk);
        EXPECT_EQ(header.next(), c.nextResult);
        EXPECT_EQ(header.ok() != 0, c.okAfter);
        if (c.okAfter) {
            EXPECT_EQ(header.type(), c.typeAfter);
        }
        // Nothing beyond the bytes is counted as attributes.
        EXPECT_LE(header.attributeLength(0), bytes.size());
    }
}

TEST(NetlinkMsgHeader, ConstructorsRefuseMissingBytes) {
    // A header needs 16 bytes, so 15 is the largest size still refused, although the array behind
    // the pointer really holds 32: the size passed in decides. The constructors over a single
    // record use the singular "Invalid argument", and there a zeroed header is refused because its
    // nlmsg_len of 0 is shorter than the header itself. The cast on the null pointer picks that
    // overload.
    char buffer[32] = {};
    nlmsghdr empty{};
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"Invalid arguments", [] { NetlinkMsgHeader h(nullptr, 16); }},
        {"Invalid arguments", [&] { NetlinkMsgHeader h(buffer, 0); }},
        {"Invalid arguments", [&] { NetlinkMsgHeader h(buffer, -1); }},
        {"Invalid arguments", [&] { NetlinkMsgHeader h(buffer, 1); }},
        {"Invalid arguments", [&] { NetlinkMsgHeader h(buffer, 4); }},
        {"Invalid arguments", [&] { NetlinkMsgHeader h(buffer, 15); }},
        {"Invalid argument", [] { NetlinkMsgHeader h(static_cast<nlmsghdr*>(nullptr)); }},
        {"Invalid argument", [&] { NetlinkMsgHeader h(empty); }},
    };
    for (const auto& c : cases) {
        EXPECT_LOCATED(exceptionText(c.second), "NetlinkMsgHeader", c.first);
    }
}

TEST(NetlinkMsgHeader, NamesTypes) {
    const std::pair<int, const char*> cases[] = {
        {16, "RTM_BASE"},     {17, "RTM_DELLINK"},  {18, "RTM_GETLINK"}, {24, "RTM_NEWROUTE"},
        {30, "RTM_GETNEIGH"}, {38, "RTM_GETQDISC"}, {79, "RTM_SETDCB"},  {2, "???"},
        {3, "???"},           {23, "???"},          {80, "???"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(NetlinkMsgHeader::getType(c.first), c.second) << c.first;
    }
}

// A flag is named as soon as one of its bits is set. NLM_F_DUMP is 0x300, ROOT and MATCH together,
// so 0x100 alone already brings DUMP, along with ROOT and REPLACE, which share that bit. The names
// depend on the kind of request and the function does not choose between them. A bit without a
// row, such as 0x20, adds nothing.
TEST(NetlinkMsgHeader, NamesEveryFlagThatSharesABit) {
    const std::pair<unsigned short, const char*> cases[] = {
        {0x0, ""},
        {0x2, "NLM_F_MULTI"},
        {0x5, "NLM_F_REQUEST|NLM_F_ACK"},
        {0x100, "NLM_F_ROOT|NLM_F_DUMP|NLM_F_REPLACE"},
        {0x300, "NLM_F_ROOT|NLM_F_MATCH|NLM_F_DUMP|NLM_F_REPLACE|NLM_F_EXCL"},
        {0x800, "NLM_F_APPEND"},
        {0x20, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(NetlinkMsgHeader::getFlags(c.first).toString(), c.second) << std::hex << c.first;
    }
}

TEST(NetlinkMsgHeader, DisplaysTheViewLengthNotTheMessageLength) {
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, 7, 42).payload(linkInfo(1, 2, 0)).raw("abcd", 4).end();
    ExactBuffer bytes = d.exact();
    ASSERT_EQ(bytes.size(), 36);
    NetlinkMsgHeader header(bytes.data(), bytes.size());
    CapturedStdout out;
    header.display();
    // The datagram is 16 + 16 + 4 = 36 bytes and its nlmsg_len says the same, but display() prints
    // the view's length(), which adds another header: 36 + 16 = 52.
    EXPECT_EQ(out.text(), "NLMSGHDR len:   52\n"
                          "NLMSGHDR type:  RTM_BASE\n"
                          "NLMSGHDR flags: NLM_F_REQUEST|NLM_F_ACK\n"
                          "NLMSGHDR seq:   7\n"
                          "NLMSGHDR pid:   42\n");
}

// An error record is an int followed by the header of the refused request, 4 + 16 = 20 bytes
// behind the message header. errorMsg() hands out a pointer only when the type is NLMSG_ERROR and
// all 20 are present, since callers read the inner header through it. The second datagram has the
// right type but 4 payload bytes, the third has enough bytes but another type, and both give null.
TEST(NetlinkMsgHeader, ErrorMsgOnlyForAWholeErrorRecord) {
    nlmsghdr request{};
    request.nlmsg_seq = 5;
    NetlinkDatagram whole;
    whole.error(-ENODEV, request);
    ExactBuffer wholeBytes = whole.exact();
    NetlinkMsgHeader a(wholeBytes.data(), wholeBytes.size());
    ASSERT_NE(a.errorMsg(), nullptr);
    EXPECT_EQ(a.errorMsg()->error, -ENODEV);
    EXPECT_EQ(a.errorMsg()->msg.nlmsg_seq, 5u);

    NetlinkDatagram cut;
    cut.begin(NLMSG_ERROR).payload(int32_t(-1)).end();
    ExactBuffer cutBytes = cut.exact();
    NetlinkMsgHeader b(cutBytes.data(), cutBytes.size());
    EXPECT_EQ(b.errorMsg(), nullptr);

    NetlinkDatagram plain;
    ExactBuffer data = dataMessage(plain, 1).exact();
    NetlinkMsgHeader c(data.data(), data.size());
    EXPECT_EQ(c.errorMsg(), nullptr);
}

// ---------------------------------------------------------------- save

std::string fileBytes(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file, so the
    // comparisons with expected bytes fail in both cases.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(NetlinkMsgHeader, SaveWritesExactlyTheCurrentMessage) {
    velktest::TempDir dir;
    NetlinkDatagram d;
    d.begin(RTM_NEWQDISC, 0, 1).raw("abcd", 4).end();
    dataMessage(d, 2);
    ExactBuffer bytes = d.exact();
    // The first message is 16 + 4 = 20 bytes with no padding needed, so the second starts at
    // offset 20 and runs for the remaining 40.
    const std::string second(d.data().begin() + 20, d.data().end());

    NetlinkMsgHeader header(bytes.data(), bytes.size());
    {
        // The first message alone: the bytes behind it are the next message's.
        CapturedStdout first;
        header.save((dir / "first.bin").c_str());
        EXPECT_EQ(first.text(), "Size 20\n");
        EXPECT_EQ(fileBytes(dir / "first.bin"), std::string(bytes.data(), 20));
    }
    ASSERT_TRUE(header.next());
    CapturedStdout out;
    header.save((dir / "second.bin").c_str());
    EXPECT_EQ(out.text(), "Size " + std::to_string(second.size()) + "\n");
    EXPECT_EQ(fileBytes(dir / "second.bin"), second);

    // Over one message record: its nlmsg_len bytes and nothing behind them.
    ExactBuffer one = NetlinkDatagram().begin(RTM_NEWQDISC).raw("abcd", 4).end().exact();
    // Built from a record alone the view gets no buffer size, so nlmsg_len is its only source for
    // how many bytes may be written out.
    NetlinkMsgHeader single(one.header());
    CapturedStdout out2;
    single.save((dir / "one.bin").c_str());
    EXPECT_EQ(out2.text(), "Size 20\n");
    EXPECT_EQ(fileBytes(dir / "one.bin"), std::string(one.data(), 20));
}

TEST(NetlinkMsgHeader, SaveOverALongerFileLeavesNoStaleTail) {
    velktest::TempDir dir;
    {
        // The surrounding block closes this stream, so the 500 old bytes are on disk before save()
        // opens the file. Without cutting the file, 480 of them would remain behind the 20 new
        // ones.
        std::ofstream old(dir / "reply_1.bin", std::ios::binary);
        old << std::string(500, 'x');
    }
    ExactBuffer one = NetlinkDatagram().begin(RTM_NEWQDISC).raw("abcd", 4).end().exact();
    NetlinkMsgHeader header(one.header());
    CapturedStdout out;
    header.save((dir / "reply_1.bin").c_str());
    EXPECT_EQ(out.text(), "Size 20\n");
    EXPECT_EQ(fileBytes(dir / "reply_1.bin"), std::string(one.data(), 20));
}

// A character device cannot be cut to a length, as ftruncate() fails on it. save() therefore has
// to treat it differently from a regular file and still write and report its 20 bytes.
TEST(NetlinkMsgHeader, SaveToADeviceWritesWithoutCuttingIt) {
    ExactBuffer one = NetlinkDatagram().begin(RTM_NEWQDISC).raw("abcd", 4).end().exact();
    NetlinkMsgHeader header(one.header());
    CapturedStdout out;
    header.save("/dev/null");
    EXPECT_EQ(out.text(), "Size 20\n");
}

TEST(NetlinkMsgHeader, SaveReportsAFileThatCannotBeCreated) {
    ExactBuffer one = NetlinkDatagram().begin(RTM_NEWQDISC).raw("abcd", 4).end().exact();
    NetlinkMsgHeader header(one.data(), one.size());
    // A plain search is used here instead of the located pattern, so the parentheses and dots of
    // the file name need no escaping. The text joins the path with the system's reason, which is
    // what a user needs to correct the name.
    std::string text = exceptionText([&] { header.save("/nonexistent-folder/reply_1.bin"); });
    EXPECT_NE(text.find("Failed to open a file(/nonexistent-folder/reply_1.bin); No such file or directory"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------- address

TEST(SockAddrNetlink, AcceptsOnlyNetlinkAddresses) {
    // The family field decides: an AF_INET address is refused before its bytes could be taken for
    // a port id and groups.
    sockaddr_in inet{};
    inet.sin_family = AF_INET;
    std::string text = exceptionText([&] { SockAddrNetlink a(reinterpret_cast<sockaddr*>(&inet)); });
    EXPECT_LOCATED(text, "SockAddrNetlink", "Invalid argument");

    // Port id and group mask must both survive the copy. The size of 12 is that of sockaddr_nl: 2
    // bytes of family, 2 of padding, 4 of port id and 4 of groups.
    sockaddr_nl given{};
    given.nl_family = AF_NETLINK;
    given.nl_pid = 1234;
    given.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE;
    SockAddrNetlink copy(reinterpret_cast<sockaddr*>(&given));
    EXPECT_EQ(copy.getPid(), 1234);
    EXPECT_EQ(copy.getGroups(), given.nl_groups);
    EXPECT_EQ(copy.getSize(), 12u);

    // Null is a valid argument and means a fresh address: AF_NETLINK (16), port id 0 and no groups
    // until setGroups() is called.
    SockAddrNetlink none(nullptr);
    none.setGroups(RTMGRP_LINK);
    EXPECT_EQ(none.getFamily(), AF_NETLINK);
    CapturedStdout out;
    none.display();
    EXPECT_EQ(out.text(), "nelink nl_family = 16\nnelink nl_pid = 0\nnelink nl_groups = 1\n");
}

// ---------------------------------------------------------------- typed message

TEST(NetlinkMsg, BoundsOfTheAttributeTable) {
    // The table has 35 slots, so 34 is the last valid index and 35 the first bad one.
    // setAttribute(), getAttribute() and displayAttribute() throw on a bad index, while
    // getAttributeValue() answers an empty text, so display code can ask for a value without
    // checking first.
    ifinfomsg info{};
    LinkLayerMsg msg(&info);
    EXPECT_EQ(msg.getAttributeSize(), 35u);
    msg.setAttribute(34, new Attribute("LAST", new Integer(5)));
    EXPECT_STREQ(msg.getAttributeValue(34).toString(), "5");

    Attribute* stray = new Attribute("STRAY", new Integer(1));
    // Ownership passes on the call: the refused attribute is freed, not leaked.
    EXPECT_LOCATED(exceptionText([&] { msg.setAttribute(35, stray); }), "setAttribute", "Invalid attribute index 35");
    EXPECT_LOCATED(exceptionText([&] { msg.getAttribute(35); }), "getAttribute", "Invalid attribute index 35");
    EXPECT_LOCATED(exceptionText([&] { msg.displayAttribute(35); }), "displayAttribute", "Invalid index \\(35\\)");

    // An index inside the table whose slot is empty is no error: displaying it prints nothing at
    // all, not even a name, and its value is the empty text.
    CapturedStdout out;
    msg.displayAttribute(3);
    EXPECT_EQ(out.text(), "");
    EXPECT_STREQ(msg.getAttributeValue(3).toString(), "");
    EXPECT_STREQ(msg.getAttributeValue(35).toString(), "");
    EXPECT_STREQ(msg.getAttributeValue(static_cast<size_t>(-1)).toString(), "");
}

// Two separate checks: a null payload is refused even with a sensible attribute count, and a good
// payload is refused when the count is the largest size_t, from which no table could be allocated.
TEST(NetlinkMsg, RefusesAMissingPayload) {
    EXPECT_LOCATED(exceptionText([] { NetlinkMsg<ifinfomsg> m(static_cast<void*>(nullptr), 4); }), "NetlinkMsg",
                   "Invalid argument");
    ifinfomsg info{};
    EXPECT_LOCATED(exceptionText([&] { NetlinkMsg<ifinfomsg> m(&info, static_cast<size_t>(-1)); }), "NetlinkMsg",
                   "Invalid argument");
}

TEST(NetlinkMsg, NamesFamilies) {
    ifinfomsg info{};
    LinkLayerMsg msg(&info);
    EXPECT_STREQ(msg.getFamily(10), "AF_INET6");
    EXPECT_STREQ(msg.getFamily(0), "AF_UNSPEC");
    EXPECT_STREQ(msg.getFamily(17), "AF_PACKET");
    EXPECT_STREQ(msg.getFamily(99), "");
}

// Slots are indexed by attribute type, so a second attribute of the same type takes the place of
// the first: 1500 gives way to 9000. Setting the very object that already sits in the slot must be
// noticed, because the message owns it and freeing the old one would destroy the new one too.
TEST(NetlinkMsg, ARepeatedTypeKeepsTheLaterValue) {
    ifinfomsg info{};
    LinkLayerMsg msg(&info);
    msg.setAttribute(4, new Attribute("IFLA_MTU", new Integer(1500)));
    msg.setAttribute(4, new Attribute("IFLA_MTU", new Integer(9000)));
    EXPECT_STREQ(msg.getAttributeValue(4).toString(), "9000");
    Attribute* same = msg.getAttribute(4);
    msg.setAttribute(4, same); // the same object again must not be freed
    EXPECT_STREQ(msg.getAttributeValue(4).toString(), "9000");
}

// ---------------------------------------------------------------- link family

// Parses one link message built by `attributes` into msg, over bytes of
// exactly its size.
struct ParsedLink {
    // The attributes go between payload and end(), so that the length written by end() covers
    // them. The header views the copied bytes, the message is made from a pointer into them, and
    // walk() then fills the message's slots. A builder that adds no attribute makes this
    // constructor throw, as LinkLayerAttribute refuses such a message.
    explicit ParsedLink(const std::function<void(NetlinkDatagram&)>& attributes, ifinfomsg info = linkInfo(1, 2, 0)) {
        NetlinkDatagram d;
        d.begin(RTM_NEWLINK).payload(info);
        attributes(d);
        d.end();
        bytes.reset(new ExactBuffer(d.exact()));
        header.reset(new NetlinkMsgHeader(bytes->data(), bytes->size()));
        msg.reset(new LinkLayerMsg(header->data()));
        LinkLayerAttribute attr(*header, *msg);
        attr.walk();
    }
    std::string all() {
        CapturedStdout out;
        msg->displayAttributes();
        return out.text();
    }
    // Keep this order of members. They are destroyed from the last to the first, so the message
    // and the header view go before the bytes they point into.
    std::unique_ptr<ExactBuffer> bytes;
    std::unique_ptr<NetlinkMsgHeader> header;
    std::unique_ptr<LinkLayerMsg> msg;
};

// Attributes come out by slot number and not in the order sent: address (1), name (3), MTU (4).
// The type stays blank because 772 has no row in the name table. The flags 0x10049 split into 0x1
// UP, 0x8 LOOPBACK, 0x40 RUNNING and 0x10000 LOWER_UP.
TEST(LinkLayer, LoopbackMessage) {
    const unsigned char zero[6] = {};
    ParsedLink link(
        [&](NetlinkDatagram& d) {
            d.attribute(IFLA_MTU, 65536u).attribute(IFLA_IFNAME, "lo").attribute(IFLA_ADDRESS, zero, 6);
        },
        linkInfo(772, 1, 0x10049));
    CapturedStdout out;
    link.msg->display();
    EXPECT_EQ(out.text(), "IFINFO family: AF_UNSPEC\n"
                          "IFINFO type:   \n"
                          "IFINFO index:  1\n"
                          "IFINFO flags:  UP|LOOPBACK|RUNNING|LOWER_UP\n"
                          "IFINFO change: 0\n"
                          "IFLA_ADDRESS: 00:00:00:00:00:00\n"
                          "IFLA_IFNAME: lo\n"
                          "IFLA_MTU: 65536\n");
}

// The short form has its own fixed order, name, address, broadcast, which is neither the sending
// order nor the slot order, and it leaves out the MTU although the message holds it.
TEST(LinkLayer, ShortDisplayShowsNameAndAddresses) {
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 0x09};
    const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    ParsedLink link(
        [&](NetlinkDatagram& d) {
            d.attribute(IFLA_BROADCAST, bcast, 6).attribute(IFLA_MTU, 1500u).attribute(IFLA_ADDRESS, mac, 6);
            d.attribute(IFLA_IFNAME, "a0");
        },
        linkInfo(1, 2, 0x1003, 1));
    CapturedStdout out;
    link.msg->displayMin();
    EXPECT_EQ(out.text(), "IFINFO family: AF_UNSPEC\n"
                          "IFINFO type:   ARPHRD_ETHER\n"
                          "IFINFO index:  2\n"
                          "IFINFO flags:  UP|BROADCAST|MULTICAST\n"
                          "IFINFO change: 1\n"
                          "IFLA_IFNAME: a0\n"
                          "IFLA_ADDRESS: 02:00:00:00:00:09\n"
                          "IFLA_BROADCAST: ff:ff:ff:ff:ff:ff\n");
}

// The flag value is taken apart bit by bit: 0x11043 is 0x1 + 0x2 + 0x40 + 0x1000 + 0x10000. A bit
// without a name, such as 0x200, is dropped silently, so an empty text does not prove that the
// flags were 0.
TEST(LinkLayer, NamesTypesAndFlags) {
    EXPECT_STREQ(LinkLayerMsg::getType(1), "ARPHRD_ETHER");
    EXPECT_STREQ(LinkLayerMsg::getType(32), "ARPHRD_INFINIBAND");
    EXPECT_STREQ(LinkLayerMsg::getType(772), "");
    EXPECT_STREQ(LinkLayerMsg::getFlags(0).toString(), "");
    EXPECT_STREQ(LinkLayerMsg::getFlags(0x200).toString(), "");
    EXPECT_STREQ(LinkLayerMsg::getFlags(0x11043).toString(), "UP|BROADCAST|RUNNING|MULTICAST|LOWER_UP");
    EXPECT_STREQ(LinkLayerMsg::getFlags(0x40000).toString(), "ECHO");
}

// One attribute and what the message then holds for it (null: nothing).
struct ValueCase {
    const char* name;
    uint16_t type;
    std::vector<unsigned char> value;
    const char* stored;
};

TEST(LinkLayer, ValuesAreNeverReadPastTheirPayload) {
    // Numbers arrive in host byte order, so 0xdc 0x05 is 0x05dc = 1500 on a little-endian machine.
    // Short numbers are filled up with zero bytes, which lets a one-byte state be read as an int.
    // Text ends at the first NUL or at the end of the payload, whichever comes first. Addresses of
    // 4 or 0 bytes are not stored, so their slot stays null, whereas an empty text or nested
    // attribute does get an object with an empty value.
    const ValueCase cases[] = {
        {"int of 4 bytes", IFLA_MTU, {0xdc, 0x05, 0, 0}, "1500"},
        {"int of 2 bytes, rest zero", IFLA_MTU, {0xdc, 0x05}, "1500"},
        {"one-byte operational state", IFLA_OPERSTATE, {6}, "6"},
        {"int without bytes", IFLA_TXQLEN, {}, "0"},
        {"text with its NUL", IFLA_IFNAME, {'e', 't', 'h', '0', 0}, "eth0"},
        {"text without a NUL", IFLA_IFNAME, {'e', 't', 'h', '0'}, "eth0"},
        {"text that stops early", IFLA_QDISC, {'a', 'b', 0, 'c', 'd'}, "ab"},
        {"empty text", IFLA_IFNAME, {0}, ""},
        {"text without bytes", IFLA_IFNAME, {}, ""},
        {"bytes", IFLA_LINKINFO, {0x01, 0x02, 0xab}, "01:02:ab"},
        {"empty nested attribute", IFLA_LINKINFO, {}, ""},
        {"hardware address of 6", IFLA_ADDRESS, {1, 2, 3, 4, 5, 6}, "01:02:03:04:05:06"},
        {"tunnel address of 4", IFLA_ADDRESS, {10, 0, 0, 1}, nullptr},
        {"address without bytes", IFLA_BROADCAST, {}, nullptr},
        {"alias read as a number", IFLA_IFALIAS, {'a', 0}, "97"},
        {"type 26 has no row", IFLA_AF_SPEC, {1, 2, 3, 4}, nullptr},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The value ends the buffer, so a read past it is a heap overflow.
        ParsedLink link([&](NetlinkDatagram& d) { d.attribute(c.type, c.value.data(), c.value.size()); });
        Attribute* attr = link.msg->getAttribute(c.type);
        if (c.stored == nullptr) {
            EXPECT_EQ(attr, nullptr);
        } else {
            ASSERT_NE(attr, nullptr);
            EXPECT_STREQ(attr->getValue().toString(), c.stored);
        }
    }
}

// The 4-byte address never reached its slot, so the short display finds nothing there and skips
// the line instead of printing a label with a broken value.
TEST(LinkLayer, ShortAddressPrintsOnlyTheName) {
    const unsigned char tunnel[4] = {10, 0, 0, 1};
    ParsedLink link([&](NetlinkDatagram& d) { d.attribute(IFLA_ADDRESS, tunnel, 4).attribute(IFLA_IFNAME, "tun0"); });
    CapturedStdout out;
    link.msg->displayAttributesMin();
    EXPECT_EQ(out.text(), "IFLA_IFNAME: tun0\n");
}

// A nested attribute without payload is still present in the message, so its label appears with an
// empty value. It follows the MTU because its slot number is higher, although it was sent first.
TEST(LinkLayer, EmptyNestedAttributePrintsItsNameOnly) {
    ParsedLink link([](NetlinkDatagram& d) { d.attribute(IFLA_LINKINFO, nullptr, 0).attribute(IFLA_MTU, 1500u); });
    EXPECT_EQ(link.all(), "IFLA_MTU: 1500\nIFLA_LINKINFO: \n");
}

TEST(LinkLayer, UnknownAndNewerTypesAreSkipped) {
    ParsedLink link([](NetlinkDatagram& d) {
        // Type 33 lies inside the 35-slot table but has no row; 60 and the type with the high bit
        // set lie outside it. None of them may throw or end the walk, as a newer kernel may send
        // types this table does not know. The group behind them proves that the walk went on, and
        // its value 0 is stored and shown like other numbers.
        d.attribute(33, 1u).attribute(IFLA_MTU, 1500u).attribute(60, 2u).attribute(0x8000 | 40, 3u);
        d.attribute(IFLA_GROUP, 0u);
    });
    EXPECT_EQ(link.all(), "IFLA_MTU: 1500\nIFLA_GROUP: 0\n");
}

TEST(LinkLayer, UnspecIsPrintedDuringTheWalk) {
    // Capturing has to begin before ParsedLink is built, because its constructor does the walk and
    // the line is printed there, not by a later display call. The attribute itself leaves its slot
    // empty.
    CapturedStdout out;
    ParsedLink link([](NetlinkDatagram& d) { d.attribute(IFLA_UNSPEC, 0u).attribute(IFLA_MTU, 1500u); });
    EXPECT_EQ(out.text(), "IFLA_UNSPEC\n");
    EXPECT_EQ(link.msg->getAttribute(IFLA_UNSPEC), nullptr);
}

TEST(LinkLayer, MessageWithoutAttributes) {
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK).payload(linkInfo(1, 2, 0)).end();
    ExactBuffer bytes = d.exact();
    NetlinkMsgHeader header(bytes.data(), bytes.size());
    LinkLayerMsg msg(header.data());
    EXPECT_LOCATED(exceptionText([&] { LinkLayerAttribute attr(header, msg); }), "RouteAttribute",
                   "Message has no attribute");
}

// Attribute runs that end the walk early; the walk must read nothing past
// the message's bytes, which end the buffer.
struct RunCase {
    const char* name;
    std::function<void(NetlinkDatagram&)> build;
    // What displayAttributes() prints after the walk: the attributes accepted before the bad one,
    // or nothing when the first is already bad.
    const char* stored;
};

// An attribute length includes its own 4-byte header, so 0 and 3 are impossible; stepping on by a
// length of 0 would also keep the walk on the same spot for ever. A length of 64 or 96 with 8
// bytes present is refused as a whole and its payload is not stored in part. What was parsed
// before the bad attribute is kept.
TEST(LinkLayer, MalformedAttributeRunsEndTheWalk) {
    const uint32_t mtu = 1500;
    const RunCase cases[] = {
        {"first of length 0", [&](NetlinkDatagram& d) { d.attributeWithLength(0, IFLA_MTU, &mtu, 4); }, ""},
        {"first of length 3", [&](NetlinkDatagram& d) { d.attributeWithLength(3, IFLA_MTU, &mtu, 4); }, ""},
        {"first too long", [&](NetlinkDatagram& d) { d.attributeWithLength(200, IFLA_MTU, &mtu, 4); }, ""},
        {"first cut inside its header", [](NetlinkDatagram& d) { d.raw("\x08\0", 2); }, ""},
        {"second of length 0",
         [&](NetlinkDatagram& d) { d.attribute(IFLA_MTU, mtu).attributeWithLength(0, IFLA_TXQLEN, &mtu, 4); },
         "IFLA_MTU: 1500\n"},
        {"second of length 3",
         [&](NetlinkDatagram& d) { d.attribute(IFLA_MTU, mtu).attributeWithLength(3, IFLA_TXQLEN, &mtu, 4); },
         "IFLA_MTU: 1500\n"},
        {"second beyond the message",
         [&](NetlinkDatagram& d) { d.attribute(IFLA_MTU, mtu).attributeWithLength(64, IFLA_IFNAME, "abcd", 4); },
         "IFLA_MTU: 1500\n"},
        {"stats claiming more than is left",
         [&](NetlinkDatagram& d) { d.attribute(IFLA_MTU, mtu).attributeWithLength(96, IFLA_STATS, &mtu, 4); },
         "IFLA_MTU: 1500\n"},
        {"two stray bytes at the end", [&](NetlinkDatagram& d) { d.attribute(IFLA_MTU, mtu).raw("\x08\0", 2); },
         "IFLA_MTU: 1500\n"},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        ParsedLink link(c.build);
        EXPECT_EQ(link.all(), c.stored);

        // The same bytes walked the long way, parse() before any test.
        LinkLayerMsg again(link.header->data());
        LinkLayerAttribute attr(*link.header, again);
        // next() vets the attributes it moves onto, but nothing has vetted the first one at this
        // point, so parse() must itself refuse a bad header. walk() and this loop have to end with
        // the same contents.
        attr.parse();
        while (attr.next()) {
            attr.parse();
        }
        CapturedStdout out;
        again.displayAttributes();
        EXPECT_EQ(out.text(), c.stored);
    }
}

// The header claims 4000 bytes but 16 + 16 + 8 = 40 were received. The smaller number counts: 40
// less the header and the ifinfomsg leaves 8 bytes of attributes, exactly the MTU, which is still
// parsed.
TEST(LinkLayer, MessageLengthBeyondTheReceivedBytesIsCut) {
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK).payload(linkInfo(1, 2, 0)).attribute(IFLA_MTU, 1500u).endWithLength(4000);
    ExactBuffer bytes = d.exact();
    NetlinkMsgHeader header(bytes.data(), bytes.size());
    EXPECT_EQ(header.attributeLength(sizeof(ifinfomsg)), 8);
    LinkLayerMsg msg(header.data());
    LinkLayerAttribute attr(header, msg);
    attr.walk();
    EXPECT_STREQ(msg.getAttributeValue(IFLA_MTU).toString(), "1500");
}

TEST(LinkLayer, StatisticsRecords) {
    // The value 2^32 + 5 = 4294967301 does not fit in 32 bits, so a counter narrowed on its way to
    // the display would show 5. The small record carries the first two 32-bit counters alone, and
    // the missing ones must read as 0 and not as whatever lies behind the payload.
    rtnl_link_stats64 big{};
    big.rx_packets = 3;
    big.rx_bytes = (1ull << 32) + 5;
    big.collisions = 9;
    const uint32_t small[2] = {7, 9}; // rx_packets, tx_packets; the rest is missing
    ParsedLink link([&](NetlinkDatagram& d) {
        d.attribute(IFLA_STATS, small, sizeof(small)).attribute(IFLA_STATS64, &big, sizeof(big));
    });
    EXPECT_EQ(link.all(), "IFLA_STATS: \nIFLA_STATS64: \n");

    // As plain attributes the records print their label with an empty value; the counters are
    // reached through the stored object. The pointer belongs to the message inside link and is
    // good for as long as link lives.
    auto* stats = dynamic_cast<RoutingLinkStats*>(link.msg->getAttribute(IFLA_STATS)->getObject());
    ASSERT_NE(stats, nullptr);
    CapturedStdout out;
    stats->display();
    EXPECT_EQ(out.text(), "STATS:rx_packets: 7, tx_packets: 9, rx_bytes: 0, tx_bytes: 0, rx_errors: 0, "
                          "tx_errors: 0, rx_dropped: 0, tx_dropped: 0, multicast: 0, collisions: 0\n");

    auto* stats64 = dynamic_cast<RoutingLinkStats64*>(link.msg->getAttribute(IFLA_STATS64)->getObject());
    ASSERT_NE(stats64, nullptr);
    CapturedStdout out64;
    stats64->display();
    EXPECT_EQ(out64.text(), "STATS64: rx_packets: 3,tx_packets: 0,rx_bytes: 4294967301,tx_bytes: 0,rx_errors: 0,"
                            "tx_errors: 0,rx_dropped: 0,tx_dropped: 0,multicast: 0,collisions: 9\n");
}

// ---------------------------------------------------------------- attribute requests

TEST(NetlinkRouteAttributeRequest, PadsEachAttributeToFour) {
    const std::pair<unsigned short, size_t> cases[] = {{0, 4}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 12}, {16, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // The header of a new request has to be given its starting length before the first
        // attribute, as attributes are counted on top of it: 16 + 12 = 28 here.
        NetlinkRouteAttributeRequest<rtmsg> request;
        request.head()->nlmsg_len = NLMSG_HDRLEN + sizeof(rtmsg);
        unsigned char data[16];
        // The filler is non-zero on purpose. If addAttribute() copied more than the bytes asked
        // for, 0xee would show up where the padding must be 0.
        memset(data, 0xee, sizeof(data));
        ASSERT_TRUE(request.addAttribute(RTA_DST, data, c.first));
        EXPECT_EQ(request.length(), 28 + c.second);
        const char* at = request.request().attribute;
        rtattr a;
        memcpy(&a, at, sizeof(a));
        // rta_len holds the padded size here: 5 bytes of data give 4 + 5 = 9, rounded up to 12,
        // and 12 is what is stored. The first padding byte is therefore at 4 + 5 = 9, where the
        // loop below starts.
        EXPECT_EQ(a.rta_len, c.second);
        EXPECT_EQ(a.rta_type, RTA_DST);
        for (size_t i = 4 + c.first; i < c.second; i++) {
            EXPECT_EQ(at[i], 0) << "padding byte " << i;
        }
    }
}

TEST(NetlinkRouteAttributeRequest, RouteRequestBytes) {
    NetlinkRouteAttributeRequest<rtmsg> request;
    request.head()->nlmsg_len = NLMSG_HDRLEN + sizeof(rtmsg);
    in_addr dst{htonl(0x0a090807)}, gw{htonl(0x0a010204)};
    ASSERT_TRUE(request.addAttribute(RTA_DST, &dst, 4));
    ASSERT_TRUE(request.addAttribute(RTA_GATEWAY, &gw, 4));
    ASSERT_EQ(request.length(), 44u);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&request.request());
    const unsigned char expected[16] = {8, 0, 1, 0, 10, 9, 8, 7, 8, 0, 5, 0, 10, 1, 2, 4};
    EXPECT_EQ(memcmp(bytes + 28, expected, sizeof(expected)), 0);
}

TEST(NetlinkRouteAttributeRequest, TheLastByteOfTheRoomStaysUnused) {
    // The room is 4096 bytes and a request must stay below that, so 4092 bytes of data plus the
    // 4-byte header are one byte too many. With 65534 bytes the sum is 65538, which a 16-bit
    // rta_len would store as 2. A refused attribute leaves the length untouched, so the request
    // remains usable afterwards.
    static unsigned char data[65535];
    NetlinkRouteAttributeRequest<ifaddrmsg> request;
    request.head()->nlmsg_len = NLMSG_HDRLEN + sizeof(ifaddrmsg);
    EXPECT_FALSE(request.addAttribute(IFA_LOCAL, data, 4092));  // would use the 4096th byte
    EXPECT_FALSE(request.addAttribute(IFA_LOCAL, data, 65534)); // too big for rta_len: refused, not wrapped
    EXPECT_EQ(request.length(), 24u);
    EXPECT_EQ(request.buffer(4096), nullptr);

    ASSERT_TRUE(request.addAttribute(IFA_LOCAL, data, 2040));
    ASSERT_TRUE(request.addAttribute(IFA_LABEL, data, 2044)); // 2044 + 2048 = 4092 bytes used
    EXPECT_EQ(request.length(), 24u + 4092u);
    // After 4092 bytes 4 are left. Even an attribute without data needs those 4 for its header and
    // would reach the last byte, so it is refused; buffer() draws the same line, with 3 bytes
    // still granted and 4 not.
    EXPECT_FALSE(request.addAttribute(IFA_LOCAL, data, 0));
    EXPECT_FALSE(request.addAttribute(IFA_LOCAL, data, 1));
    EXPECT_EQ(request.length(), 24u + 4092u);
    EXPECT_EQ(request.buffer(4), nullptr);
    EXPECT_NE(request.buffer(3), nullptr);
}

// ---------------------------------------------------------------- error answers

TEST(NetlinkMsgError, Acknowledgement) {
    // An error code of 0 is the kernel's way of saying that the request succeeded. The fields
    // printed are those of the echoed request header as they stand, so the length remains 32,
    // unlike NetlinkMsgHeader::display(), which prints the length of its view.
    nlmsgerr ack{};
    ack.msg.nlmsg_len = 32;
    ack.msg.nlmsg_type = RTM_NEWLINK;
    ack.msg.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    ack.msg.nlmsg_seq = 1;
    CapturedStdout out;
    NetlinkMsgError(&ack).display();
    EXPECT_EQ(out.text(), std::string("Message :") + strerror(0) +
                              "\nNLMSGERR errno:0\n"
                              "NLMSGERR len:   32\n"
                              "NLMSGERR type:  RTM_BASE\n"
                              "NLMSGERR flags: NLM_F_REQUEST|NLM_F_ACK\n"
                              "NLMSGERR seq:   1\n"
                              "NLMSGERR pid:   0\n");
}

// The kernel sends error codes negated: the message text is looked up for 17, while the errno line
// keeps the raw -17. The flags 0x605 are 0x1, 0x4, 0x200 and 0x400, and 0x200 alone yields MATCH,
// DUMP and EXCL, as it is part of all three.
TEST(NetlinkMsgError, ErrorWithSequence100) {
    nlmsgerr error{};
    error.error = -EEXIST;
    error.msg.nlmsg_len = 32;
    error.msg.nlmsg_type = RTM_NEWADDR;
    error.msg.nlmsg_flags = 0x605;
    error.msg.nlmsg_seq = 100;
    error.msg.nlmsg_pid = 77;
    CapturedStdout out;
    NetlinkMsgError(&error).display();
    EXPECT_EQ(out.text(), "Message :File exists\n"
                          "NLMSGERR errno:-17\n"
                          "NLMSGERR len:   32\n"
                          "NLMSGERR type:  RTM_NEWADDR\n"
                          "NLMSGERR flags: NLM_F_REQUEST|NLM_F_ACK|NLM_F_MATCH|NLM_F_ATOMIC|NLM_F_DUMP|NLM_F_EXCL|"
                          "NLM_F_CREATE\n"
                          "NLMSGERR seq:   100\n"
                          "NLMSGERR pid:   77\n");

    error.error = INT_MIN; // from outside: must not overflow when negated
    // The text for such a code is up to the C library, so the output is swallowed and not
    // compared; getting through the call is the check.
    CapturedStdout ignored;
    NetlinkMsgError(&error).display();

    CapturedStdout none;
    // A null record is allowed and prints nothing, so a caller can pass on the result of
    // errorMsg() without testing it first.
    NetlinkMsgError(nullptr).display();
    EXPECT_EQ(none.text(), "");
}

// ---------------------------------------------------------------- reply loops

// Which messages a datagram shows, and whether it ends the dump.
struct DatagramCase {
    const char* name;
    std::function<void(NetlinkDatagram&)> build;
    std::vector<uint32_t> shown;
    bool ends;
};

// The sequence number at which the callback of the next tests throws, to stand for a message that
// cannot be shown.
const uint32_t THROWS = 66;

TEST(NetlinkReplyLoop, ARequestThatCannotBeSentThrows) {
    // An unconnected datagram socket has nowhere to send to (ENOTCONN).
    Socket unconnected(UNIX, DATAGRAM, 0);
    char request[16] = {};
    EXPECT_LOCATED(exceptionText([&] { NetlinkReplyLoop::send(unconnected, request, sizeof(request)); }), "send",
                   "Failed to send: Transport endpoint is not connected");
}

// datagram() answers whether the dump is over, not whether it went well: an error message gives
// true just as the done does, and what stands behind either is not shown. When showing a message
// throws, the text is printed and the rest of the data is skipped, but the search for the done
// continues; otherwise the loop would wait for a further datagram that never comes.
TEST(NetlinkReplyLoop, DoneOrErrorAnywhereEndsTheDump) {
    const DatagramCase cases[] = {
        {"two data messages", [](NetlinkDatagram& d) { dataMessage(dataMessage(d, 1), 2); }, {1, 2}, false},
        {"done behind the data", [](NetlinkDatagram& d) { dataMessage(dataMessage(d, 1), 2).done(); }, {1, 2}, true},
        {"done alone", [](NetlinkDatagram& d) { d.done(); }, {}, true},
        {"error alone", [](NetlinkDatagram& d) { d.error(-EINVAL, nlmsghdr{}); }, {}, true},
        {"error between data",
         [](NetlinkDatagram& d) { dataMessage(dataMessage(d, 1).error(-EINVAL, nlmsghdr{}), 3); },
         {1},
         true},
        {"done and more behind it", [](NetlinkDatagram& d) { dataMessage(dataMessage(d, 1).done(), 3); }, {1}, true},
        {"a failing message hides the rest but not the done",
         [](NetlinkDatagram& d) { dataMessage(dataMessage(d, THROWS), 2).done(); },
         {THROWS},
         true},
        {"last message cut short",
         [](NetlinkDatagram& d) { dataMessage(dataMessage(d, 1), 2).truncate(40); },
         {1},
         false},
        {"first message longer than the datagram",
         [](NetlinkDatagram& d) { dataMessage(d, 1).endWithLength(999); },
         {},
         false},
    };
    for (const DatagramCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkDatagram d;
        c.build(d);
        ExactBuffer bytes = d.exact();
        NetlinkMsgHeader header(bytes.data(), bytes.size());
        std::vector<uint32_t> shown;
        // The number is recorded before the throw, so the failing message itself counts as shown.
        // The three conversions in the format are filled by VELK_HERE.
        auto show = [&](NetlinkMsgHeader& h) {
            shown.push_back(h.seq());
            if (h.seq() == THROWS) {
                throw Exception("%s (%d) %s: boom", VELK_HERE);
            }
        };
        CapturedStdout out;
        EXPECT_EQ(NetlinkReplyLoop::datagram(header, show), c.ends);
        EXPECT_EQ(shown, c.shown);
        // The caught exception must reach the output exactly when the failing message was visited,
        // so both sides are yes-or-no answers compared with each other.
        EXPECT_EQ(out.text().find("boom") != std::string::npos,
                  std::find(c.shown.begin(), c.shown.end(), THROWS) != c.shown.end());
    }
}

// show() prints the netlink header before it parses attributes, so sequence 1 appears although
// that message then fails. The exception hides message 2, yet the done behind it still makes the
// result true.
TEST(NetlinkReplyLoop, ShowsLinkMessagesAndReportsOneWithoutAttributes) {
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK, NLM_F_MULTI, 1).payload(linkInfo(1, 2, 0)).end(); // no attributes
    d.begin(RTM_NEWLINK, NLM_F_MULTI, 2).payload(linkInfo(1, 3, 0)).attribute(IFLA_IFNAME, "b0").end();
    d.done();
    ExactBuffer bytes = d.exact();
    NetlinkMsgHeader header(bytes.data(), bytes.size());
    CapturedStdout out;
    auto show = &NetlinkReplyLoop::show<LinkLayerMsg, LinkLayerAttribute>;
    EXPECT_TRUE(NetlinkReplyLoop::datagram(header, show));
    std::string text = out.text();
    EXPECT_NE(text.find("NLMSGHDR seq:   1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Message has no attribute"), std::string::npos) << text;
    EXPECT_EQ(text.find("NLMSGHDR seq:   2\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("b0"), std::string::npos) << text;

    NetlinkDatagram good;
    good.begin(RTM_NEWLINK, NLM_F_MULTI, 2).payload(linkInfo(1, 3, 0x1003)).attribute(IFLA_IFNAME, "b0").end();
    ExactBuffer goodBytes = good.exact();
    NetlinkMsgHeader goodHeader(goodBytes.data(), goodBytes.size());
    CapturedStdout goodOut;
    EXPECT_FALSE(NetlinkReplyLoop::datagram(goodHeader, show));
    // Header, ifinfomsg and a name attribute of 4 + 3 bytes padded to 8 make 40; the view length
    // adds 16, hence 56. The result is false as no done follows, and the blank line at the end
    // separates one message from the next.
    EXPECT_EQ(goodOut.text(), "NLMSGHDR len:   56\n"
                              "NLMSGHDR type:  RTM_BASE\n"
                              "NLMSGHDR flags: NLM_F_MULTI\n"
                              "NLMSGHDR seq:   2\n"
                              "NLMSGHDR pid:   0\n"
                              "IFINFO family: AF_UNSPEC\n"
                              "IFINFO type:   ARPHRD_ETHER\n"
                              "IFINFO index:  3\n"
                              "IFINFO flags:  UP|BROADCAST|MULTICAST\n"
                              "IFINFO change: 0\n"
                              "IFLA_IFNAME: b0\n"
                              "\n");
}

// A local datagram socket that the loops read from, and a sender for it.
class DatagramPeer {
public:
    // The name starts behind a leading zero byte, which puts it in Linux's abstract namespace: no
    // file is created and none has to be removed. In that namespace each byte within the given
    // length belongs to the name, so the length is counted out exactly: the offset of the path, 1
    // for the zero byte, then the text. Process id and counter keep the names of peers apart.
    DatagramPeer() : receiver(UNIX, DATAGRAM, 0) {
        static int count = 0;
        memset(&address, 0, sizeof(address));
        address.sun_family = AF_UNIX;
        snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "velk-netlink-%d-%d", getpid(), ++count);
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + strlen(address.sun_path + 1));
        receiver.bind(reinterpret_cast<sockaddr*>(&address), length);
        sender = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        // A loop that would wait for ever fails the test instead.
        timeval wait{0, 300 * 1000};
        setsockopt(receiver.getSocket(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~DatagramPeer() { ::close(sender); }
    // A failed ASSERT leaves this function but not the test that called it. A datagram of 0 bytes
    // is really sent, as datagram sockets deliver empty messages, and the tests on empty datagrams
    // depend on that.
    void send(const NetlinkDatagram& d) {
        ASSERT_EQ(sendto(sender, d.data().data(), d.data().size(), 0, reinterpret_cast<sockaddr*>(&address), length),
                  static_cast<ssize_t>(d.data().size()));
    }
    Socket receiver;

private:
    sockaddr_un address;
    socklen_t length;
    int sender;
};

TEST(NetlinkReplyLoop, DumpReadsDatagramsUntilTheDone) {
    DatagramPeer peer;
    NetlinkDatagram first, second;
    dataMessage(dataMessage(first, 1), 2);
    dataMessage(second, 3).done();
    // Both datagrams are queued before the loop starts, so one thread is enough. The first holds
    // no done, which forces the loop to receive a second time.
    peer.send(first);
    peer.send(second);
    std::vector<uint32_t> shown;
    CapturedStdout out;
    EXPECT_TRUE(NetlinkReplyLoop::dump(peer.receiver, [&](NetlinkMsgHeader& h) { shown.push_back(h.seq()); }));
    EXPECT_EQ(shown, (std::vector<uint32_t>{1, 2, 3}));

    // Nothing more arrives: the receive fails (time-out) and the loop ends.
    EXPECT_FALSE(NetlinkReplyLoop::dump(peer.receiver, [&](NetlinkMsgHeader&) {}));
}

TEST(NetlinkReplyLoop, EmptyDatagramLeavesTheDumpButNotTheMonitor) {
    DatagramPeer peer;
    NetlinkDatagram empty, done;
    done.done();
    // The receive gives 0 bytes, which the header constructor refuses. dump() lets that exception
    // out to its caller.
    peer.send(empty);
    EXPECT_LOCATED(exceptionText([&] { NetlinkReplyLoop::dump(peer.receiver, [](NetlinkMsgHeader&) {}); }),
                   "NetlinkMsgHeader", "Invalid arguments");

    // The first call consumed its empty datagram, so another is needed. monitor() prints the same
    // exception and goes on receiving, and it returns true once it meets the done behind it.
    peer.send(empty);
    peer.send(done);
    CapturedStdout out;
    EXPECT_TRUE(NetlinkReplyLoop::monitor(peer.receiver, [](NetlinkMsgHeader&) {}));
    EXPECT_NE(out.text().find("Invalid arguments"), std::string::npos);
}

// The first datagram is a link notification that arrived ahead of the answer; acknowledge() passes
// over it without printing. The result true means that an answer came, even though that answer is
// -ENODEV, so it says nothing about success. With the queue empty the receive times out and the
// result is false.
TEST(NetlinkReplyLoop, AcknowledgementPrintsTheFirstErrorMessage) {
    DatagramPeer peer;
    NetlinkDatagram notification, ack;
    dataMessage(notification, 9);
    nlmsghdr request{};
    request.nlmsg_len = 32;
    request.nlmsg_type = RTM_NEWLINK;
    request.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.nlmsg_seq = 1;
    ack.error(-ENODEV, request);
    peer.send(notification);
    peer.send(ack);
    NetlinkReply<ifinfomsg, 4096> reply;
    CapturedStdout out;
    EXPECT_TRUE(NetlinkReplyLoop::acknowledge(peer.receiver, reply));
    EXPECT_EQ(out.text(), "Message :No such device\n"
                          "NLMSGERR errno:-19\n"
                          "NLMSGERR len:   32\n"
                          "NLMSGERR type:  RTM_BASE\n"
                          "NLMSGERR flags: NLM_F_REQUEST|NLM_F_ACK\n"
                          "NLMSGERR seq:   1\n"
                          "NLMSGERR pid:   0\n");
    EXPECT_FALSE(NetlinkReplyLoop::acknowledge(peer.receiver, reply));
}

// ---------------------------------------------------------------- bounds of the views

TEST(NetlinkMsgHeader, AccessorsStayOnAWholeHeaderAfterTheWalk) {
    // A 20-byte message, then a tail of 8 bytes: next() must not move onto it.
    NetlinkDatagram d;
    d.begin(RTM_NEWLINK, 0, 7).raw("abcd", 4).end().raw("\x30\0\0\0\x10\0\0\0", 8);
    ExactBuffer bytes = d.exact();
    NetlinkMsgHeader header(bytes.data(), bytes.size());
    EXPECT_FALSE(header.next());
    CapturedStdout out;
    header.display(); // reads only the 16 bytes of the first header (ASan)
    EXPECT_EQ(header.seq(), 7u);
    EXPECT_FALSE(header.isDone());
    // The first message does have 4 payload bytes, but after next() has failed the view no longer
    // offers them: payload() and errorMsg() answer null, while seq() and display() still read the
    // header it stopped on.
    EXPECT_EQ(header.errorMsg(), nullptr);
    EXPECT_EQ(header.payload(0), nullptr);
}

// Family views made from a header: the fixed payload must fit in the
// message and in the bytes of the view.
TEST(NetlinkMsg, HeaderConstructorsCheckThatThePayloadFits) {
    struct Case {
        const char* name;
        size_t payloadBytes; // bytes behind the header
        // The claimed length matters by itself: 400 is refused even when the whole payload was
        // received. That is stricter than a message built from header.data(), which gets a bare
        // pointer and cannot compare lengths.
        uint32_t claimed;    // nlmsg_len; 0 for the true length
        bool fits;
    };
    const Case cases[] = {
        {"whole payload", 20, 0, true},
        {"payload cut by one byte", 19, 0, false},
        {"no payload at all", 0, 0, false},
        {"length claims more than was received", 20, 400, false},
    };
    const std::pair<const char*, std::function<void(NetlinkMsgHeader&)>> families[] = {
        {"link", [](NetlinkMsgHeader& h) { LinkLayerMsg m(h); }},               // 16 bytes
        {"route", [](NetlinkMsgHeader& h) { RoutingTableMsg m(h); }},           // 12
        {"address", [](NetlinkMsgHeader& h) { InterfaceAddrMsg m(h); }},        // 8
        {"neighbour", [](NetlinkMsgHeader& h) { NeighbourDiscoveryMsg m(h); }}, // 12
        {"qdisc", [](NetlinkMsgHeader& h) { TrafficControlMsg m(h); }},         // 20
    };
    // Must list the payloads in the same order as families, since one index serves both tables,
    // and the loop bound of 5 has to grow with them.
    const size_t sizes[] = {sizeof(ifinfomsg), sizeof(rtmsg), sizeof(ifaddrmsg), sizeof(ndmsg), sizeof(tcmsg)};
    for (size_t f = 0; f < 5; f++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(families[f].first) + ": " + c.name);
            // The payload sizes of the table are those of the qdisc payload;
            // scaled to each family's own.
            size_t bytesBehind = c.payloadBytes == 20 ? sizes[f] : (c.payloadBytes == 19 ? sizes[f] - 1 : 0);
            NetlinkDatagram d;
            d.begin(RTM_NEWLINK).raw(std::string(bytesBehind, '\0').data(), bytesBehind);
            if (c.claimed != 0) {
                d.endWithLength(c.claimed);
            } else {
                d.end();
            }
            ExactBuffer bytes = d.exact();
            NetlinkMsgHeader header(bytes.data(), bytes.size());
            std::string text = exceptionText([&] { families[f].second(header); });
            if (c.fits) {
                EXPECT_EQ(text, "(nothing thrown)");
            } else {
                EXPECT_LOCATED(text, "NetlinkMsg", "Message shorter than its payload");
            }
        }
    }
}

// With fewer than 4 bytes left there is no attribute header to read, so type() answers -1 and
// payload() 0. When rta_len claims 100 but 4 data bytes are there, the type is still readable and
// payload() is cut to the 4 present. walk() must cope with each of these without reading on.
TEST(RouteAttribute, AccessorsNeverReadPastTheMessage) {
    struct Case {
        const char* name;
        std::function<void(NetlinkDatagram&)> attributes;
        int type;
        int payload;
    };
    const Case cases[] = {
        {"two bytes left: no attribute header", [](NetlinkDatagram& d) { d.raw("\x08\0", 2); }, -1, 0},
        {"rta_len beyond the message", [](NetlinkDatagram& d) { d.attributeWithLength(100, IFLA_MTU, "abcd", 4); },
         IFLA_MTU, 4},
        {"whole attribute", [](NetlinkDatagram& d) { d.attribute(IFLA_MTU, 1500u); }, IFLA_MTU, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetlinkDatagram d;
        d.begin(RTM_NEWLINK).payload(linkInfo(1, 2, 0));
        c.attributes(d);
        d.end();
        // Cut to the bytes written, padding dropped, so ASan sees any overread.
        size_t used = NLMSG_HDRLEN + sizeof(ifinfomsg) + (c.type == -1 ? 2 : 8);
        // The message is first cut, then its nlmsg_len is set to the cut size, and the last
        // truncate drops padding that ending the message may have added. For the two-byte row that
        // makes 16 + 16 + 2 = 34 bytes, a size no aligned message would have.
        d.truncate(used).endWithLength(static_cast<uint32_t>(used)).truncate(used);
        ExactBuffer bytes = d.exact();
        NetlinkMsgHeader header(bytes.data(), bytes.size());
        LinkLayerMsg msg(header);
        LinkLayerAttribute attr(header, msg);
        EXPECT_EQ(attr.type(), c.type);
        EXPECT_EQ(attr.payload(), c.payload);
        attr.walk();
    }
}

// Counts the values deleted, to see who freed what.
int deletedValues = 0;
struct CountedValue : public CommonObject {
    ~CountedValue() override { deletedValues++; }
};

TEST(NetlinkMsg, ARefusedAttributeIsFreedExactlyOnce) {
    // The counter is global, so it starts afresh here. The inner block ends the life of the
    // message before the last check: one value went with the refused attribute, the other goes
    // with the message, 2 in all. A count of 3 would mean a double free, 1 a leak.
    deletedValues = 0;
    {
        ifinfomsg info{};
        LinkLayerMsg msg(&info);
        Attribute* kept = new Attribute("KEPT", new CountedValue);
        msg.setAttribute(3, kept);
        EXPECT_LOCATED(exceptionText([&] { msg.setAttribute(35, new Attribute("LOST", new CountedValue)); }),
                       "setAttribute", "Invalid attribute index 35");
        EXPECT_EQ(deletedValues, 1);
        // The same object again at a bad index: it stays in its slot.
        EXPECT_LOCATED(exceptionText([&] { msg.setAttribute(99, kept); }), "setAttribute",
                       "Invalid attribute index 99");
        EXPECT_EQ(deletedValues, 1);
        EXPECT_LOCATED(exceptionText([&] { msg.setAttribute(35, nullptr); }), "setAttribute",
                       "Invalid attribute index 35");
    }
    EXPECT_EQ(deletedValues, 2);
}

TEST(LinkLayer, NamesFromOutsideArePrintedEscaped) {
    // Control characters and DEL become visible escapes, so a name cannot steer the terminal or
    // fake a second line of output. The backslash is doubled so that a real one cannot be mistaken
    // for the start of an escape. Valid UTF-8 such as the two bytes of an accented e passes
    // unchanged, while a lone 0xff, which is never valid there, is escaped.
    const std::pair<std::string, std::string> cases[] = {
        {"a0", "a0"},
        {"x\x1b[31mred", "x\\x1b[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines"},
        {"del\x7f", "del\\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        NetlinkDatagram d;
        d.begin(RTM_NEWLINK).payload(linkInfo(1, 2, 0)).attribute(IFLA_IFNAME, c.first.c_str()).end();
        ExactBuffer bytes = d.exact();
        NetlinkMsgHeader header(bytes.data(), bytes.size());
        LinkLayerMsg msg(header);
        NetlinkReplyLoop::parse<LinkLayerMsg, LinkLayerAttribute>(header, msg);
        CapturedStdout out;
        msg.displayAttributesMin();
        EXPECT_EQ(out.text(), "IFLA_IFNAME: " + c.second + "\n");
    }
}

TEST(NetlinkMsgHeader, SaveRefusesPlantedNamesAndReportsFailedWrites) {
    velktest::TempDir dir;
    {
        // The target gets known contents and is closed by the block before the link to it is made.
        // The check at the end shows that save() neither wrote through the link nor emptied the
        // file behind it.
        std::ofstream victim(dir / "victim", std::ios::binary);
        victim << "precious";
    }
    ASSERT_EQ(symlink((dir / "victim").c_str(), (dir / "link.bin").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", (dir / "full.bin").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
    ExactBuffer one = NetlinkDatagram().begin(RTM_NEWQDISC).raw("abcd", 4).end().exact();
    NetlinkMsgHeader header(one.header());
    // The reasons tell how the file is opened: a symbolic link as the last part of the path is not
    // followed (ELOOP), and a FIFO without a reader is refused at once (ENXIO) where a blocking
    // open would hang. /dev/full named directly does open and then fails on the write, so it gets
    // the other message. The paths become part of a regex, with the parentheses around them
    // escaped.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "link.bin", "Failed to open a file\\(" + dir / "link.bin" + "\\); Too many levels of symbolic links"},
        {dir / "full.bin", "Failed to open a file\\(" + dir / "full.bin" + "\\); Too many levels of symbolic links"},
        {dir / "fifo.bin", "Failed to open a file\\(" + dir / "fifo.bin" + "\\); No such device or address"},
        {"/dev/full", "Failed to write a file\\(/dev/full\\); No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        CapturedStdout out;
        std::string text = exceptionText([&] { header.save(c.first.c_str()); });
        EXPECT_TRUE(
            matches(text, "^Exception: include/velk\\+\\+/[A-Za-z/]+\\.h \\([0-9]+\\) [a-z]+: " + c.second + "$"))
            << text;
    }
    EXPECT_EQ(fileBytes(dir / "victim"), "precious");
}

// ---------------------------------------------------------------- loops that stop and grow

TEST(NetlinkReplyLoop, StopEndsEveryLoopWithin100ms) {
    const std::pair<const char*, std::function<bool(NetlinkReplyLoop&)>> loops[] = {
        {"monitor", [](NetlinkReplyLoop& l) { return l.runMonitor([](NetlinkMsgHeader&) {}); }},
        {"dump", [](NetlinkReplyLoop& l) { return l.runDump([](NetlinkMsgHeader&) {}); }},
        {"acknowledge",
         [](NetlinkReplyLoop& l) {
             static NetlinkReply<ifinfomsg, 4096> reply;
             return l.runAcknowledge(reply);
         }},
    };
    for (const auto& loop : loops) {
        // Both orders matter. A stop asked for before the loop runs must stay in force and end it
        // on entry, and a stop during the wait must wake a receive that no datagram would ever
        // finish.
        for (bool stopFirst : {false, true}) {
            SCOPED_TRACE(std::string(loop.first) +
                         (stopFirst ? ", stopped before it runs" : ", stopped while waiting"));
            // A routing socket that joined no group: nothing ever arrives.
            SocketNetlink socket(DATAGRAM);
            NetlinkReplyLoop replies(socket);
            if (stopFirst) {
                replies.stop();
            }
            // A thread cannot be joined with a time limit, so the result travels through a future,
            // whose wait can be bounded.
            std::promise<bool> result;
            std::future<bool> ended = result.get_future();
            std::thread runner([&] { result.set_value(loop.second(replies)); });
            if (!stopFirst) {
                // Whether or not it is waiting yet, the stop must reach it.
                EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
            }
            auto asked = std::chrono::steady_clock::now();
            // In the stopped-first case this is the second stop, which must do no harm. The time
            // is measured from here, so a loop that has already ended counts as nearly no time.
            replies.stop();
            bool finished = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
            auto took = std::chrono::steady_clock::now() - asked;
            if (!finished) {
                ADD_FAILURE() << "the loop did not end";
                std::abort(); // a thread blocked for ever cannot be joined
            }
            runner.join();
            // A stopped loop answers false, as it saw neither a done nor an error, and stopped()
            // then tells this case apart from a failed receive.
            EXPECT_FALSE(ended.get());
            EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(), 100);
            EXPECT_TRUE(replies.stopped());
        }
    }
}

TEST(NetlinkReplyLoop, DatagramsLargerThanAPageArriveWhole) {
    DatagramPeer peer;
    // One message of 40 KiB (more than the buffer starts with) and the done.
    std::string name(60, 'n');
    NetlinkDatagram big;
    // Each long name takes 4 + 61 = 65 bytes, padded to 68, so 600 of them make 40800. The short
    // name comes last in the message, so reading "a0" at the end proves that the tail arrived and
    // that the walk got through all the skipped attributes.
    big.begin(RTM_NEWLINK, NLM_F_MULTI, 1).payload(linkInfo(1, 2, 0));
    for (int i = 0; i < 600; i++) {
        big.attribute(53, name.c_str()); // IFLA_ALT_IFNAME: skipped by the walk
    }
    big.attribute(IFLA_IFNAME, "a0").end().done();
    ASSERT_GT(big.size(), 36000);
    peer.send(big);
    std::vector<uint32_t> shown;
    std::string names;
    CapturedStdout out;
    // Truncation is reported on stderr, so an empty capture shows that the receive buffer had
    // grown before the datagram was taken from the queue.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NetlinkReplyLoop::dump(peer.receiver, [&](NetlinkMsgHeader& h) {
        shown.push_back(h.seq());
        LinkLayerMsg msg(h);
        NetlinkReplyLoop::parse<LinkLayerMsg, LinkLayerAttribute>(h, msg);
        names += msg.getAttributeValue(IFLA_IFNAME).toString();
    }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(shown, std::vector<uint32_t>{1});
    EXPECT_EQ(names, "a0");
}

// acknowledge() receives into the fixed record it is given, 16 + 16 + 4096 = 4128 bytes, and
// cannot grow it. The surplus is lost and reported with both sizes, but the error message stands
// in the first 36 bytes, so the answer is still understood and the result is true.
TEST(NetlinkReplyLoop, AnAnswerLargerThanItsRecordIsReportedCut) {
    DatagramPeer peer;
    nlmsghdr request{};
    request.nlmsg_seq = 1;
    NetlinkDatagram ack;
    ack.error(0, request).raw(std::string(5000, 'x').data(), 5000);
    peer.send(ack);
    NetlinkReply<ifinfomsg, 4096> reply;
    CapturedStdout out;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(NetlinkReplyLoop::acknowledge(peer.receiver, reply));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "recv: datagram truncated: 4128 of " + std::to_string(ack.size()) + " bytes received\n");
    EXPECT_NE(out.text().find("Message :Success\n"), std::string::npos);
}

// ---------------------------------------------------------------- the socket

TEST(SocketNetlink, RoutingSocketOfTheGivenType) {
    SocketNetlink socket(DATAGRAM);
    EXPECT_EQ(socket.getAddressFamily(), AF_NETLINK);
    EXPECT_EQ(socket.getSocketType(), SOCK_DGRAM);
    EXPECT_EQ(socket.getProtocol(), NETLINK_ROUTE);
    // Built from null, the address has port id 0, which lets the kernel pick a free one, so the
    // bind succeeds whatever other netlink sockets are open.
    SockAddrNetlink addr(nullptr);
    EXPECT_EQ(socket.bind(addr), 0);
}

} // namespace
