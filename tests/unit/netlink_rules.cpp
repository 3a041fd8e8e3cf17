// SPDX-License-Identifier: MIT
// The rule family: rules made with addRule() and read back by a dump must
// be the rules `ip -j rule show` prints, field for field; deleteRule()
// removes exactly them.

#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkRuleEntry.h>

#include "velk_gtest.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <netdb.h>
#include <sched.h>
#include <string>
#include <vector>

using namespace VELK;

namespace {

// Installs policy routing rules over netlink and compares the kernel's list with the output of the
// ip command. The fixture moves the test into a fresh network namespace with a veth pair; each
// case then fills an entry, addRule() installs it, and dumped() turns the rules read back into
// JSON through ipJson(). The same entries are deleted afterwards, which must leave the built-in
// IPv4 rules. A separate test parses a message built by hand and needs no kernel rules.
class RuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        VELK_SKIP_UNLESS_ROOT();
        // This has to come before the commands and the client: child processes inherit the new
        // namespace, and a netlink socket belongs to the namespace it was opened in. The rules
        // made here thus stay out of the host's list.
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
        ASSERT_EQ(system("ip link set lo up && ip link add b0 type veth peer name a0"), 0);
    }
};

std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char chunk[4096];
    // The chunk has no terminating null, so exactly n bytes are appended; a return of 0 ends the
    // loop at end of file or on an error.
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) {
        out.append(chunk, n);
    }
    pclose(pipe);
    return out;
}

// A rule as `ip -j rule show` prints it: its keys, in its order.
std::string ipJson(const NetlinkRuleEntry& r) {
    // The priority is written unconditionally and first, so each later field can begin with a
    // comma.
    std::string s = "{\"priority\":" + std::to_string(r.priority);
    char hex[16];
    auto field = [&s](const char* name, const std::string& value, bool quoted) {
        s += std::string(",\"") + name + "\":" + (quoted ? "\"" + value + "\"" : value);
    };
    if (r.inverted()) {
        field("not", "null", false);
    }
    // A source is printed even when it matches everything, as "all", while a destination of length
    // 0 is left out.
    if (r.srcLen > 0) {
        field("src", r.src.text(), true);
        field("srclen", std::to_string(r.srcLen), false);
    } else {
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
    // A mask alone is enough to print the mark, even if the mark is 0. A full mask is left out:
    // mark 0x10 with mask 0xff prints both, mark 5 with 0xffffffff prints only fwmark.
    if (r.fwmark != 0 || r.fwmask != 0) {
        snprintf(hex, sizeof(hex), "0x%x", r.fwmark);
        field("fwmark", hex, true);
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
        field("ipproto", p != nullptr ? p->p_name : std::to_string(r.ipproto), true);
    }
    // Equal ends print as one number, "sport":80, and a real range as two keys, "dport_start":1000
    // and "dport_end":2000.
    for (auto port : {std::make_pair("sport", &r.sport), std::make_pair("dport", &r.dport)}) {
        if (!port.second->present) {
            continue;
        }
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
    // Absent is -1, because 0 is a real prefix length and has to be printed.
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
        field("action", r.actionName(), true);
    }
    if (r.protocol != 0 && r.protocol != RTPROT_KERNEL) {
        field("protocol", r.protocolName(), true);
    }
    return s + "}";
}

// Every rule of family, as ip prints the list.
std::string dumped(NetlinkClient& client, uint8_t family) {
    std::string all = "[";
    // The ASSERT returns from the callback only, so an event of another kind is recorded as a
    // failure and adds nothing to the list. Before the first rule the string is just "[", which is
    // why a comma needs a size above 1.
    client.dump(NetlinkClient::dumpRequest(RTM_GETRULE, family), [&](const NetlinkEvent& event) {
        ASSERT_EQ(event.kind(), NetlinkEvent::RULE);
        all += (all.size() > 1 ? "," : "") + ipJson(event.rule());
    });
    return all + "]";
}

struct RuleCase {
    const char* what;
    std::function<void(NetlinkRuleEntry&)> fill;
};

TEST_F(RuleTest, AddedRulesDumpAsIpShowsThemAndDeleteRemovesThem) {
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
             // The eleven cases take priorities 100 to 110, so no rule sits at 150 and the goto,
             // itself at 102, stays unresolved. The target lies above the rule's own priority
             // because the kernel refuses backward jumps.
             r.gotoPriority = 150;
         }},
        {"uids, protocol, ports, suppress",
         [](NetlinkRuleEntry& r) {
             r.uids = NetlinkRuleEntry::Range{true, 100, 200};
             r.ipproto = 6;
             r.sport = NetlinkRuleEntry::Range{true, 80, 80};
             r.dport = NetlinkRuleEntry::Range{true, 1000, 2000};
             r.table = RT_TABLE_MAIN;
             r.suppressPrefixlen = 0;
         }},
        {"oif blackhole",
         [](NetlinkRuleEntry& r) {
             r.oifname = "a0";
             r.action = FR_ACT_BLACKHOLE;
         }},
        {"l3mdev by static",
         [](NetlinkRuleEntry& r) {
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
             // Table 3000 doesn't fit the eight-bit table field of fib_rule_hdr, so it has to
             // travel as an attribute.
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
        // Rising, distinct priorities keep the listed order the same as the order of creation and
        // let each delete name a single rule.
        r.priority = priority++;
        c.fill(r);
        EXPECT_EQ(client.addRule(r), 0) << client.lastErrorText();
        made.push_back(r);
    }
    EXPECT_EQ(client.addRule(made[0]), EEXIST);
    for (uint8_t family : {static_cast<uint8_t>(AF_INET), static_cast<uint8_t>(AF_INET6)}) {
        const char* option = family == AF_INET ? "-4" : "-6";
        std::string ip = capture(std::string("ip -j ") + option + " rule show");
        while (!ip.empty() && ip.back() == '\n') {
            ip.pop_back();
        }
        // The whole text is compared, so key order and spelling count, and the namespace's
        // built-in rules have to come out right as well.
        EXPECT_EQ(dumped(client, family), ip) << option;
    }
    for (const NetlinkRuleEntry& r : made) {
        EXPECT_EQ(client.deleteRule(r), 0) << r.priority << " " << client.lastErrorText();
    }
    EXPECT_EQ(client.deleteRule(made[0]), ENOENT);
    // Without an option ip lists IPv4 only; the IPv6 rule's removal is judged by the return value
    // of deleteRule() above.
    EXPECT_EQ(capture("ip rule show"), "0:\tfrom all lookup local\n32766:\tfrom all lookup main\n"
                                       "32767:\tfrom all lookup default\n");
}

TEST(RuleEntry, ShortOrMissingPartsAreErrorsAndUnknownAttributesAreSkipped) {
    // nlmsghdr | fib_rule_hdr | FRA_PRIORITY 7 | type 99 (unknown) | FRA_UID_RANGE cut to 4 bytes
    struct Bytes {
        // The members fall on their natural alignment without padding: 16 and 12 bytes of headers,
        // then three attributes of 8 bytes, 52 in all.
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
    m.len1 = 8, m.type1 = FRA_PRIORITY, m.priority = 7;
    m.len2 = 8, m.type2 = 99;
    m.len3 = 8, m.type3 = FRA_UID_RANGE;
    const char* bytes = reinterpret_cast<const char*>(&m);
    // This leaves 44 bytes while nlmsg_len still says 52, so the parse must stop at the size
    // passed in. Otherwise it would reach the cut range and throw.
    const size_t whole = sizeof(m) - 8; // without the cut uid range
    NetlinkRuleEntry r(bytes, whole);
    EXPECT_EQ(r.priority, 7u);
    EXPECT_EQ(r.tableName(), "main");
    EXPECT_FALSE(r.uids.present);
    EXPECT_EQ(r.suppressPrefixlen, -1);
    // Stays 0 if nothing is thrown, so the check after the catch fails in that case too.
    int error = 0;
    try {
        NetlinkRuleEntry cut(bytes, sizeof(m));
    } catch (const Exception& e) {
        error = e.getErrno();
        EXPECT_NE(std::string(e.what()).find("FRA_UID_RANGE holds 4 bytes"), std::string::npos) << e.what();
    }
    EXPECT_EQ(error, EINVAL);
    // Four bytes after the netlink header are less than the 12 of fib_rule_hdr.
    EXPECT_THROW(NetlinkRuleEntry(bytes, NLMSG_HDRLEN + 4), Exception);
}

} // namespace
