// SPDX-License-Identifier: MIT
// Socket, the IPv4 and IPv6 addresses, stream and datagram sockets.
// ctest-labels: kernel

#include <velk++/Exception.h>
#include <velk++/SockAddrInet.h>
#include <velk++/SockAddrInet6.h>
#include <velk++/Socket.h>
#include <velk++/SocketDatagram.h>
#include <velk++/SocketStream.h>

#include "velk_gtest.h"
#include "velk_sockets.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/resource.h>

using namespace VELK;

namespace {

using velktest::messageOf;

// Takes the port in host byte order; 0 lets the kernel choose one at bind.
sockaddr_in loopback(unsigned short port) {
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A UDP socket on 127.0.0.1 with a port the kernel picked.
struct BoundDatagram {
    SocketDatagram socket{INET, IPPROTO_UDP};
    SockAddrInet address;
    BoundDatagram() {
        sockaddr_in any = loopback(0);
        socket.bind(reinterpret_cast<sockaddr*>(&any), sizeof(any));
        // The record passed to bind asked for port 0, so the number the kernel chose is read back
        // from the descriptor to build an address that others can send to.
        sockaddr_in bound = loopback(static_cast<unsigned short>(velktest::boundPort(socket.getSocket())));
        address = SockAddrInet(reinterpret_cast<sockaddr*>(&bound));
    }
};

} // namespace

// ---- Socket ---------------------------------------------------------------

struct BadSocket {
    // Plain ints, so that a case can hold numbers the enums do not have; the test casts them at
    // the constructor call.
    int family, type, protocol;
};

TEST(Socket, CreationFailureNamesTheThreeNumbersAndLeavesNothingOpen) {
    const BadSocket cases[] = {
        {99, STREAM, 0},             // no such family
        {INET, 99, 0},               // no such type
        {INET, STREAM, IPPROTO_UDP}, // protocol of another type
    };
    for (const BadSocket& c : cases) {
        // A constructor that throws gets no destructor call for its object, so a descriptor left
        // open by it would show up as a higher count afterwards.
        int before = velktest::openDescriptors();
        std::string message = messageOf(
            [&c] { Socket s(static_cast<ADDRESS_FAMILY>(c.family), static_cast<SOCKET_TYPE>(c.type), c.protocol); });
        char text[128];
        snprintf(text, sizeof(text), "Failed to create a socket: address_family=%d, socket_type=%d, protocol=%d",
                 c.family, c.type, c.protocol);
        EXPECT_LOCATED(message, "Socket", text);
        EXPECT_EQ(velktest::openDescriptors(), before);
    }
}

TEST(Socket, CreationFromAddressInfoUsesItsThreeNumbers) {
    addrinfo info = {};
    info.ai_family = AF_INET;
    info.ai_socktype = SOCK_DGRAM;
    info.ai_protocol = IPPROTO_UDP;
    Socket s(&info);
    EXPECT_GE(s.getSocket(), 0);
    EXPECT_EQ(s.getAddressFamily(), AF_INET);
    EXPECT_EQ(s.getSocketType(), SOCK_DGRAM);
    EXPECT_EQ(s.getProtocol(), IPPROTO_UDP);

    // Only the family changes. The 2 and 17 in the expected message are the SOCK_DGRAM and
    // IPPROTO_UDP still in the record.
    info.ai_family = 99;
    EXPECT_LOCATED(messageOf([&info] { Socket bad(&info); }), "Socket",
                   "Failed to create a socket: address_family=99, socket_type=2, protocol=17");
}

TEST(Socket, EveryCallAfterCloseThrowsInvalidSocket) {
    Socket s(INET, DATAGRAM, 0);
    EXPECT_TRUE(s.close());
    char buffer[4] = {};
    sockaddr_in address = loopback(9);
    int flags = 0;
    // Buffer, address and flags are all valid, so the closed descriptor is the only thing that can
    // make these calls fail.
    const std::function<void()> calls[] = {
        [&] { s.getSocket(); },
        [&] { s.recv(buffer, sizeof(buffer), 0); },
        [&] { s.send(buffer, sizeof(buffer), 0); },
        [&] { s.bind(reinterpret_cast<sockaddr*>(&address), sizeof(address)); },
        [&] { s.connect(reinterpret_cast<sockaddr*>(&address), sizeof(address)); },
        [&] { s.ioctl(FIONREAD, &flags); },
        [&] { s.isReadable(); },
        [&] { s.isWritable(); },
    };
    for (const auto& call : calls) {
        // The error is located in getSocket and not in the method called: each of these methods
        // gets its descriptor through that one check.
        EXPECT_LOCATED(messageOf(call), "getSocket", "Invalid socket");
    }
}

TEST(Socket, CloseGivesTheDescriptorUpExactlyOnce) {
    int fd = -1;
    int reused = -1;
    {
        Socket s(INET, DATAGRAM, 0);
        fd = s.getSocket();
        EXPECT_TRUE(s.close());
        EXPECT_FALSE(velktest::isOpen(fd));
        EXPECT_FALSE(s.close());
        // The lowest free number comes back for the next descriptor; the
        // socket's destructor must leave it alone.
        reused = dup(STDERR_FILENO);
        // dup returns the lowest free number, which is the one just closed. The rest of the test
        // means something only if the two match, hence an assertion that stops here.
        ASSERT_EQ(reused, fd);
    }
    // The socket went out of scope with its old number in use by someone else. A second close in
    // the destructor would have closed this descriptor.
    EXPECT_TRUE(velktest::isOpen(reused));
    close(reused);
}

TEST(Socket, DestructorClosesUnlessHandedOn) {
    int fd = -1;
    {
        Socket s(INET, STREAM, 0);
        fd = s.getSocket();
        EXPECT_TRUE(velktest::isOpen(fd));
    }
    EXPECT_FALSE(velktest::isOpen(fd));
    {
        Socket s(INET, STREAM, 0);
        fd = s.getSocket();
        // From here on the destructor leaves the descriptor open, so whoever holds the number has
        // to close it, as the test does at its end.
        s.noAutoClose();
    }
    EXPECT_TRUE(velktest::isOpen(fd));
    close(fd);
}

TEST(Socket, BindArguments) {
    Socket s(INET, DATAGRAM, 0);
    // The cast picks the overload. A null SockAddr throws an exception that can be caught, while a
    // null sockaddr or a zero size, below, ends the process.
    EXPECT_LOCATED(messageOf([&s] { s.bind(static_cast<SockAddr*>(nullptr)); }), "bind", "Invalid argument");
    sockaddr_in address = loopback(0);
    // The death checks run the statement in a child process and match its error output, so the
    // socket here stays unbound.
    EXPECT_DEATH(s.bind(reinterpret_cast<sockaddr*>(&address), 0), "size > 0");
    EXPECT_DEATH(s.bind(static_cast<sockaddr*>(nullptr), sizeof(address)), "addr");
}

TEST(Socket, BindAndConnectFailuresCarryTheSystemText) {
    Socket first(INET, STREAM, 0);
    sockaddr_in address = loopback(0);
    first.bind(reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // Port 0 was only the request; the second socket has to aim at the port the first one really
    // got.
    address = loopback(static_cast<unsigned short>(velktest::boundPort(first.getSocket())));

    Socket second(INET, STREAM, 0);
    // The first socket still holds this address and port. The failed bind leaves the second socket
    // usable, so the connect below can go on with it.
    EXPECT_LOCATED(messageOf([&] { second.bind(reinterpret_cast<sockaddr*>(&address), sizeof(address)); }), "bind",
                   std::string("Failed to bind: ") + strerror(EADDRINUSE));
    // Bound but not listening: nobody takes the connection.
    EXPECT_LOCATED(messageOf([&] { second.connect(reinterpret_cast<sockaddr*>(&address), sizeof(address)); }),
                   "connect", std::string("Failed to connect: ") + strerror(ECONNREFUSED));
}

TEST(Socket, SendAndReceiveOfNothingAreProgrammingErrors) {
    Socket s(INET, DATAGRAM, 0);
    char buffer[4] = {};
    // Even for a datagram socket, where an empty message would be legal, send insists on a length
    // above zero. SocketDatagram::sendTo differs: it returns 0 for such a length.
    EXPECT_DEATH(s.send(buffer, 0, 0), "len > 0");
    EXPECT_DEATH(s.recv(buffer, 0, 0), "len > 0");
    EXPECT_DEATH(s.send(nullptr, 4, 0), "buff");
}

TEST(Socket, ReadinessPollIsShortAndSeesData) {
    BoundDatagram receiver;
    auto begin = std::chrono::steady_clock::now();
    // Nothing has been sent yet, so the answer is 0, and it has to come within 50 ms: the poll
    // must not wait for data.
    EXPECT_EQ(receiver.socket.isReadable(), 0);
    auto spent = std::chrono::steady_clock::now() - begin;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count(), 50);
    EXPECT_NE(receiver.socket.isWritable(), 0);

    SocketDatagram sender(INET, IPPROTO_UDP);
    ASSERT_EQ(sender.sendTo("abc", 3, 0, receiver.address), 3);
    // The condition does the work: it polls up to 1000 times and stops once the datagram is there.
    // Polling does not take the datagram out of the queue, so the check after the loop still sees
    // it.
    for (int i = 0; i < 1000 && receiver.socket.isReadable() == 0; i++) {
    }
    EXPECT_NE(receiver.socket.isReadable(), 0);
}

TEST(Socket, ReadinessPollWorksAboveTheSelectLimit) {
    // An fd_set holds descriptors below 1024 only; a busy process has more.
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Raises the soft limit only where the hard limit allows it; otherwise the duplication below
    // may fail and the test is skipped. The new limit stays in force for the rest of the process.
    if (limit.rlim_cur < 1600 && limit.rlim_max >= 1600) {
        limit.rlim_cur = 1600;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    Socket s(INET, DATAGRAM, 0);
    // F_DUPFD gives the lowest free number that is at least 1500, well past what an fd_set can
    // hold.
    int high = fcntl(s.getSocket(), F_DUPFD, 1500);
    if (high < 0) {
        GTEST_SKIP() << "cannot hold a descriptor above 1500 here";
    }
    // Closes only the low number; the duplicate keeps the same kernel socket open.
    ASSERT_TRUE(s.close());
    // A socket object that owns the high descriptor.
    class Adopted : public Socket {
    public:
        // The base constructor opens a socket of its own. It has to be closed before fd is
        // overwritten, or its number would be lost while still open.
        explicit Adopted(int descriptor) : Socket(INET, DATAGRAM, 0) {
            close();
            fd = descriptor;
        }
    } adopted(high);
    EXPECT_NE(adopted.isWritable(), 0);
    EXPECT_EQ(adopted.isReadable(), 0);
}

// ---- SockAddrInet ---------------------------------------------------------

struct InetCase {
    const char* host;
    unsigned short port;
    const char* text;
    // The port as it lies in memory, high byte first: 8080 is 0x1F90, so 0x1F then 0x90.
    unsigned char portBytes[2];
};

TEST(SockAddrInet, FromDottedAddressAndFromHostName) {
    // The last address has all bits set, the same value inet_addr returns for an error, so it must
    // come out as an address and not as a failure.
    const InetCase cases[] = {
        {"192.0.2.7", 80, "192.0.2.7", {0x00, 0x50}},
        {"localhost", 8080, "127.0.0.1", {0x1F, 0x90}},
        {"255.255.255.255", 1, "255.255.255.255", {0x00, 0x01}},
    };
    for (const InetCase& c : cases) {
        SockAddrInet address(c.host, c.port);
        EXPECT_EQ(address.getFamily(), AF_INET) << c.host;
        EXPECT_EQ(address.getSize(), 16u);
        // In the 16-byte record the family takes bytes 0 and 1, the port 2 and 3, the address 4 to
        // 7, and padding the rest.
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(address.getAddress());
        EXPECT_EQ(bytes[2], c.portBytes[0]) << c.host;
        EXPECT_EQ(bytes[3], c.portBytes[1]) << c.host;
        // The padding has to be zero as well: tests further down compare whole records with
        // memcmp, which would see any leftover bytes.
        for (int i = 8; i < 16; i++) {
            EXPECT_EQ(bytes[i], 0) << c.host;
        }
        EXPECT_STREQ(address.toString(), c.text);
        EXPECT_EQ(address.getPort(), c.port);
    }
}

TEST(SockAddrInet, UnknownHostThrows) {
    // The lookup runs in a child process, so its outcome comes back as printed text: either "made"
    // or the displayed exception.
    velktest::ChildResult child = velktest::inPrivateNetwork([] {
        try {
            SockAddrInet address("no-such-host.invalid", 80);
            printf("made\n");
        } catch (Exception& e) {
            e.display();
        }
    });
    if (child.status == velktest::NO_NAMESPACE) {
        GTEST_SKIP() << "needs root (a private network namespace keeps the lookup off the network)";
    }
    ASSERT_EQ(child.status, 0);
    ASSERT_FALSE(child.out.empty());
    // The last character, the newline after the displayed message, is cut off before comparing.
    EXPECT_LOCATED(child.out.substr(0, child.out.size() - 1), "SockAddrInet",
                   "Failed to gethostbyname; host= no-such-host.invalid");
}

// Text with anything after the address is not a numeric address: it goes
// on to the name lookup, which fails (in a private network namespace, so no
// query leaves the machine). Views are read only as far as they reach.
TEST(SockAddrInet, TextAfterAnAddressMakesItAName) {
    // The last entry needs its explicit length of 9: seven characters of address, a NUL and an x.
    // Built from the literal alone, the view would end at the NUL.
    const std::string_view hostile[] = {
        "1.2.3.4 junk", "1.2.3.4\tjunk", "1.2.3.4\n", "127.0.0.1 localhost", std::string_view("1.2.3.4\0x", 9),
    };
    velktest::ChildResult child = velktest::inPrivateNetwork([&hostile] {
        for (std::string_view host : hostile) {
            try {
                SockAddrInet address(host, 80);
                printf("made %s\n", address.toString());
            } catch (Exception& e) {
                e.display();
            }
        }
        fflush(stdout);
    });
    if (child.status == velktest::NO_NAMESPACE) {
        GTEST_SKIP() << "needs root (a private network namespace keeps the lookup off the network)";
    }
    ASSERT_EQ(child.status, 0);
    size_t at = 0;
    for (std::string_view host : hostile) {
        // Cuts the output into one piece per host. The search starts one past the current piece's
        // beginning, so it finds the next "Exception: ". Splitting at newlines would not do, as
        // one of the names contains a newline itself. A "made" line would land inside some piece
        // and spoil its comparison.
        size_t end = child.out.find("Exception: ", at + 1);
        std::string line = child.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end;
        std::string name(host.substr(0, host.find('\0')));
        EXPECT_LOCATED(line.substr(0, line.size() - 1), "SockAddrInet", "Failed to gethostbyname; host= " + name);
        if (end == std::string::npos) {
            break;
        }
    }
    // A position left over here means the child printed more exceptions than there were hosts.
    EXPECT_EQ(at, std::string::npos) << child.out;
}

TEST(SockAddrInet, ClassicNumericFormsAndStringForms) {
    struct Case {
        std::string_view host;
        const char* text;
    };
    // The older notations: in 127.1 the last part fills all remaining bytes, 0x7f and 0177 are 127
    // in hexadecimal and octal, and 3221225985 is the whole address as one number, 0xC0000201, or
    // 192.0.2.1.
    const Case cases[] = {
        {"192.0.2.7", "192.0.2.7"},
        {"127.1", "127.0.0.1"},
        {"0x7f.0.0.1", "127.0.0.1"},
        {"0177.0.0.1", "127.0.0.1"},
        {"3221225985", "192.0.2.1"},
        {"255.255.255.255", "255.255.255.255"},
        {std::string_view("192.0.2.7junk", 9), "192.0.2.7"}, // the view ends before "junk"
    };
    for (const Case& c : cases) {
        SockAddrInet address(c.host, 53);
        EXPECT_STREQ(address.toString(), c.text) << c.host;
        EXPECT_EQ(address.toStdString(), c.text);
        EXPECT_EQ(address.getPort(), 53);
    }
    EXPECT_EQ(SockAddrInet(std::string("localhost"), 1).toStdString(), "127.0.0.1");
}

TEST(SockAddrInet, FromSystemRecord) {
    // A null record is accepted and gives an all-zero address, family included. The cast selects
    // the constructor that takes a system record.
    SockAddrInet none(static_cast<const sockaddr*>(NULL));
    EXPECT_EQ(none.getFamily(), 0);
    EXPECT_STREQ(none.toString(), "0.0.0.0");

    sockaddr_in record = loopback(513);
    SockAddrInet copied(reinterpret_cast<sockaddr*>(&record));
    EXPECT_EQ(memcmp(copied.getAddress(), &record, sizeof(record)), 0);
    EXPECT_STREQ(copied.toString(), "127.0.0.1");

    sockaddr_in6 six = {};
    six.sin6_family = AF_INET6;
    // A record of the other family is refused, since its bytes do not have the IPv4 layout.
    EXPECT_LOCATED(messageOf([&six] { SockAddrInet wrong(reinterpret_cast<sockaddr*>(&six)); }), "SockAddrInet",
                   "Invalid argument");
}

TEST(SockAddrInet, CopiesAreDeepAndDisplayShowsPortAndAddress) {
    SockAddrInet original("192.0.2.7", 8080);
    // Makes the original produce its text before it is copied, so the copy is taken from an object
    // that already has one.
    original.toString();
    SockAddrInet copy(original);
    EXPECT_EQ(memcmp(copy.getAddress(), original.getAddress(), 16), 0);
    EXPECT_STREQ(copy.toString(), "192.0.2.7");
    // Compares the two pointers, not the texts: each object must keep its text in its own storage,
    // so that neither depends on the other's lifetime.
    EXPECT_NE(copy.toString(), original.toString());

    velktest::CapturedStdout out;
    copy.display();
    EXPECT_EQ(out.text(), "Port  8080\nipv4 inet addr = 192.0.2.7\n");
}

// ---- SockAddrInet6 --------------------------------------------------------

TEST(SockAddrInet6, LoopbackAndRecordRules) {
    sockaddr_in6 record = {};
    record.sin6_family = AF_INET6;
    record.sin6_port = htons(8080);
    record.sin6_addr = in6addr_loopback;
    SockAddrInet6 address(reinterpret_cast<sockaddr*>(&record));
    EXPECT_EQ(address.getFamily(), AF_INET6);
    // The size of sockaddr_in6: family 2, port 2, flow information 4, address 16 and scope 4
    // bytes.
    EXPECT_EQ(address.getSize(), 28u);
    EXPECT_STREQ(address.toString(), "::1");

    velktest::CapturedStdout out;
    address.display();
    EXPECT_EQ(out.text(), "Port  8080\nipv6 inet_addr = ::1\n");

    // As with IPv4, a null record means the all-zero address, written "::" here.
    SockAddrInet6 none(static_cast<const sockaddr*>(NULL));
    EXPECT_STREQ(none.toString(), "::");

    sockaddr_in four = loopback(1);
    EXPECT_LOCATED(messageOf([&four] { SockAddrInet6 wrong(reinterpret_cast<sockaddr*>(&four)); }), "SockAddrInet6",
                   "Invalid argument");
}

// ---- SocketDatagram -------------------------------------------------------

TEST(SocketDatagram, DatagramComesBackWithItsSender) {
    BoundDatagram a;
    BoundDatagram b;
    // The NUL in the middle and the newline at the end show that the given length decides what is
    // sent, not a terminator.
    const char payload[] = {'x', 0, 'y', '\n'};
    ASSERT_EQ(a.socket.sendTo(payload, sizeof(payload), 0, b.address), 4);

    char buffer[16] = {};
    SockAddrInet from;
    ASSERT_EQ(b.socket.recvFrom(buffer, sizeof(buffer), 0, from), 4);
    EXPECT_EQ(memcmp(buffer, payload, sizeof(payload)), 0);
    EXPECT_STREQ(from.toString(), "127.0.0.1");
    // The sender filled in by recvFrom must carry the port that a was bound to, which is what a
    // reply would need.
    EXPECT_EQ(from.getPort(), a.address.getPort());
}

TEST(SocketDatagram, SendToOfNothingSendsNothing) {
    BoundDatagram a;
    BoundDatagram b;
    EXPECT_EQ(a.socket.sendTo("abc", 0, 0, b.address), 0);
    // A negative length counts as nothing too; passed on as an unsigned size it would turn into a
    // huge number.
    EXPECT_EQ(a.socket.sendTo("abc", -5, 0, b.address), 0);
    ASSERT_EQ(a.socket.sendTo("z", 1, 0, b.address), 1);
    // Only the one-byte datagram arrived.
    char buffer[8];
    SockAddrInet from;
    // UDP can carry empty datagrams. Had one of the two calls above sent one, it would be first in
    // the queue and this would return 0 instead of 1.
    EXPECT_EQ(b.socket.recvFrom(buffer, sizeof(buffer), 0, from), 1);
    EXPECT_EQ(buffer[0], 'z');
    // With the queue empty, MSG_DONTWAIT returns at once. The failure shows as -1 with errno set,
    // not as an exception.
    EXPECT_EQ(b.socket.recvFrom(buffer, sizeof(buffer), MSG_DONTWAIT, from), -1);
    EXPECT_EQ(errno, EAGAIN);
}

TEST(SocketDatagram, ClosedSocketThrowsEvenForNothing) {
    BoundDatagram a;
    SockAddrInet to("127.0.0.1", 9);
    a.socket.close();
    char buffer[4];
    // A length of 0 returns 0 on an open socket, so the exception here shows that the descriptor
    // is checked before the length.
    EXPECT_LOCATED(messageOf([&] { a.socket.sendTo("abc", 0, 0, to); }), "getSocket", "Invalid socket");
    EXPECT_LOCATED(messageOf([&] { a.socket.recvFrom(buffer, 4, 0, to); }), "getSocket", "Invalid socket");
}

TEST(SocketDatagram, FromAddressInfoEntry) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    // The host must be a numeric address, so getaddrinfo does no name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* result = nullptr;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "0", &hints, &result), 0);
    SocketDatagram socket(result);
    EXPECT_EQ(socket.bind(result->ai_addr, result->ai_addrlen), 0);
    // The list owns the address that bind reads, so it can be freed only after that call. The
    // socket does not need it any more: its port is still read below.
    freeaddrinfo(result);
    EXPECT_GT(velktest::boundPort(socket.getSocket()), 0);
}

// ---- SocketStream ---------------------------------------------------------

TEST(SocketStream, ConnectSendReceive) {
    Socket listener(INET, STREAM, 0);
    sockaddr_in address = loopback(0);
    listener.bind(reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // The backlog lets the kernel finish the connection by itself, so one thread can call connect
    // first and accept afterwards.
    ASSERT_EQ(listen(listener.getSocket(), 1), 0);
    address = loopback(static_cast<unsigned short>(velktest::boundPort(listener.getSocket())));
    SockAddrInet server(reinterpret_cast<sockaddr*>(&address));

    SocketStream client(INET);
    EXPECT_NE(client.getBuffer(), nullptr);
    EXPECT_EQ(client.getBufferSize(), 8192);
    EXPECT_EQ(client.connect(server), 0);
    int accepted = accept(listener.getSocket(), nullptr, nullptr);
    ASSERT_GE(accepted, 0);

    EXPECT_EQ(client.send("hello", 5, 0), 5);
    // Zero-filled and larger than the message, so the five bytes read are followed by a NUL and
    // can be compared as a string.
    char buffer[16] = {};
    EXPECT_EQ(read(accepted, buffer, sizeof(buffer)), 5);
    EXPECT_STREQ(buffer, "hello");

    ASSERT_EQ(write(accepted, "back", 4), 4);
    // The stream's own buffer serves as the receiving space; the caller passes it in together with
    // its size.
    EXPECT_EQ(client.recv(client.getBuffer(), client.getBufferSize(), 0), 4);
    EXPECT_EQ(memcmp(client.getBuffer(), "back", 4), 0);

    close(accepted);
    // Once the peer has closed and its data has been read, recv reports the end with 0, not with
    // an exception.
    EXPECT_EQ(client.recv(buffer, sizeof(buffer), 0), 0); // end of stream
}

TEST(SocketStream, CreationFailureOfTheFamily) {
    // The caller gives only the family; the type 1 (SOCK_STREAM) and protocol 0 in the message
    // come from SocketStream itself. The error is raised in the base class constructor, hence the
    // location "Socket".
    EXPECT_LOCATED(messageOf([] { SocketStream s(static_cast<ADDRESS_FAMILY>(99)); }), "Socket",
                   "Failed to create a socket: address_family=99, socket_type=1, protocol=0");
}
