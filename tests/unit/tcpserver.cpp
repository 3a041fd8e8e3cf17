// SPDX-License-Identifier: MIT
// TcpServer on loopback: echo and half-close, resets that end one connection
// and never the loop, a client that never reads, errors that name their port.
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/TcpServer.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;

namespace {

// A non-blocking client socket connected to 127.0.0.1:port (or ::1).
struct Client {
    int fd = -1;
    explicit Client(unsigned short port, bool six = false) {
        fd = ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (six) {
            sockaddr_in6 to{};
            to.sin6_family = AF_INET6;
            to.sin6_addr = in6addr_loopback;
            to.sin6_port = htons(port);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << strerror(errno);
        } else {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            to.sin_port = htons(port);
            EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0) << strerror(errno);
        }
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    ~Client() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void send(const std::string& data) {
        EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    }
    // Closes with a reset (linger 0) instead of an orderly end.
    void reset() {
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(fd);
        fd = -1;
    }
    // Reads what is there; true at the end of the stream.
    bool take(std::string& got) {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0) {
                got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            return n == 0;
        }
    }
};

// Runs the loop until done() holds, turn by turn, within a generous bound.
bool runUntil(EventLoop& loop, const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        loop.runOnce(10);
    }
    return true;
}

struct Closed {
    int count = 0;
    std::vector<int> errors;
};

TEST(TcpServer, EchoesOnBothFamiliesAndAnswersAfterAHalfClose) {
    EventLoop loop;
    TcpServer server(loop, 0);
    ASSERT_GT(server.port(), 0);
    Closed closed;
    server.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
    server.onEnd([](TcpServer::Connection& c) {
        EXPECT_TRUE(c.ended());
        c.send("bye");
    });
    server.onClose([&](TcpServer::Connection&, int error) {
        closed.count++;
        closed.errors.push_back(error);
    });
    for (bool six : {false, true}) {
        Client client(server.port(), six);
        client.send("hello");
        ::shutdown(client.fd, SHUT_WR);
        std::string got;
        ASSERT_TRUE(runUntil(loop, [&] { return client.take(got); })) << got;
        EXPECT_EQ(got, "hellobye");
    }
    ASSERT_TRUE(runUntil(loop, [&] { return closed.count == 2; }));
    EXPECT_EQ(closed.errors, (std::vector<int>{0, 0}));
    EXPECT_EQ(server.connectionCount(), 0u);
}

TEST(TcpServer, AResetEndsThatConnectionOnly) {
    EventLoop loop;
    TcpServer server(loop, 0);
    Closed closed;
    std::vector<std::string> peers;
    server.onAccept([&](TcpServer::Connection& c) { peers.push_back(c.peer()); });
    server.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
    server.onClose([&](TcpServer::Connection&, int error) {
        closed.count++;
        closed.errors.push_back(error);
    });
    // Reset with nothing sent, and with an echo the client never read.
    for (bool withData : {false, true}) {
        Client doomed(server.port());
        ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 1; }));
        if (withData) {
            doomed.send("unread");
            std::string none;
            ASSERT_TRUE(runUntil(loop, [&] {
                int queued = 0;
                ioctl(doomed.fd, FIONREAD, &queued);
                return queued > 0;
            }));
        }
        doomed.reset();
        ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 0; }));
    }
    EXPECT_EQ(closed.errors, (std::vector<int>{ECONNRESET, ECONNRESET}));
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_TRUE(std::regex_match(peers[0], std::regex("127\\.0\\.0\\.1 [0-9]+"))) << peers[0];
    // The loop and the server go on.
    Client after(server.port());
    after.send("still here");
    std::string got;
    ASSERT_TRUE(runUntil(loop, [&] {
        after.take(got);
        return got == "still here";
    }));
}

TEST(TcpServer, AClientThatNeverReadsCostsABoundedQueueAndDelaysNoOne) {
    const size_t limit = 64 * 1024;
    EventLoop loop;
    TcpServer server(loop, 0, limit);
    server.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
    Client hog(server.port());
    int small = 4096;
    setsockopt(hog.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string block(65536, 'h');
    size_t sent = 0;
    // Send until neither the kernel nor the server takes more.
    auto lastProgress = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - lastProgress < 1s) {
        ssize_t n = ::send(hog.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        }
        loop.runOnce(10);
    }
    EXPECT_GT(sent, 4 * limit);
    size_t queued = 0;
    server.forEach([&](TcpServer::Connection& c) { queued += c.waiting(); });
    EXPECT_LE(queued, limit + 65536); // at most one read past the limit
    Client other(server.port());
    other.send("ping");
    std::string got;
    ASSERT_TRUE(runUntil(loop, [&] {
        other.take(got);
        return got == "ping";
    }));
}

TEST(TcpServer, ABoundPortIsAnErrorThatNamesIt) {
    EventLoop loop;
    TcpServer first(loop, 0);
    try {
        TcpServer second(loop, first.port());
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EADDRINUSE);
        EXPECT_EQ(std::string(e.text()),
                  "Failed to bind: Address already in use (address [::] port " + std::to_string(first.port()) + ")");
    }
}

TEST(TcpServer, TheListenerIsNonBlockingAndCloseOnExec) {
    EventLoop loop;
    TcpServer server(loop, 0);
    int found = 0;
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_storage local{};
        socklen_t size = sizeof(local);
        int listening = 0;
        socklen_t optSize = sizeof(listening);
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optSize) == 0 && listening &&
            ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port) == server.port()) {
            found++;
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_EQ(found, 1);
}

} // namespace
