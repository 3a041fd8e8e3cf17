// SPDX-License-Identifier: MIT
// The name tables: every spelling of each value, the lookups both ways, and
// what each printer gives a value it has no row for.

#include <velk++/netlink/LinkLayerMsg.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkNexthopEntry.h>
#include <velk++/netlink/NetlinkQdiscPolicy.h>
#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/NetlinkRuleEntry.h>
#include <velk++/NetworkInterface.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace VELK;

namespace {

// Checks the netlink name tables from both ends: a value gives a column's spelling, and the
// spelling gives the value back. Printers and typed entries are then compared with literal output,
// including what they do with unnamed values. The last test holds the policy tables to strict type
// order and find() to the matching row. Both text() helpers turn null into a plain string, so
// missing names compare like present ones.
std::string text(const char* name) { return name != nullptr ? name : "(none)"; }
std::string text(CharString names) { return names.getContents() != nullptr ? names.getContents() : ""; }

// Each column's spelling of one value, then the lookup back from it.
TEST(NameTables, EachValueInEveryColumn) {
    struct Case {
        const char* what;
        const char* got;
        const char* expected;
    };
    using namespace names;
    // An expected null means the column has no spelling for the value, even if another column has
    // one: 0x200 is ALLMULTI for ip and nothing for ifi. State 0x03 is 0x01 and 0x02 together and
    // gets null too, because nameOf matches whole values and doesn't split them into bits.
    const Case cases[] = {
        {"link 0x4000 ifr", nameOf(LINK_FLAGS, &LinkFlagRow::ifr, 0x4000), "IFF_AUTOMEDI"},
        {"link 0x4000 ifi", nameOf(LINK_FLAGS, &LinkFlagRow::ifi, 0x4000), "AUTOMEDIA"},
        {"link 0x4000 ip", nameOf(LINK_FLAGS, &LinkFlagRow::ip, 0x4000), "AUTOMEDIA"},
        {"link 0x200 ifi has no row", nameOf(LINK_FLAGS, &LinkFlagRow::ifi, 0x200), nullptr},
        {"link 0x200 ip", nameOf(LINK_FLAGS, &LinkFlagRow::ip, 0x200), "ALLMULTI"},
        {"link 0x40 ip has no row", nameOf(LINK_FLAGS, &LinkFlagRow::ip, 0x40), nullptr},
        {"link 0x10000 ip", nameOf(LINK_FLAGS, &LinkFlagRow::ip, 0x10000), "LOWER_UP"},
        {"link 0x80000 unknown", nameOf(LINK_FLAGS, &LinkFlagRow::ifr, 0x80000), nullptr},
        {"state 0x02", nameOf(NEIGHBOUR_STATES, &NeighbourStateRow::ip, 0x02), "REACHABLE"},
        {"state 0x03 two bits", nameOf(NEIGHBOUR_STATES, &NeighbourStateRow::ndm, 0x03), nullptr},
        {"scope 253 rtm", nameOf(SCOPES, &ScopeRow::rtm, 253), "RT_SCOPE_LINK"},
        {"scope 253 ifa", nameOf(SCOPES, &ScopeRow::ifa, 253), "SCOPE_LINK"},
        {"scope 0 ip", nameOf(SCOPES, &ScopeRow::ip, 0), "global"},
        {"scope 1 unknown", nameOf(SCOPES, &ScopeRow::ip, 1), nullptr},
        {"protocol 3 rtm", nameOf(PROTOCOLS, &ProtocolRow::rtm, 3), "RTPROT_BOOT"},
        {"protocol 3 ip", nameOf(PROTOCOLS, &ProtocolRow::ip, 3), "boot"},
        {"protocol 18 ip", nameOf(PROTOCOLS, &ProtocolRow::ip, 18), "keepalived"},
        {"protocol 18 rtm has no row", nameOf(PROTOCOLS, &ProtocolRow::rtm, 18), nullptr},
        {"protocol 99 ip", nameOf(PROTOCOLS, &ProtocolRow::ip, 99), "openr"},
        {"protocol 186 ip", nameOf(PROTOCOLS, &ProtocolRow::ip, 186), "bgp"},
        {"protocol 17 unknown", nameOf(PROTOCOLS, &ProtocolRow::ip, 17), nullptr},
        {"address 0x01 ip", nameOf(ADDRESS_FLAGS, &AddressFlagRow::ip, 0x01), "secondary"},
        {"address 0x01 ip6", nameOf(ADDRESS_FLAGS, &AddressFlagRow::ip6, 0x01), "temporary"},
        {"address 0x80 ifa", nameOf(ADDRESS_FLAGS, &AddressFlagRow::ifa, 0x80), "IFA_F_PERMANENT"},
        {"address 0x200 ifa has no row", nameOf(ADDRESS_FLAGS, &AddressFlagRow::ifa, 0x200), nullptr},
        {"route type 0 ip", nameOf(ROUTE_TYPES, &RouteTypeRow::ip, 0), "none"},
        {"route type 12 unknown", nameOf(ROUTE_TYPES, &RouteTypeRow::rtm, 12), nullptr},
        {"table 254 ip", nameOf(ROUTE_TABLES, &RouteTableRow::ip, 254), "main"},
    };
    for (const Case& c : cases) {
        // Going through text() compares characters instead of addresses, and lets an expected null
        // match a returned null as "(none)".
        EXPECT_EQ(text(c.got), text(c.expected)) << c.what;
    }
    EXPECT_STREQ(nameOr(SCOPES, &ScopeRow::rtm, 7, "?"), "?");
}

// Every spelling leads back to its own value; a spelling no column has, or
// one from another column, leads nowhere.
TEST(NameTables, LookupBySpelling) {
    using namespace names;
    // The column is a pointer to member, so one walk serves tables with different row types. It
    // also shows that spellings are unique within a column: if two rows with different values
    // shared one, the lookup would be wrong for one of them.
    auto check = [](const auto& rows, auto column) {
        for (const auto& row : rows) {
            if (row.*column == nullptr) {
                continue;
            }
            // A marker value, so that a lookup returning true without storing a result fails the
            // comparison below.
            unsigned int value = 0xdead;
            EXPECT_TRUE(valueOf(rows, column, row.*column, value)) << row.*column;
            EXPECT_EQ(value, row.value) << row.*column;
        }
    };
    check(LINK_FLAGS, &LinkFlagRow::ifr);
    check(LINK_FLAGS, &LinkFlagRow::ifi);
    check(LINK_FLAGS, &LinkFlagRow::ip);
    check(NEIGHBOUR_STATES, &NeighbourStateRow::ip);
    check(SCOPES, &ScopeRow::rtm);
    check(SCOPES, &ScopeRow::ifa);
    check(SCOPES, &ScopeRow::ip);
    check(PROTOCOLS, &ProtocolRow::rtm);
    check(PROTOCOLS, &ProtocolRow::ip);
    check(ADDRESS_FLAGS, &AddressFlagRow::ip6);
    check(ROUTE_TYPES, &RouteTypeRow::ip);
    check(ROUTE_TABLES, &RouteTableRow::ip);

    // Matching has to be exact and stay within the column: RT_SCOPE_LINK is the rtm spelling of
    // 253, Link differs in case from ip's link, and linkx merely begins with it. A refused name
    // must leave value untouched.
    const char* unknown[] = {"RT_SCOPE_LINK", "", "Link", "linkx", nullptr};
    for (const char* name : unknown) {
        unsigned int value = 0xdead;
        EXPECT_FALSE(valueOf(SCOPES, &ScopeRow::ip, name, value)) << text(name);
        EXPECT_EQ(value, 0xdeadu);
    }
}

// The same bits come out in each printer's own order with its own rows.
TEST(NameTables, FlagsInEachPrintersOrder) {
    using namespace names;
    // Seven bits, 0x11361 in all, on which the columns differ: the IFF_ names cover all seven, ifi
    // has nothing for 0x200 and ip nothing for 0x40, so the other two lists hold six names.
    const unsigned int flags = 0x1 | 0x20 | 0x40 | 0x100 | 0x200 | 0x1000 | 0x10000;
    EXPECT_EQ(text(NetworkInterface::flagNames(static_cast<int>(flags))),
              "IFF_UP|IFF_RUNNING|IFF_PROMISC|IFF_NOTRAILERS|IFF_ALLMULTI|IFF_MULTICAST|IFF_LOWER_UP");
    EXPECT_EQ(text(LinkLayerMsg::getFlags(flags)), "UP|NOTRAILERS|RUNNING|PROMISC|MULTICAST|LOWER_UP");
    std::vector<std::string> ip;
    // The order array decides the sequence, not the size of the bit: MULTICAST, 0x1000, comes
    // before UP, 0x1. Its length is passed as a count of elements, hence the division.
    eachFlag(
        LINK_FLAGS, &LinkFlagRow::ip, flags, [&ip](const char* name) { ip.emplace_back(name); }, LINK_FLAG_ORDER_IP,
        sizeof(LINK_FLAG_ORDER_IP) / sizeof(LINK_FLAG_ORDER_IP[0]));
    EXPECT_EQ(ip, (std::vector<std::string>{"MULTICAST", "ALLMULTI", "PROMISC", "NOTRAILERS", "UP", "LOWER_UP"}));
    // Bits without a name are dropped, with no number and no stray separator in their place.
    EXPECT_EQ(text(LinkLayerMsg::getFlags(0x200 | 0x80000)), "");
    EXPECT_EQ(text(NetworkInterface::flagNames(0)), "");
}

} // namespace

// The typed entries name their values as ip -j does, with no table in sight.
TEST(NameAccessors, EntriesSpellTheirValuesAsIpDoes) {
    NetlinkLinkEntry link;
    link.operstate = 6;
    EXPECT_EQ(link.operstateName(), "UP");
    link.operstate = 42;
    EXPECT_EQ(link.operstateName(), "42");

    struct RouteCase {
        uint32_t table;
        uint8_t protocol, scope, type;
        const char *tableName, *protocolName, *scopeName, *typeName;
    };
    // Each number is looked up in the table of its own field: 254 is main as a table but host as a
    // scope. A value without a name becomes its decimal number, as table 1000 does beside the
    // named protocol static.
    const RouteCase routes[] = {
        {254, 2, 253, 1, "main", "kernel", "link", "unicast"},
        {255, 2, 254, 2, "local", "kernel", "host", "local"},
        {1000, 4, 0, 6, "1000", "static", "global", "blackhole"},
        {77, 250, 99, 200, "77", "250", "99", "200"}, // no names: numbers
    };
    for (const RouteCase& c : routes) {
        SCOPED_TRACE(c.tableName);
        NetlinkRouteEntry r;
        r.table = c.table;
        r.protocol = c.protocol;
        r.scope = c.scope;
        r.type = c.type;
        EXPECT_EQ(r.tableName(), c.tableName);
        EXPECT_EQ(r.protocolName(), c.protocolName);
        EXPECT_EQ(r.scopeName(), c.scopeName);
        EXPECT_EQ(r.typeName(), c.typeName);
    }

    NetlinkAddressEntry address;
    address.scope = 253;
    EXPECT_EQ(address.scopeName(), "link");

    NetlinkNeighbourEntry n;
    // The state is a set of bits, 0x42 here, so it yields one name per bit. Zero has no bit to
    // name, yet gives the single entry NONE and not an empty list.
    n.state = 0x02 | 0x40;
    EXPECT_EQ(n.stateNames(), (std::vector<std::string>{"REACHABLE", "NOARP"}));
    n.state = 0;
    EXPECT_EQ(n.stateNames(), (std::vector<std::string>{"NONE"}));
}

// Every family's policy: one row per type in type order, each found by its
// type, unknown types found by none, and every row the views show spelled.
TEST(PolicyTables, OneRowPerTypeInOrderEachFoundByItsType) {
    const NetlinkPolicy* policies[] = {
        &NetlinkLinkEntry::policy(),      &NetlinkLinkEntry::infoPolicy(), &NetlinkLinkEntry::propPolicy(),
        &NetlinkAddressEntry::policy(),   &NetlinkRouteEntry::policy(),    &NetlinkRouteEntry::metricsPolicy(),
        &NetlinkNeighbourEntry::policy(), &NetlinkQdiscPolicy::policy(),   &NetlinkNexthopEntry::policy(),
        &NetlinkRuleEntry::policy(),
    };
    for (const NetlinkPolicy* policy : policies) {
        SCOPED_TRACE(policy->family);
        ASSERT_GT(policy->count, 0u);
        for (size_t i = 0; i < policy->count; i++) {
            const NetlinkPolicyRow& row = policy->rows[i];
            SCOPED_TRACE(row.name);
            if (i > 0) {
                // Strictly less, so a repeated type fails as well as one out of order.
                EXPECT_LT(policy->rows[i - 1].type, row.type);
            }
            // Compares addresses: find must return this very row, not an equal copy.
            EXPECT_EQ(policy->find(row.type), &row);
            ASSERT_NE(row.printed(), nullptr);
            // A row without a nested policy holds null here, so it is tested before the call.
            if (row.nested != nullptr) {
                EXPECT_GT(row.nested().count, 0u);
            }
        }
        EXPECT_EQ(policy->find(0x3fff), nullptr);
    }
    // The route rows leave no gap, so a lookup is an index.
    const NetlinkPolicy& route = NetlinkRouteEntry::policy();
    // The types rise strictly, so if the last equals count - 1 they must be 0, 1, 2 and so on,
    // each at its own index. Four rows ending in type 3, for instance, leave no room for a gap.
    EXPECT_EQ(route.rows[route.count - 1].type, route.count - 1);
}
