// SPDX-License-Identifier: MIT
// TcpServer on loopback: echo and half-close, resets that end one connection
// and never the loop, a client that never reads, errors that name their port;
// a server destroyed from its callbacks, throwing callbacks, idle clients
// closed after a timeout (also while out of descriptors), per-connection data.
#include "loop_helpers.h"
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>
#include <velk++/TcpServer.h>

#include <any>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <regex>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;
using velktest::openDescriptors;
using velktest::runUntil;

namespace {

// A non-blocking client socket connected to 127.0.0.1:port (or ::1).
struct Client {
    int fd = -1;
    explicit Client(unsigned short port, bool six = false) {
        // The socket is still blocking for connect and turns non-blocking afterwards, so the
        // constructor returns with a finished connection. The kernel completes it from the listen
        // backlog, so the server's loop need not run meanwhile, which lets client and server share
        // one thread.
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
        // A descriptor of -1 marks a client that was already closed. Code that closes fd itself
        // must set it to -1, or the number could be closed a second time after it has been reused.
        if (fd >= 0) {
            ::close(fd);
        }
    }
    void send(const std::string& data) {
        // MSG_NOSIGNAL turns a broken connection into an error in place of a SIGPIPE that would
        // end the test program. The data has to be accepted in one go, so it is meant for short
        // texts.
        EXPECT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size());
    }
    // Closes with a reset (linger 0) instead of an orderly end.
    void reset() {
        // Linger switched on with a time of zero makes close drop the connection with a reset.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(fd);
        fd = -1;
    }
    // Reads what is there; true at the end of the stream.
    bool take(std::string& got) {
        char buffer[65536];
        // Reads until nothing is left. A result of 0 is the end of the stream and gives true. A
        // negative result, be it no data yet or an error, gives false, so callers poll again. New
        // bytes are appended to got, which collects the stream over several calls.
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

struct Closed {
    int count = 0;
    std::vector<int> errors;
};

TEST(TcpServer, EchoesOnBothFamiliesAndAnswersAfterAHalfClose) {
    EventLoop loop;
    // Port 0 lets the kernel choose, and port() then reports the number that was really assigned.
    TcpServer server(loop, 0);
    ASSERT_GT(server.port(), 0);
    Closed closed;
    server.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
    server.onEnd([](TcpServer::Connection& c) {
        // The client has only shut down its sending side, so ended() is already true while the
        // connection can still carry the answer.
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
        // The predicate becomes true only when the server has closed its side, so got holds the
        // complete answer: the echo "hello" followed by "bye".
        ASSERT_TRUE(runUntil(loop, [&] { return client.take(got); })) << got;
        EXPECT_EQ(got, "hellobye");
    }
    // The client may see the end before the server's close callbacks have run, so the loop is
    // driven on until both were counted.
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
        // Waiting for the accept makes sure that the reset hits a connection the server already
        // knows, and that onAccept has recorded its peer.
        ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 1; }));
        if (withData) {
            doomed.send("unread");
            std::string none;
            ASSERT_TRUE(runUntil(loop, [&] {
                int queued = 0;
                // FIONREAD reports the bytes waiting in the client's socket without taking them
                // out, so the echo has arrived but stays unread when the reset follows.
                ioctl(doomed.fd, FIONREAD, &queued);
                return queued > 0;
            }));
        }
        doomed.reset();
        ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 0; }));
    }
    EXPECT_EQ(closed.errors, (std::vector<int>{ECONNRESET, ECONNRESET}));
    ASSERT_EQ(peers.size(), 2u);
    // The peer is written as a plain IPv4 address, a space and the port, without an IPv6-mapped
    // prefix.
    EXPECT_TRUE(std::regex_match(peers[0], std::regex("127\\.0\\.0\\.1 [0-9]+"))) << peers[0];
    // The loop and the server go on.
    Client after(server.port());
    after.send("still here");
    std::string got;
    // The result of take is ignored because this connection stays open. Only the collected text
    // decides.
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
    // A small receive buffer lets the echoes back up towards the server sooner.
    setsockopt(hog.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string block(65536, 'h');
    size_t sent = 0;
    // Send until neither the kernel nor the server takes more.
    auto lastProgress = std::chrono::steady_clock::now();
    // A full second without an accepted byte counts as stalled. Each success moves lastProgress
    // on, so a slow machine takes longer but does not end the loop early.
    while (std::chrono::steady_clock::now() - lastProgress < 1s) {
        ssize_t n = ::send(hog.fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastProgress = std::chrono::steady_clock::now();
        }
        // Client and server share this thread, so the server can only read and echo while the loop
        // is given a turn.
        loop.runOnce(10);
    }
    // More than 4 times 65536, or 262144 bytes, went out before the stall, so the client's data
    // exceeded the queue limit several times over.
    EXPECT_GT(sent, 4 * limit);
    size_t queued = 0;
    server.forEach([&](TcpServer::Connection& c) { queued += c.waiting(); });
    EXPECT_LE(queued, limit + 65536); // at most one read past the limit
    // The first client is still connected and still not reading while this one is served.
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
        // The first server still holds its port, so the second constructor has to throw and no
        // second server comes into being.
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
    // The scan starts behind the three standard streams and tries descriptor numbers directly.
    // getsockname fails for numbers that are closed or are not sockets, which filters them out.
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_storage local{};
        socklen_t size = sizeof(local);
        int listening = 0;
        socklen_t optSize = sizeof(listening);
        // The port alone would also match accepted connections, so SO_ACCEPTCONN restricts the
        // match to a listening socket.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optSize) == 0 && listening &&
            ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port) == server.port()) {
            found++;
            EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
            EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    // Exactly one match also proves that the two flag checks above were really carried out.
    EXPECT_EQ(found, 1);
}

TEST(TcpServer, DestroyedFromEachOfItsCallbacks) {
    enum Which { ACCEPT, DATA, END, CLOSE };
    for (Which which : {ACCEPT, DATA, END, CLOSE}) {
        SCOPED_TRACE(which);
        EventLoop loop;
        // Counted after the loop exists and before the server does, so the comparison at the end
        // covers what the server and its connection opened.
        int before = openDescriptors();
        auto server = std::make_unique<TcpServer>(loop, 0);
        // Each callback passes its own kind, and only the one under test destroys the server. The
        // connection reference may be dead afterwards, so the callbacks do nothing more with it
        // after this call.
        auto destroy = [&](Which now) {
            if (now == which) {
                server.reset();
            }
        };
        server->onAccept([&](TcpServer::Connection&) { destroy(ACCEPT); });
        server->onData([&](TcpServer::Connection& c, std::string_view data) {
            // The echo is sent before destroy, because c must not be used once the server is gone.
            c.send(data);
            destroy(DATA);
        });
        server->onEnd([&](TcpServer::Connection&) { destroy(END); });
        server->onClose([&](TcpServer::Connection&, int) { destroy(CLOSE); });
        Client client(server->port());
        client.send("hello");
        ::shutdown(client.fd, SHUT_WR);
        ASSERT_TRUE(runUntil(loop, [&] { return server == nullptr; }));
        // The client sees the end, and nothing of the server is left open.
        std::string got;
        ASSERT_TRUE(runUntil(loop, [&] { return client.take(got); }));
        ::close(client.fd);
        // The client was closed by hand so that it does not count as open, and -1 keeps its
        // destructor from closing the number again.
        client.fd = -1;
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(TcpServer, ThrowingCallbacksLoseNothingAndLeaveNoDescriptor) {
    EventLoop loop;
    int before = openDescriptors();
    {
        TcpServer server(loop, 0);
        size_t bytes = 0;
        int closes = 0;
        server.onData([&](TcpServer::Connection& c, std::string_view data) {
            // Counting and echoing come before the throw, so the totals below show whether data
            // was lost when the exception left the callback.
            bytes += data.size();
            c.send(data);
            throw std::runtime_error("from data");
        });
        server.onClose([&](TcpServer::Connection&, int) {
            closes++;
            throw std::runtime_error("from close");
        });
        std::vector<std::unique_ptr<Client>> clients;
        for (int k = 0; k < 5; k++) {
            clients.push_back(std::make_unique<Client>(server.port()));
            clients.back()->send("abc");
            ::shutdown(clients.back()->fd, SHUT_WR);
        }
        // runUntil is given the address of this counter for the exceptions that come out of the
        // loop.
        int thrown = 0;
        std::vector<std::string> got(clients.size());
        std::vector<bool> ended(clients.size(), false);
        ASSERT_TRUE(runUntil(
            loop,
            [&] {
                bool all = true;
                for (size_t k = 0; k < clients.size(); k++) {
                    // Once a client has ended it stays ended, and the short circuit stops further
                    // reads from it.
                    ended[k] = ended[k] || clients[k]->take(got[k]);
                    all = all && ended[k];
                }
                // The closes are awaited as well, because the last close callback may run after
                // the last client saw its end.
                return all && closes == 5;
            },
            &thrown));
        for (const std::string& echo : got) {
            EXPECT_EQ(echo, "abc");
        }
        EXPECT_EQ(bytes, 15u);
        // Five clients each cause one throw from onData and one from onClose, which makes 10. The
        // three bytes of a client are thus expected to arrive in a single callback.
        EXPECT_EQ(thrown, 10);
        EXPECT_EQ(server.connectionCount(), 0u);
        // The server goes on.
        Client after(server.port());
        after.send("more");
        std::string echo;
        ASSERT_TRUE(runUntil(
            loop,
            [&] {
                after.take(echo);
                return echo == "more";
            },
            &thrown));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(TcpServer, AnIdleConnectionIsClosedAfterTheTimeoutFromItsLastByte) {
    EventLoop loop;
    TcpServer server(loop, 0);
    // Zero is the starting value and means that idle connections are not closed.
    EXPECT_EQ(server.idleTimeout(), 0ms);
    server.setIdleTimeout(300ms);
    std::vector<int> errors;
    std::chrono::steady_clock::time_point closedAt;
    server.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
    server.onClose([&](TcpServer::Connection&, int error) {
        errors.push_back(error);
        closedAt = std::chrono::steady_clock::now();
    });
    Client client(server.port());
    ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 1; }));
    client.send("x");
    auto lastByte = std::chrono::steady_clock::now();
    std::string got;
    // The client never shuts down, so the end of the stream can only come from the server giving
    // up on it.
    ASSERT_TRUE(runUntil(loop, [&] { return client.take(got); }));
    EXPECT_EQ(got, "x");
    EXPECT_EQ(errors, (std::vector<int>{ETIMEDOUT}));
    EXPECT_GE(closedAt - lastByte, 290ms); // never before the timeout (an early timer is set again)
    server.setIdleTimeout(0ms);
    Client patient(server.port());
    ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 1; }));
    // Fifty turns of up to 10 ms each allow about 500 ms, longer than the 300 ms that closed the
    // first client.
    for (int turn = 0; turn < 50; turn++) {
        loop.runOnce(10);
    }
    EXPECT_EQ(server.connectionCount(), 1u) << "no timeout once it is off";
}

TEST(TcpServer, IdleClientsCannotHoldAPauseForLackOfDescriptors) {
    // The server runs in a child process of its own, under a low descriptor limit.
    int ready[2];
    // The pipe carries the port from the child to the parent, which otherwise could not know the
    // number the kernel chose.
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = fork();
    if (server == 0) {
        close(ready[0]);
        // The exit status reports the outcome: 0 after at least one pause, 3 without a pause, 2
        // after an exception.
        int status = 1;
        try {
            EventLoop loop;
            TcpServer echo(loop, 0);
            echo.setIdleTimeout(500ms);
            int paused = 0;
            echo.onAcceptError([&](int) { paused++; });
            echo.onData([](TcpServer::Connection& c, std::string_view data) { c.send(data); });
            rlimit low{64, 64};
            // The limit is lowered after the loop and the server have opened their descriptors, so
            // only later ones, such as accepted connections, run into it.
            setrlimit(RLIMIT_NOFILE, &low);
            unsigned short port = echo.port();
            ssize_t told = write(ready[1], &port, sizeof(port));
            (void)told;
            // If the parent dies or never sends SIGTERM, the child stops by itself after a minute.
            loop.after(60s, [&](uint64_t) { loop.stop(); });
            loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(); });
            loop.run();
            status = paused > 0 ? 0 : 3;
        } catch (...) {
            status = 2;
        }
        // _exit leaves without the exit handlers and buffered output that the child inherited from
        // the test program.
        _exit(status);
    }
    ASSERT_GT(server, 0);
    // With the parent's write end closed, the read below returns 0 if the child dies before it
    // sent the port. It would otherwise wait for ever.
    close(ready[1]);
    unsigned short port = 0;
    ASSERT_EQ(read(ready[0], &port, sizeof(port)), (ssize_t)sizeof(port));
    close(ready[0]);
    std::vector<std::unique_ptr<Client>> idle;
    // Seventy clients are more than the 64 descriptors the child may hold. Their connects can
    // succeed all the same, since the kernel queues connections that were not yet accepted.
    for (int k = 0; k < 70; k++) {
        idle.push_back(std::make_unique<Client>(port));
    }
    // This client can only be served after idle timeouts have freed descriptors and accepting has
    // resumed.
    Client late(port);
    late.send("ping");
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (got != "ping" && std::chrono::steady_clock::now() < deadline) {
        if (late.take(got)) {
            break;
        }
        usleep(10 * 1000);
    }
    EXPECT_EQ(got, "ping");
    kill(server, SIGTERM);
    int status = -1;
    waitpid(server, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the server did pause (3: it never ran out)";
}

TEST(TcpServer, EachConnectionKeepsDataOfItsOwn) {
    EventLoop loop;
    TcpServer server(loop, 0);
    std::vector<std::string> seen;
    // The string must be stored before data arrives, because the any_cast in onData throws when
    // the slot holds no string.
    server.onAccept([](TcpServer::Connection& c) { c.data() = std::string(); });
    server.onData([](TcpServer::Connection& c, std::string_view data) {
        std::any_cast<std::string&>(c.data()).append(data.data(), data.size());
    });
    // The connection's data is still readable inside onClose, which is the last place to collect
    // it.
    server.onClose([&](TcpServer::Connection& c, int) { seen.push_back(std::any_cast<std::string&>(c.data())); });
    {
        Client one(server.port());
        Client two(server.port());
        one.send("first");
        two.send("second");
        ASSERT_TRUE(runUntil(loop, [&] { return server.connectionCount() == 2; }));
        // These turns give both texts time to reach onData before the clients close at the end of
        // the block.
        for (int turn = 0; turn < 20; turn++) {
            loop.runOnce(5);
        }
    }
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 2; }));
    // The order in which the two connections close is not fixed, so the result is sorted before
    // the comparison.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(TcpServer, AnIdleTimerThatCannotBeMadeSaysSo) {
    EventLoop loop;
    TcpServer server(loop, 0);
    sys::Faults::inject(sys::Call::timerfd_create, EMFILE);
    try {
        server.setIdleTimeout(1s);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EMFILE);
        // text() holds the message without its location, while what() below also carries the
        // location and the function name.
        EXPECT_STREQ(e.text(), "Failed timerfd_create: Too many open files");
        EXPECT_TRUE(std::regex_search(e.what(), std::regex("\\) setIdleTimeout: Failed"))) << e.what();
    }
    // This test has no fixture to clear plans behind it, so it does so itself.
    sys::Faults::clear();
    // The failed call left the timeout as it was, still switched off.
    EXPECT_EQ(server.idleTimeout(), 0ms);
}

} // namespace
