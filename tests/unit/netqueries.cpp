// SPDX-License-Identifier: MIT
// Address, name and interface queries.
// ctest-labels: kernel

#include <velk++/AddressInfoHints.h>
#include <velk++/AddressInfoList.h>
#include <velk++/Exception.h>
#include <velk++/IfAddressList.h>
#include <velk++/InterfaceNameIndex.h>
#include <velk++/NameInfo.h>
#include <velk++/NetworkInterface.h>
#include <velk++/SockAddrInet.h>

#include "velk_gtest.h"
#include "velk_sockets.h"

#include <cstring>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <vector>

using namespace VELK;

namespace {

using velktest::messageOf;

// std::getline drops each newline and adds nothing for the last one, so "a\nb\n" gives two
// elements, while a blank line in the middle counts as an empty one. The tests below index and
// count on that basis.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// After velktest::inPrivateNetwork: skip without a namespace, fail on a bad end.
#define SKIP_WITHOUT_NAMESPACE(child)                                                                                  \
    if ((child).status == velktest::NO_NAMESPACE) {                                                                    \
        GTEST_SKIP() << "needs root (a private network namespace with only lo)";                                       \
    }                                                                                                                  \
    ASSERT_EQ((child).status, 0) << (child).out

} // namespace

// ---- AddressInfoHints and AddressInfoList ---------------------------------

TEST(AddressInfoHints, StartsZeroAndStandsForItsRecord) {
    AddressInfoHints hints;
    // The pointer is taken once, before the setters run. The later expectations hold only if the
    // conversion gives the record inside hints and not a copy of it.
    const addrinfo* record = hints;
    addrinfo zero;
    // memcmp also compares padding bytes, so the reference is cleared with memset; initializing
    // the members need not clear the padding.
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(memcmp(record, &zero, sizeof(zero)), 0);

    hints.setFlags(AI_PASSIVE);
    hints.setFamily(AF_INET6);
    hints.setSocketType(SOCK_DGRAM);
    EXPECT_EQ(record->ai_flags, AI_PASSIVE);
    EXPECT_EQ(record->ai_family, AF_INET6);
    EXPECT_EQ(record->ai_socktype, SOCK_DGRAM);
    EXPECT_EQ(record, hints.getHints());
}

TEST(AddressInfoList, LocalHostLoginAndItsDisplay) {
    AddressInfoList list("localhost", "login", NULL);
    ASSERT_GE(list.getCount(), 1);
    for (int i = 0; i < list.getCount(); i++) {
        const addrinfo* entry = list.getNth(i);
        EXPECT_EQ(entry->ai_socktype, SOCK_STREAM); // login is a TCP service only
        // Only IPv4 entries have their address checked; an entry of another family passes on its
        // socket type alone. Port and address are stored in network byte order, hence ntohs and
        // ntohl.
        if (entry->ai_family == AF_INET) {
            const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            EXPECT_EQ(ntohs(address->sin_port), 513);
            EXPECT_EQ(ntohl(address->sin_addr.s_addr), INADDR_LOOPBACK);
        }
    }

    velktest::CapturedStdout out;
    list.display();
    std::vector<std::string> lines = linesOf(out.text());
    // One heading, then six lines for each entry: five numbers and the canonical name. Two entries
    // make 13 lines. It is an ASSERT because the indexing below would run past a shorter vector.
    ASSERT_EQ(lines.size(), 1u + 6u * static_cast<size_t>(list.getCount()));
    EXPECT_EQ(lines[0], "node =localhost, service = login ");
    // These strings serve as printf formats: the first %d takes the entry's index, the second its
    // value. Their order must match that of values below.
    const char* labels[] = {"flags    [%d] = %d", "family   [%d] = %d", "socktype [%d] = %d", "protocol [%d] = %d",
                            "addrlen  [%d] = %d"};
    for (int i = 0; i < list.getCount(); i++) {
        const addrinfo* entry = list.getNth(i);
        int values[] = {entry->ai_flags, entry->ai_family, entry->ai_socktype, entry->ai_protocol,
                        static_cast<int>(entry->ai_addrlen)};
        for (int k = 0; k < 5; k++) {
            char expected[64];
            snprintf(expected, sizeof(expected), labels[k], i, values[k]);
            // The heading shifts everything by one: field 2 of entry 1 is expected at 1 + 6 * 1 +
            // 2 = 9.
            EXPECT_EQ(lines[1 + 6 * i + k], expected);
        }
        // rfind with position 0 can match only at the start, so this checks the prefix and leaves
        // open what follows it.
        EXPECT_EQ(lines[1 + 6 * i + 5].rfind("canonname[" + std::to_string(i) + "] = ", 0), 0u);
    }
}

TEST(AddressInfoList, IndexOutsideTheListThrows) {
    AddressInfoList list("localhost", "login", NULL);
    // The count itself is the first index past the last entry, so it tests the boundary; -1 tests
    // the lower end, and the third lies far outside.
    for (int i : {list.getCount(), -1, list.getCount() + 100}) {
        EXPECT_LOCATED(messageOf([&list, i] { list.getNth(i); }), "getNth", "Index is out of range");
    }
}

TEST(AddressInfoList, FailureNamesBothTextsAndTheReason) {
    AddressInfoHints hints(AI_PASSIVE, AF_UNSPEC, SOCK_DGRAM);
    // The last member is how the message must print the pair. A NULL node appears as empty text
    // after "node=".
    struct {
        const char* node;
        const char* service;
        const char* shown;
    } cases[] = {
        {"localhost", "no-such-service", "node=localhost, service=no-such-service"},
        {NULL, "no-such-service", "node=, service=no-such-service"},
    };
    for (const auto& c : cases) {
        std::string message = messageOf([&] { AddressInfoList list(c.node, c.service, hints); });
        // The reason is taken from gai_strerror at run time, so the expectation follows the C
        // library's wording instead of fixing it here.
        EXPECT_LOCATED(message, "AddressInfoList",
                       std::string("Failed to getaddrinfo ") + c.shown + "; error=" + gai_strerror(EAI_SERVICE));
    }
}

TEST(AddressInfoList, PassiveWildcardOfAPort) {
    AddressInfoHints hints(AI_PASSIVE, AF_UNSPEC, SOCK_DGRAM);
    // NULL with AI_PASSIVE asks for the wildcard addresses to bind to, and a numeric service needs
    // no entry in the services database. The missing node must read back as "", not as a null
    // pointer.
    AddressInfoList list(NULL, "9000", hints);
    EXPECT_STREQ(list.getNode(), "");
    EXPECT_STREQ(list.getService(), "9000");
    ASSERT_GE(list.getCount(), 1);
    for (int i = 0; i < list.getCount(); i++) {
        EXPECT_EQ(list.getNth(i)->ai_socktype, SOCK_DGRAM);
    }
}

// ---- NameInfo -------------------------------------------------------------

TEST(NameInfo, HostAndServiceOfLoopbackLogin) {
    // The rows differ only in flags. NI_NUMERICSERV leaves the port as digits, 0 looks up both
    // names, and with both numeric flags neither is looked up, so the address comes back as text.
    struct {
        int flags;
        const char* node;
        const char* service;
    } cases[] = {
        {NI_NUMERICSERV, "localhost", "513"},
        {0, "localhost", "login"},
        {NI_NUMERICHOST | NI_NUMERICSERV, "127.0.0.1", "513"},
    };
    for (const auto& c : cases) {
        SockAddrInet address("127.0.0.1", 513);
        NameInfo names(address, c.flags);
        EXPECT_STREQ(names.getNodeName(), c.node);
        EXPECT_STREQ(names.getServiceName(), c.service);
    }
    SockAddrInet address("127.0.0.1", 513);
    NameInfo names(address, NI_NUMERICSERV);
    velktest::CapturedStdout out;
    names.display();
    EXPECT_EQ(out.text(), "NodeName   = localhost\nServiceName= 513\n");
}

TEST(NameInfo, AddressOfNoFamilyFails) {
    SockAddrInet nothing;
    // The default-made address gives getnameinfo no family it can handle, and its EAI_FAMILY must
    // come out as an exception from the constructor.
    EXPECT_LOCATED(messageOf([&nothing] { NameInfo names(nothing, NI_NUMERICSERV); }), "NameInfo",
                   std::string("Failed to getnameinfo: ") + gai_strerror(EAI_FAMILY));
}

// ---- IfAddressList --------------------------------------------------------

// Shows a hand-made list instead of the system's (which it keeps to free).
class HandMadeIfAddressList : public IfAddressList {
public:
    // The base constructor has run by the time saved is initialized, so saved takes the list the
    // base holds before the pointer is moved to the test's entries. The caller keeps ownership of
    // those.
    explicit HandMadeIfAddressList(ifaddrs* entries) : saved(list) { list = entries; }
    // This body runs before the base destructor, which therefore finds its own list again. Without
    // the swap it would be left holding the test's stack array.
    ~HandMadeIfAddressList() override { list = saved; }

private:
    ifaddrs* saved;
};

TEST(IfAddressList, EntriesWithoutAddressOrNetmask) {
    // ifa_name is a plain char pointer, so the names live in writable arrays, which must last as
    // long as the entries are shown.
    char tun[] = "tun0", eth[] = "eth0", six[] = "eth0", pkt[] = "eth0";
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(0xC0000207); // 192.0.2.7
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_loopback;
    sockaddr_in6 v6mask = {};
    v6mask.sin6_family = AF_INET6;
    // Eight bytes of 0xff are a 64-bit prefix; the remaining eight stay zero and are printed as
    // the closing "::".
    memset(&v6mask.sin6_addr, 0xff, 8);
    sockaddr packet = {};
    packet.sa_family = AF_PACKET;

    ifaddrs entries[4];
    memset(entries, 0, sizeof(entries));
    // The entries are chained by their first member, and the last has a null one. This entry has
    // no address at all and must print "No address"; 0x91 appears in decimal as 145.
    entries[0] = {&entries[1], tun, 0x91, nullptr, nullptr, {nullptr}, nullptr};
    // The netmask pointer is null although there is an address; the expected text shows it as
    // 0.0.0.0. The flags 0x1043 print as 4163.
    entries[1] = {&entries[2], eth, 0x1043, reinterpret_cast<sockaddr*>(&v4), nullptr, {nullptr}, nullptr};
    entries[2] = {&entries[3], six,    0x1043, reinterpret_cast<sockaddr*>(&v6), reinterpret_cast<sockaddr*>(&v6mask),
                  {nullptr},   nullptr};
    // AF_PACKET is 17, a family display() names by number instead of printing an address.
    entries[3] = {nullptr, pkt, 0x1043, &packet, nullptr, {nullptr}, nullptr};

    HandMadeIfAddressList list(entries);
    velktest::CapturedStdout out;
    list.display();
    EXPECT_EQ(out.text(),
              "ifa_name  = tun0\nifa_flags = 145\nNo address\n\n"
              "ifa_name  = eth0\nifa_flags = 4163\nipv4 ifa_addr = 192.0.2.7\nipv4 ifa_netmask = 0.0.0.0\n\n"
              "ifa_name  = eth0\nifa_flags = 4163\nipv6 ifa_addr = ::1\nipv6 ifa_netmask = ffff:ffff:ffff:ffff::\n\n"
              "ifa_name  = eth0\nifa_flags = 4163\nUnsupported family :17\n\n");
}

TEST(IfAddressList, LoopbackOfAPrivateNetwork) {
    velktest::ChildResult child = velktest::inPrivateNetwork([&] {
        IfAddressList list;
        // The child only prints and the parent compares, because a gtest failure recorded in a
        // child process would not reach the parent's results.
        printf("count=%d\n", list.getCount());
        // The expected flags 65609 are 0x10049: IFF_UP 1, IFF_LOOPBACK 8, IFF_RUNNING 64 and
        // IFF_LOWER_UP 65536.
        list.display();
    });
    // This has to be a macro: GTEST_SKIP and ASSERT_EQ return from the function they stand in, and
    // from a helper they would leave only the helper.
    SKIP_WITHOUT_NAMESPACE(child);
    // lo alone: its link entry, 127.0.0.1/8 and ::1/128.
    EXPECT_EQ(child.out,
              "count=3\n"
              "ifa_name  = lo\nifa_flags = 65609\nUnsupported family :17\n\n"
              "ifa_name  = lo\nifa_flags = 65609\nipv4 ifa_addr = 127.0.0.1\nipv4 ifa_netmask = 255.0.0.0\n\n"
              "ifa_name  = lo\nifa_flags = 65609\nipv6 ifa_addr = ::1\n"
              "ipv6 ifa_netmask = ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n\n");
}

// ---- InterfaceNameIndex ---------------------------------------------------

TEST(InterfaceNameIndex, NamesAndIndexesOfAPrivateNetwork) {
    velktest::ChildResult child = velktest::inPrivateNetwork([&] {
        InterfaceNameIndex interfaces;
        interfaces.name(1).write();
        printf(" %d\n", interfaces.index("lo"));
        // The order of these calls is the order of the lines checked below. With lo as the only
        // interface, 0, 2 and -1 are all unused indexes. "fifteen_letters" is the longest name
        // that fits a 16-byte field with its NUL.
        const std::function<void()> failing[] = {
            [&] { interfaces.name(0); },
            [&] { interfaces.name(2); },
            [&] { interfaces.name(-1); },
            [&] { interfaces.index("nosuch0"); },
            [&] { interfaces.index("fifteen_letters"); },
            [&] { interfaces.index(NULL); },
        };
        for (const auto& call : failing) {
            printf("%s\n", messageOf(call).c_str());
        }
    });
    SKIP_WITHOUT_NAMESPACE(child);
    std::vector<std::string> lines = linesOf(child.out);
    // One line from the two successful calls, then one message for each of the six failing ones.
    ASSERT_EQ(lines.size(), 7u) << child.out;
    EXPECT_EQ(lines[0], "lo 1");
    EXPECT_LOCATED(lines[1], "name", "Invalid ifindex 0");
    EXPECT_LOCATED(lines[2], "name", "Invalid ifindex 2");
    EXPECT_LOCATED(lines[3], "name", "Invalid ifindex -1");
    EXPECT_LOCATED(lines[4], "index", "Invalid argument nosuch0");
    EXPECT_LOCATED(lines[5], "index", "Invalid argument fifteen_letters");
    EXPECT_LOCATED(lines[6], "index", "Invalid argument (null)");
}

TEST(InterfaceNameIndex, OverlongNameIsRefusedWithoutAskingTheKernel) {
    InterfaceNameIndex interfaces;
    // With the socket gone, anything that reached the kernel would say "Invalid socket".
    interfaces.close();
    // The second name has exactly 16 characters, one too many once the NUL is counted, so it tests
    // the boundary; the first is well past it.
    for (const char* name : {"Virtual_Bridge_Device_Interface", "sixteen_letters_"}) {
        EXPECT_LOCATED(messageOf([&] { interfaces.index(name); }), "index", std::string("Invalid argument ") + name);
    }
    // The counterpart to the loop: a name that fits does get as far as the closed socket. This
    // shows that the other message above came from an earlier check.
    EXPECT_LOCATED(messageOf([&] { interfaces.index("lo"); }), "getSocket", "Invalid socket");
    EXPECT_LOCATED(messageOf([&] { interfaces.name(1); }), "getSocket", "Invalid socket");
}

// ---- NetworkInterface -----------------------------------------------------

TEST(NetworkInterface, LoopbackOfAPrivateNetwork) {
    velktest::ChildResult child = velktest::inPrivateNetwork([&] { NetworkInterface("lo").display(); });
    SKIP_WITHOUT_NAMESPACE(child);
    // The interface flags here come from a 16-bit word, so IFF_LOWER_UP (0x10000), which the
    // address list reports for lo, does not appear.
    EXPECT_EQ(child.out, "Ifaddr:  127.0.0.1\n"
                         "Dstaddr: 127.0.0.1\n"
                         "BroadAddr: 0.0.0.0\n"
                         "HardwareAddr:Size = 6(Bytes)\n00 00 00 00 00 00 \n"
                         "Flags: IFF_UP|IFF_LOOPBACK|IFF_RUNNING\n"
                         "Ifindex: 1\n"
                         "Mtu:     65536\n");
}

TEST(NetworkInterface, FailedQueryThrowsAndLeavesNothingOpen) {
    // A constructor that throws gets no destructor call for its object, so whatever it had opened
    // must be released on the way out. The equal count afterwards shows that.
    int before = velktest::openDescriptors();
    EXPECT_LOCATED(messageOf([] { NetworkInterface nic("nosuch0"); }), "getIfAddr", "Failed to get address");
    EXPECT_EQ(velktest::openDescriptors(), before);
}

TEST(NetworkInterface, NameMustFitTheKernelsField) {
    int before = velktest::openDescriptors();
    // 16 characters would be cut to 15 by the kernel and could name another interface.
    for (const char* name : {"sixteen_letters_", "Virtual_Bridge_Device_Interface"}) {
        EXPECT_LOCATED(messageOf([&] { NetworkInterface nic(name); }), "NetworkInterface",
                       std::string("Invalid argument ") + name);
    }
    EXPECT_LOCATED(messageOf([] { NetworkInterface nic(NULL); }), "NetworkInterface", "Invalid argument (null)");
    EXPECT_EQ(velktest::openDescriptors(), before);
}

TEST(NetworkInterface, FlagNamesInTableOrder) {
    // The order of names follows the table, not the order in which the flags were combined.
    // 0x70000 is three neighbouring bits and gives three names, while 0x80000 has no name and
    // gives empty text without a stray separator.
    struct {
        int flags;
        const char* names;
    } cases[] = {
        {0, ""},
        {IFF_UP | IFF_LOOPBACK | IFF_RUNNING, "IFF_UP|IFF_LOOPBACK|IFF_RUNNING"},
        {IFF_RUNNING | IFF_NOTRAILERS, "IFF_RUNNING|IFF_NOTRAILERS"}, // 0x40 is listed before 0x20
        {IFF_AUTOMEDIA, "IFF_AUTOMEDI"},
        {IFF_DYNAMIC | IFF_UP, "IFF_UP|IFF_DYNAMIC"},
        {0x70000, "IFF_LOWER_UP|IFF_DORMANT|IFF_ECHO"},
        {0x80000, ""},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(NetworkInterface::flagNames(c.flags).getContents(), c.names) << c.flags;
    }
}

// The kernel's 16-bit flags word with its top bit set.
class DynamicLoopback : public NetworkInterface {
public:
    // IFF_DYNAMIC is 0x8000, so as a short the value 0x8001 is negative. Widened with its sign it
    // would become 0xffff8001, and names such as IFF_LOWER_UP would turn up in the output.
    DynamicLoopback() : NetworkInterface("lo") { flags = static_cast<short>(IFF_UP | IFF_DYNAMIC); }
};

TEST(NetworkInterface, TopFlagBitIsNotSpreadToHigherFlags) {
    velktest::ChildResult child = velktest::inPrivateNetwork([&] {
        DynamicLoopback nic;
        printf("%#x\n", static_cast<unsigned int>(nic.getFlagsValue()));
        nic.display();
    });
    SKIP_WITHOUT_NAMESPACE(child);
    std::vector<std::string> lines = linesOf(child.out);
    ASSERT_GE(lines.size(), 7u) << child.out;
    EXPECT_EQ(lines[0], "0x8001");
    EXPECT_EQ(lines[6], "Flags: IFF_UP|IFF_DYNAMIC");
}
