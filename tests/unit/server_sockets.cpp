// SPDX-License-Identifier: MIT
// Sockets for servers: listen, accept, shutdown, options, non-blocking mode,
// moves, and the ready-read and partial-send calls an event loop uses.
#include "velk_sockets.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/SocketDatagram.h>
#include <velk++/SocketStream.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace VELK;

namespace {

// A listening socket on 127.0.0.1 with a port the kernel picked.
SocketStream listening() {
    SocketStream server(INET);
    server.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.bind(reinterpret_cast<sockaddr*>(&any), sizeof(any));
    server.listen();
    return server;
}

SocketStream connected(unsigned short port) {
    SocketStream client(INET);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    client.connect(reinterpret_cast<sockaddr*>(&to), sizeof(to));
    return client;
}

} // namespace

TEST(ServerSocket, ListenAcceptEchoAndShutdown) {
    SocketStream server = listening();
    unsigned short port = server.getLocalPort();
    ASSERT_GT(port, 0);
    server.setNonBlocking();
    EXPECT_TRUE(server.isNonBlocking());
    EXPECT_FALSE(server.acceptReady().has_value()); // nothing pending: no exception
    try {
        server.accept();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EAGAIN);
    }

    SocketStream client = connected(port);
    std::optional<SocketStream> taken;
    for (int i = 0; i < 1000 && !taken; i++) {
        taken = server.acceptReady(); // the connection is queued by the time connect returns
    }
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken->isNonBlocking());
    EXPECT_EQ(taken->getOption(SOL_SOCKET, SO_TYPE), SOCK_STREAM);

    EXPECT_EQ(client.sendSome("ping"), 4u);
    client.shutdown(SHUT_WR);
    std::string got;
    EventLoop loop;
    loop.watch(taken->getSocket(), EventLoop::READABLE, [&](uint32_t) {
        long n = taken->receiveReady([&](std::string_view data) { got.append(data); });
        if (n == 0) {
            loop.stop();
        }
    });
    loop.after(std::chrono::seconds(10), [&](uint64_t) { loop.stop(); });
    loop.run();
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(taken->receiveReady(nullptr), 0); // end of stream stays
}

// One call drains what is ready in reads of the size asked for, up to the
// bound on reads; the end of the stream behind data comes with the next call.
TEST(ServerSocket, ReceiveReadyDrainsUpToItsBound) {
    SocketStream server = listening();
    SocketStream client = connected(server.getLocalPort());
    SocketStream peer = server.accept();
    peer.setNonBlocking();
    EXPECT_EQ(peer.receiveReady(nullptr), -1);
    ASSERT_EQ(client.sendSome("0123456789abcdefghij"), 20u);
    client.shutdown(SHUT_WR);
    // Poll until all 20 bytes are queued: loopback may deliver in pieces.
    for (int i = 0; i < 10000 && ::recv(peer.getSocket(), peer.getBuffer(), 64, MSG_PEEK) < 20; i++) {
        usleep(1000);
    }
    std::vector<std::string> pieces;
    auto collect = [&](std::string_view data) { pieces.emplace_back(data); };
    EXPECT_EQ(peer.receiveReady(collect, 4, 3), 12);
    EXPECT_EQ(pieces, (std::vector<std::string>{"0123", "4567", "89ab"}));
    pieces.clear();
    EXPECT_EQ(peer.receiveReady(collect, 6), 8); // a short read ends the call
    EXPECT_EQ(pieces, (std::vector<std::string>{"cdefgh", "ij"}));
    EXPECT_EQ(peer.receiveReady(collect), 0);
    EXPECT_EQ(peer.receiveReady(collect), 0);
}

TEST(ServerSocket, SendSomeStopsWhenTheKernelIsFullAndReportsAClosedPeer) {
    SocketStream server = listening();
    SocketStream client = connected(server.getLocalPort());
    SocketStream peer = server.accept();
    client.setOption(SOL_SOCKET, SO_SNDBUF, 4096);
    client.setNonBlocking();
    std::string block(65536, 'x');
    size_t total = 0;
    size_t sent;
    while ((sent = client.sendSome(block)) > 0) {
        total += sent;
    }
    EXPECT_GT(total, 0u); // and then 0: full, not an error
    EXPECT_EQ(peer.receiveReady(nullptr) > 0, true);
    peer.close();
    // The closed peer resets; the next sends fail with the errno kept (no SIGPIPE).
    int errnum = 0;
    for (int i = 0; i < 100000 && errnum == 0; i++) {
        try {
            client.sendSome("y");
        } catch (const Exception& e) {
            errnum = e.getErrno();
        }
    }
    EXPECT_TRUE(errnum == EPIPE || errnum == ECONNRESET) << errnum;
}

TEST(ServerSocket, OptionsRoundTrip) {
    SocketStream s(INET);
    s.setOption(IPPROTO_TCP, TCP_NODELAY, 1);
    EXPECT_EQ(s.getOption(IPPROTO_TCP, TCP_NODELAY), 1);
    s.setOption(IPPROTO_TCP, TCP_NODELAY, 0);
    EXPECT_EQ(s.getOption(IPPROTO_TCP, TCP_NODELAY), 0);
    s.setNonBlocking(false);
    EXPECT_FALSE(s.isNonBlocking());
    s.close();
    EXPECT_THROW(s.listen(), Exception);
    EXPECT_THROW(s.setOption(SOL_SOCKET, SO_REUSEADDR, 1), Exception);
    EXPECT_THROW(s.sendSome("x"), Exception);
}

TEST(ServerSocket, MovesHandTheDescriptorOnAndCloseOnce) {
    SocketStream first(INET);
    int number = first.getSocket();
    SocketStream second(std::move(first));
    EXPECT_EQ(second.getSocket(), number);
    EXPECT_THROW(first.getSocket(), Exception);
    EXPECT_EQ(first.getBuffer(), nullptr);
    SocketStream third(INET);
    int old = third.getSocket();
    third = std::move(second);
    EXPECT_EQ(third.getSocket(), number);
    EXPECT_FALSE(velktest::isOpen(old));
    std::vector<SocketDatagram> many;
    for (int i = 0; i < 4; i++) {
        many.emplace_back(INET, 0); // grows by moving
    }
    for (auto& s : many) {
        EXPECT_GE(s.getSocket(), 0);
    }
    Socket plain(INET, DATAGRAM, 0);
    Socket taken(std::move(plain));
    EXPECT_FALSE(plain.close());
    EXPECT_TRUE(taken.close());
}

TEST(ServerSocket, AdoptingANegativeDescriptorThrows) { EXPECT_THROW(SocketStream(-1, AF_INET), Exception); }
