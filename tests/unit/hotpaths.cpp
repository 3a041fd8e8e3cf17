// SPDX-License-Identifier: MIT
// The fast forms of the hot paths the benchmarks measure give, for every
// input value, what the plain forms give: a scan of the digit table, a
// character-by-character QP decode and a byte-by-byte QP encode, a "%02x"
// print per byte, a "%s: %s\n" print per attribute, and one print per line
// of a message display.
#include "velk_gtest.h"

#include <velk++/Attribute.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/detail/TextOut.h>
#include <velk++/Integer.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/QPDecoder.h>
#include <velk++/QPEncoder.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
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

namespace {

// The decoding rules walked one character at a time.
std::string plainQPDecode(const std::string& text, bool underscoreToSpace) {
    std::string out;
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        char c = text[i];
        if (c == '=') {
            if (i + 1 < n && text[i + 1] == '\n') {
                i += 2;
                continue;
            }
            if (i + 2 >= n) {
                break;
            }
            unsigned high = static_cast<unsigned>(QPDecoder::toInteger(text[i + 1]));
            unsigned low = static_cast<unsigned>(QPDecoder::toInteger(text[i + 2]));
            out += static_cast<char>(((high << 4) | low) & 0xFFu);
            i += 3;
        } else {
            out += c == '_' && underscoreToSpace ? ' ' : c;
            i += 1;
        }
    }
    return out;
}

// The encoding rules applied one byte at a time.
std::string plainQPEncode(const std::string& bytes) {
    std::string out;
    size_t lineLength = 0;
    char previous = 0;
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c < 32 && c != '\t' && c != '\n') || c == '=' || c > 126 || (c == '.' && lineLength == 0)) {
            out += '=';
            out += "0123456789ABCDEF"[c >> 4];
            out += "0123456789ABCDEF"[c & 15];
            lineLength += 3;
            previous = 'A';
        } else if (c == '\n') {
            out += previous == ' ' || previous == '\t' ? "=\n\n" : "\n";
            lineLength = 0;
            previous = ch;
            continue;
        } else {
            out += ch;
            lineLength += 1;
            previous = ch;
        }
        if (lineLength > 72) {
            out += "=\n";
            lineLength = 0;
        }
    }
    return lineLength > 0 ? out + "=\n" : out;
}

// Texts of a few characters that the decoder treats specially, strung
// together at random, so that soft breaks, escapes cut by a line feed and
// runs of "=" fall on every position, the text's end included.
std::string hostileQPText(std::mt19937& random, size_t length) {
    static const char* const pieces[] = {"=", "=\n", "\n", "=4", "=4a", "=\r\n", "==", "_", "x", "=G", "=F\n", "=\n\n"};
    std::uniform_int_distribution<size_t> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
    std::string text;
    while (text.size() < length) {
        text += pieces[pick(random)];
    }
    text.resize(length);
    return text;
}

} // namespace

TEST(HotPaths, QPDecodeIsTheCharacterByCharacterWalk) {
    std::mt19937 random(1231);
    std::vector<std::string> texts = {"", "=", "=\n", "ab=\n", "=41=", "=41=4", "a=\n=4"};
    // Lengths around the one from which a long text is decoded in parts.
    for (size_t length : {4093, 4096, 4099, 5000, 12289, 40000}) {
        texts.push_back(hostileQPText(random, length));
        // One long line: no line feed to cut it at.
        std::string line;
        for (size_t i = 0; i < length; i++) {
            line += i % 5 == 0 ? '=' : "0aF_G"[i % 7 % 5];
        }
        texts.push_back(line);
        // Line feeds only at the very end.
        texts.push_back(std::string(length, 'y') + "=\n=\n");
        texts.push_back(std::string(length, '=') + "\n");
    }
    for (bool underscoreToSpace : {false, true}) {
        QPDecoder decoder(underscoreToSpace);
        for (const std::string& text : texts) {
            unsigned char* out = nullptr;
            unsigned int len = 0;
            int count = decoder.decode(text.c_str(), &out, &len);
            std::string expected = plainQPDecode(text, underscoreToSpace);
            EXPECT_EQ(count, static_cast<int>(expected.size()));
            EXPECT_EQ(len, expected.size());
            // The whole array: the bytes, then zeros up to the text's length plus one.
            expected.resize(text.size() + 1, '\0');
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(out), text.size() + 1) == expected)
                << "text of " << text.size() << " characters, " << len << " bytes out";
            delete[] out;
        }
    }
}

TEST(HotPaths, QPEncodeIsTheByteByByteRules) {
    std::mt19937 random(20261231);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t length : {0, 1, 24, 25, 26, 73, 74, 300, 5000}) {
        for (int mix = 0; mix < 3; mix++) {
            std::string bytes;
            for (size_t i = 0; i < length; i++) {
                int b = byte(random);
                // Full stops, white space and line feeds often, to start and
                // end lines every way; all escapes in the last mix.
                bytes += static_cast<char>(mix == 2 ? 0xFF : (b < 80 ? ". \t\n="[b % 5] : b));
            }
            char* text = nullptr;
            QPEncoder encoder;
            int count = encoder.encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), &text);
            EXPECT_EQ(std::string(text, static_cast<size_t>(count)), plainQPEncode(bytes))
                << length << " bytes, mix " << mix;
            EXPECT_EQ(text[count], '\0');
            delete[] text;
        }
    }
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

TEST(HotPaths, TextOutNumbersAreTheirPrintedForms) {
    const long long signedCases[] = {0, 7, -1, 10, -10, 99, INT_MAX, INT_MIN, LLONG_MAX, LLONG_MIN};
    const unsigned long long unsignedCases[] = {0, 9, 10, 4294967295u, ULLONG_MAX};
    std::string expected;
    CapturedStdout out;
    {
        // Room for 8 bytes: most numbers fill it, a long text goes straight out.
        detail::TextOut<8> text;
        for (long long v : signedCases) {
            text.number(v).put(' ');
            expected += line("%lld ", v);
            if (v >= INT_MIN && v <= INT_MAX) {
                text.number(static_cast<int>(v)).put(',');
                expected += line("%d,", static_cast<int>(v));
            }
        }
        for (unsigned long long v : unsignedCases) {
            text.number(v).put(' ');
            expected += line("%llu ", v);
            if (v <= UINT_MAX) {
                text.number(static_cast<unsigned>(v)).put(',');
                expected += line("%u,", static_cast<unsigned>(v));
            }
        }
        text.put(nullptr).put("a text of more than thirty-two bytes, written at once").put('\n');
        expected += "a text of more than thirty-two bytes, written at once\n";
    }
    EXPECT_EQ(out.text(), expected);
}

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
