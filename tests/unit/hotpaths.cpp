// SPDX-License-Identifier: MIT
// The fast forms of the hot paths the benchmarks measure give, for every
// input value, what the plain forms give: a scan of the digit table, a
// "%02x" print per byte, a "%s: %s\n" print per attribute, and one print per
// line of a message display.
#include "velk_gtest.h"

#include <velk++/Attribute.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/Integer.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/QPDecoder.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;

TEST(HotPaths, QPDigitValueOfEveryCharacterIsTheTableScan) {
    const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; i++) {
        char c = static_cast<char>(i);
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const char* at = upper != '\0' ? strchr(digits, upper) : nullptr;
        int expected = at != nullptr ? static_cast<int>(at - digits) : -1;
        EXPECT_EQ(QPDecoder::toInteger(c), expected) << "character " << i;
    }
}

TEST(HotPaths, QPDecodesEveryEscapeOfEitherCase) {
    // "=00" .. "=FF" in upper case, then in lower case: 512 bytes, 0 to 255 twice.
    std::string text;
    char piece[8];
    for (const char* format : {"=%02X", "=%02x"}) {
        for (int i = 0; i < 256; i++) {
            snprintf(piece, sizeof(piece), format, i);
            text += piece;
        }
    }
    QPDecoder decoder(false);
    unsigned char* out = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(decoder.decode(text.c_str(), &out, &len), 512);
    for (unsigned int i = 0; i < len; i++) {
        EXPECT_EQ(out[i], i % 256) << "escape " << i;
    }
    delete[] out;
}

TEST(HotPaths, BytesTextOfEveryByteIsItsPrintedForm) {
    // All 256 values, and a run long enough (2,999 characters) to grow the
    // 1,024-character buffer several times.
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++) {
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> run(1000);
    for (size_t i = 0; i < run.size(); i++) {
        run[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (const auto* bytes : {&all, &run}) {
        std::string expected;
        char piece[4];
        for (size_t i = 0; i < bytes->size(); i++) {
            snprintf(piece, sizeof(piece), "%02x", (*bytes)[i]);
            expected += (i > 0 ? ":" : "") + std::string(piece);
        }
        Bytes value(const_cast<unsigned char*>(bytes->data()), bytes->size(), ':');
        EXPECT_EQ(std::string(value.toString()), expected);
    }
}

TEST(HotPaths, AttributeLineIsNameColonBlankText) {
    std::string longText(5000, 'x');
    struct Case {
        const char* name;
        CommonObject* value;
        std::string line;
    } cases[] = {
        {"RTA_OIF", new Integer(-2), "RTA_OIF: -2\n"},
        {"IFLA_IFNAME", new CharString("a%sb%n", true), "IFLA_IFNAME: a%sb%n\n"}, // no format read in a text
        {"IFLA_STATS", new CommonObject(), "IFLA_STATS: \n"},                     // a value without text
        {"TCA_KIND", new CharString(longText.c_str(), true), "TCA_KIND: " + longText + "\n"},
        {"", new Integer(7), ": 7\n"},
    };
    for (Case& c : cases) {
        Attribute attribute(c.name, c.value);
        CapturedStdout out;
        attribute.display();
        EXPECT_EQ(out.text(), c.line);
    }
}

namespace {

// printf of one line into a string, the way the displays once printed each line.
template <typename... Args> std::string line(const char* format, Args... args) {
    char text[256];
    snprintf(text, sizeof(text), format, args...);
    return text;
}

} // namespace

TEST(HotPaths, HeaderAndRouteDisplaysAreTheirLinesPrintedOneByOne) {
    struct Case {
        __u16 type, flags;
        __u32 seq, pid;
        unsigned char family, dst, src, tos, table, protocol, scope, kind;
        unsigned flagsRoute;
    } cases[] = {
        {RTM_NEWROUTE, NLM_F_MULTI, 100, 4242, AF_INET, 24, 0, 0, RT_TABLE_MAIN, RTPROT_KERNEL, RT_SCOPE_LINK,
         RTN_UNICAST, 0},
        {3, 0x300, 0, 0, 99, 32, 32, 4, 100, 7, 1, 200, 0x300}, // names missing, several flags
        {0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 255, 255, 255, 255, 255, 255, 255, 255, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        alignas(nlmsghdr) unsigned char bytes[NLMSG_HDRLEN + sizeof(rtmsg)] = {};
        auto* h = reinterpret_cast<nlmsghdr*>(bytes);
        h->nlmsg_len = sizeof(bytes);
        h->nlmsg_type = c.type;
        h->nlmsg_flags = c.flags;
        h->nlmsg_seq = c.seq;
        h->nlmsg_pid = c.pid;
        rtmsg* r = reinterpret_cast<rtmsg*>(bytes + NLMSG_HDRLEN);
        *r = rtmsg{c.family, c.dst, c.src, c.tos, c.table, c.protocol, c.scope, c.kind, c.flagsRoute};

        NetlinkMsgHeader header(reinterpret_cast<const char*>(bytes), static_cast<int>(sizeof(bytes)));
        RoutingTableMsg route(header.data());
        std::string flags = NetlinkMsgHeader::getFlags(c.flags).getContents();
        std::string routeFlags = RoutingTableMsg::getFlags(c.flagsRoute).getContents();
        std::string expected =
            line("NLMSGHDR len:   %u\n", static_cast<unsigned>(header.length())) +
            line("NLMSGHDR type:  %s\n", NetlinkMsgHeader::getType(c.type)) +
            line("NLMSGHDR flags: %s\n", flags.c_str()) + line("NLMSGHDR seq:   %u\n", c.seq) +
            line("NLMSGHDR pid:   %u\n", c.pid) + line("RTMSG family:   %s\n", route.getFamily(c.family)) +
            line("RTMSG dst_len:  %d\n", c.dst) + line("RTMSG src_len:  %d\n", c.src) +
            line("RTMSG tos:      %d\n", c.tos) + line("RTMSG table:    %s\n", RoutingTableMsg::getTable(c.table)) +
            line("RTMSG protocol: %s\n", RoutingTableMsg::getProtocol(c.protocol)) +
            line("RTMSG scope:    %s\n", RoutingTableMsg::getScope(c.scope)) +
            line("RTMSG type:     %s\n", RoutingTableMsg::getType(c.kind)) +
            line("RTMSG flags:    %s\n", routeFlags.c_str());
        CapturedStdout out;
        header.display();
        route.display();
        EXPECT_EQ(out.text(), expected);
    }
}
