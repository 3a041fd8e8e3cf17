// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/SendNow.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/Socket.h>
#include <velk++/sys/System.h>
#include <velk++/TimerDescriptor.h>

#include <algorithm>
#include <any>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {

/// A TCP server on an EventLoop: listens on one port of every IPv4 and IPv6
/// address, accepts on the loop and hands each client's bytes to a callback.
///
/// ```
/// VELK::EventLoop loop;
/// VELK::TcpServer server(loop, 7007);
/// server.onData([](VELK::TcpServer::Connection& client, std::string_view data) { client.send(data); });
/// server.onClose([](VELK::TcpServer::Connection& client, int error) {
///     if (error != 0) fprintf(stderr, "%s: %s\n", client.peer().c_str(), VELK::sys::errorText(error));
/// });
/// loop.run();
/// ```
///
/// The listener is one IPv6 socket that also takes IPv4 (IPv4 alone where
/// the kernel has no IPv6), non-blocking, close-on-exec, with SO_REUSEADDR,
/// so no accept ever waits. Each client is a Connection: its bytes go to
/// onData() as they come, its end of stream to onEnd(), and once it is gone
/// onClose() gets 0 (a clean end) or the errno that ended it (a reset, say).
/// An error on one connection ends that connection, never the loop.
///
/// Back-pressure: send() queues what the kernel does not take at once; while
/// sendLimit bytes or more wait, the connection is not read, so a client
/// that sends without reading costs a bounded amount. send() returns false
/// then, for a server that sends more than it reads.
///
/// Out of descriptors (EMFILE, ENFILE, no memory): accepting pauses, the
/// pending clients wait in the kernel's backlog, onAcceptError() gets the
/// errno, and accepting resumes when a connection closes or resume() is
/// called (from a timer the program has anyway, say). Pausing needs no
/// descriptor of its own.
///
/// Idle clients: setIdleTimeout() (off by default) closes a connection that
/// has neither sent nor taken a byte for that long; onClose() gets
/// ETIMEDOUT. With a timeout set, clients that connect and say nothing
/// cannot keep accepting paused for ever: each one goes after the timeout,
/// and the pending clients behind it are accepted. One timer serves every
/// connection.
///
/// Each Connection has a slot of its own for the program's data (data(), a
/// std::any), dropped with the connection, so a tool needs no map of its own.
///
/// Ownership: owns the listener and the connections (closed by the
/// destructor, without callbacks); not the loop, which must outlive it. A
/// Connection reference is valid until its onClose() returns; keep its id()
/// and use find() to reach it later. The server may be destroyed from any of
/// its callbacks. A callback that throws leaves run() and loses nothing: a
/// connection that was closing is closed all the same (its client sees the
/// end), and the next run() goes on. Errors: the constructor throws
/// Exception ("Failed to bind: REASON (address [::] port P)" and alike);
/// setIdleTimeout() throws "Failed timerfd_create: REASON" when its timer
/// cannot be made. Thread-safety: the loop's thread only.
/// \ingroup sockets
class TcpServer : public CommonObject {
public:
    /// Queued bytes at which a connection stops being read, by default.
    static const size_t DEFAULT_SEND_LIMIT = 256u * 1024u;

    /// One client.
    class Connection : public CommonObject {
    public:
        /// Queues data (what the kernel takes now goes at once). False when
        /// the connection is closing or sendLimit bytes or more now wait.
        bool send(std::string_view data) {
            if (closing || error != 0) {
                return false;
            }
            if (out.size() == sentFrom) {
                data.remove_prefix(server.write(*this, data));
            }
            if (!data.empty()) {
                out.append(data.data(), data.size());
            }
            server.update(*this);
            return waiting() < server.limit;
        }

        /// Ends the connection once what is queued has gone out.
        void close() {
            closing = true;
            server.update(*this);
        }

        /// Bytes queued and not yet taken by the kernel.
        size_t waiting() const { return out.size() - sentFrom; }

        /// True once the client has ended its side (a half-close).
        bool ended() const { return peerEnded; }

        /// The client's address and port, "192.0.2.1 40000" or "2001:db8::1 40000".
        const std::string& peer() const { return peerText; }

        /// A number of this connection's own, never reused by the server.
        uint64_t id() const { return number; }

        /// The socket (for options; the server reads, writes and closes it).
        int descriptor() const { return fd; }

        /// The program's own data for this connection (empty at first).
        std::any& data() { return userData; }

    private:
        friend class TcpServer;
        Connection(TcpServer& owner, int accepted, uint64_t key, std::string peer)
            : server(owner), socket(accepted, AF_INET6, SOCK_STREAM, 0), fd(accepted), number(key),
              peerText(std::move(peer)) {}

        TcpServer& server;
        Socket socket; // before its watch, which goes first
        EventLoop::Registration watch;
        int fd;
        uint64_t number;
        std::string peerText;
        std::string out;
        size_t sentFrom = 0;
        bool peerEnded = false;
        bool closing = false;
        int error = 0;                           // a failed send, settled on the loop
        uint32_t watching = EventLoop::READABLE; // what the loop watches it for now
        std::any userData;
        timespec active{}; // the last byte in or out (with a timeout set)
        // Its neighbours among the least recently active (with a timeout set).
        Connection* idleBefore = nullptr;
        Connection* idleAfter = nullptr;
    };

    /// Gets a client's bytes as they come.
    using DataHandler = std::function<void(Connection& client, std::string_view data)>;
    /// Gets a client that connected or ended its side.
    using ConnectionHandler = std::function<void(Connection& client)>;
    /// Gets a client that is gone and why (0: a clean end, else its errno).
    using CloseHandler = std::function<void(Connection& client, int error)>;
    /// Gets the errno that paused accepting.
    using AcceptErrorHandler = std::function<void(int error)>;

    /// Listens on port (0: one the kernel picks, see port()) on loop.
    TcpServer(EventLoop& eventLoop, unsigned short port, size_t sendLimit = DEFAULT_SEND_LIMIT)
        : loop(eventLoop), limit(sendLimit > 0 ? sendLimit : 1), listener(listen(port)) {
        listenWatch = loop.io(listener.getSocket(), EventLoop::READABLE, [this](uint32_t) { acceptAll(); });
    }

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    /// Closes every connection (no callbacks) and the listener.
    ~TcpServer() override { *alive = false; }

    /// A client connected.
    void onAccept(ConnectionHandler handler) { change().accept = std::move(handler); }
    /// Bytes from a client.
    void onData(DataHandler handler) { change().data = std::move(handler); }
    /// A client ended its side; the connection closes once what is queued has
    /// gone out (send from here to answer last).
    void onEnd(ConnectionHandler handler) { change().end = std::move(handler); }
    /// A connection is gone: error 0 after a clean end, ETIMEDOUT after the
    /// idle timeout, else its errno.
    void onClose(CloseHandler handler) { change().close = std::move(handler); }
    /// Accepting paused for lack of descriptors or memory (the errno).
    void onAcceptError(AcceptErrorHandler handler) { change().acceptError = std::move(handler); }

    /// Closes a connection idle (no byte in or out) for timeout; zero turns
    /// it off (the default). Its one timer is made at the first call, so a
    /// later lack of descriptors cannot stop it; throws when it cannot be made.
    void setIdleTimeout(std::chrono::milliseconds timeout) {
        if (timeout.count() < 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        if (timeout.count() > 0 && !idleTimer) {
            try {
                idleTimer = std::make_unique<TimerDescriptor>(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
            } catch (const Exception& e) {
                sys::fail(e.getErrno(), VELK_HERE, "Failed timerfd_create: ");
            }
            idleWatch = loop.io(idleTimer->getFD(), EventLoop::READABLE, [this](uint32_t) { expire(); });
        }
        bool wasOn = idle.count() > 0;
        idle = timeout;
        if (!wasOn && idle.count() > 0) {
            timespec now = clock();
            for (auto& entry : connections) {
                entry->active = now;
                byActivity.append(*entry);
            }
        } else if (wasOn && idle.count() == 0) {
            byActivity.clear();
        }
        armIdle(true);
    }

    /// The idle timeout, zero when off.
    std::chrono::milliseconds idleTimeout() const { return idle; }

    /// The port listened on.
    unsigned short port() const { return listenPort; }
    /// The connections open now.
    size_t connectionCount() const { return connections.size(); }
    /// False while accepting is paused.
    bool accepting() const { return !paused; }
    /// The connection with this id(), or nullptr once it is gone.
    Connection* find(uint64_t key) {
        auto found = place(key);
        return found == connections.end() ? nullptr : found->get();
    }
    /// Calls visit for every open connection.
    void forEach(const std::function<void(Connection&)>& visit) {
        for (auto& entry : connections) {
            visit(*entry);
        }
    }

    /// Accepts again after a pause.
    void resume() {
        if (paused) {
            paused = false;
            listenWatch.modify(EventLoop::READABLE);
        }
    }

private:
    // The callbacks, replaced as a whole by a setter, so that one that runs
    // keeps its own (a callback may set another, or destroy the server).
    struct Handlers {
        ConnectionHandler accept;
        DataHandler data;
        ConnectionHandler end;
        CloseHandler close;
        AcceptErrorHandler acceptError;
    };

    Handlers& change() {
        handlers = std::make_shared<Handlers>(*handlers);
        return *handlers;
    }

    // The connections by id, which ascend as they are made: found by
    // bisection, without a tree's code in every program that serves.
    using Connections = std::vector<std::unique_ptr<Connection>>;

    Connections::iterator place(uint64_t key) {
        auto found = std::lower_bound(
            connections.begin(), connections.end(), key,
            [](const std::unique_ptr<Connection>& entry, uint64_t wanted) { return entry->number < wanted; });
        return found != connections.end() && (*found)->number == key ? found : connections.end();
    }

    // The connections with a timeout set, least recently active first, linked
    // through themselves.
    struct IdleOrder {
        Connection* first = nullptr;
        Connection* last = nullptr;

        void append(Connection& client) {
            client.idleBefore = last;
            client.idleAfter = nullptr;
            (last != nullptr ? last->idleAfter : first) = &client;
            last = &client;
        }
        void remove(Connection& client) {
            (client.idleBefore != nullptr ? client.idleBefore->idleAfter : first) = client.idleAfter;
            (client.idleAfter != nullptr ? client.idleAfter->idleBefore : last) = client.idleBefore;
            client.idleBefore = client.idleAfter = nullptr;
        }
        void clear() {
            for (Connection* at = first; at != nullptr;) {
                Connection* next = at->idleAfter;
                at->idleBefore = at->idleAfter = nullptr;
                at = next;
            }
            first = last = nullptr;
        }
    };

    // One IPv6 socket that also takes IPv4; IPv4 alone without IPv6.
    Socket listen(unsigned short port) {
        int fd = sys::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        bool six = fd != -1;
        if (!six) {
            if (errno != EAFNOSUPPORT) {
                sys::fail(errno, VELK_HERE, "Failed to create a socket: ");
            }
            fd = sys::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd == -1) {
                sys::fail(errno, VELK_HERE, "Failed to create a socket: ");
            }
        }
        Socket made(fd, six ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage any{};
        socklen_t size;
        if (six) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&any);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
            in6->sin6_port = htons(port);
            size = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&any);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(INADDR_ANY);
            in4->sin_port = htons(port);
            size = sizeof(sockaddr_in);
        }
        const char* where = six ? "[::]" : "0.0.0.0";
        // Socket's own calls, their failures told again with the address.
        try {
            made.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
            if (six) {
                made.setOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);
            }
            made.bind(reinterpret_cast<sockaddr*>(&any), size);
            made.listen(SOMAXCONN);
            listenPort = made.getLocalPort();
        } catch (const Exception& e) {
            sys::reject(e.getErrno(), __FILE__, __LINE__, __func__, "%s (address %s port %u)", e.text(), where, port);
        }
        return made;
    }

    static std::string peerOf(const sockaddr_storage& from) {
        char text[INET6_ADDRSTRLEN] = "?";
        unsigned port = 0;
        if (from.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
            port = ntohs(in6->sin6_port);
            if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
                inet_ntop(AF_INET, in6->sin6_addr.s6_addr + 12, text, sizeof(text));
            } else {
                inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
            }
        } else if (from.ss_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(&from);
            port = ntohs(in4->sin_port);
            inet_ntop(AF_INET, &in4->sin_addr, text, sizeof(text));
        }
        return std::string(text) + " " + std::to_string(port);
    }

    void acceptAll() {
        // A bounded batch, so that a flood of clients does not starve the others.
        for (int batch = 0; batch < 64 && !paused; batch++) {
            sockaddr_storage from{};
            socklen_t size = sizeof(from);
            int fd = sys::accept4(listener.getSocket(), reinterpret_cast<sockaddr*>(&from), &size,
                                  SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd == -1) {
                int reason = errno;
                if (reason == EAGAIN || reason == EWOULDBLOCK) {
                    return;
                }
                if (reason == EMFILE || reason == ENFILE || reason == ENOBUFS || reason == ENOMEM) {
                    pause(reason);
                    return;
                }
                // The client is gone or its network failed (accept(2) passes
                // such errors on): the next one may do.
                continue;
            }
            uint64_t key = nextId++;
            auto made = std::unique_ptr<Connection>(new Connection(*this, fd, key, peerOf(from)));
            Connection& client = *made;
            client.watch = loop.io(fd, EventLoop::READABLE, [this, key](uint32_t events) { serve(key, events); });
            connections.push_back(std::move(made)); // ids ascend: the order holds
            if (idle.count() > 0) {
                client.active = clock();
                byActivity.append(client);
            }
            armIdle();
            std::shared_ptr<Handlers> call = handlers;
            if (call->accept) {
                std::shared_ptr<bool> token = alive;
                call->accept(client);
                if (!*token) {
                    return;
                }
            }
        }
    }

    void pause(int reason) {
        paused = true;
        listenWatch.modify(0);
        // With no connection of ours to close, the program's resume() brings it back.
        std::shared_ptr<Handlers> call = handlers;
        if (call->acceptError) {
            call->acceptError(reason);
        }
    }

    void serve(uint64_t key, uint32_t events) {
        Connection* client = find(key);
        if (client == nullptr) {
            return;
        }
        if (client->error != 0) {
            end(key, client->error);
            return;
        }
        if (events & EventLoop::WRITABLE) {
            if (!flush(*client)) {
                end(key, client->error);
                return;
            }
        }
        if ((events & (EventLoop::READABLE | EventLoop::HANGUP | EventLoop::ERROR_PENDING)) && reading(*client)) {
            char data[65536];
            ssize_t got;
            do {
                got = sys::recv(client->fd, data, sizeof(data), 0);
            } while (got == -1 && errno == EINTR);
            if (got == -1 && errno != EAGAIN && errno != EWOULDBLOCK) {
                end(key, errno);
                return;
            }
            if (got > 0) {
                touch(*client);
            }
            std::shared_ptr<Handlers> call = handlers;
            std::shared_ptr<bool> token = alive;
            if (got > 0 && call->data) {
                call->data(*client, std::string_view(data, static_cast<size_t>(got)));
            } else if (got == 0) {
                client->peerEnded = true;
                if (call->end) {
                    call->end(*client);
                }
            }
            if (!*token) {
                return;
            }
            client = find(key);
            if (client == nullptr) {
                return;
            }
        } else if ((events & EventLoop::ERROR_PENDING) && client->waiting() == 0) {
            int reason = 0;
            socklen_t size = sizeof(reason);
            sys::getsockopt(client->fd, SOL_SOCKET, SO_ERROR, &reason, &size);
            end(key, reason != 0 ? reason : EIO);
            return;
        }
        if (client->error != 0) {
            end(key, client->error);
            return;
        }
        if ((client->peerEnded || client->closing) && client->waiting() == 0) {
            end(key, 0);
            return;
        }
        update(*client);
    }

    bool reading(const Connection& client) const {
        return !client.peerEnded && !client.closing && client.waiting() < limit;
    }

    // What the kernel takes now of data; a failure is kept for the loop.
    size_t write(Connection& client, std::string_view data) {
        int error = 0;
        size_t total = detail::sendNow(client.fd, data, error);
        if (total > 0) {
            touch(client);
        }
        if (error != 0) {
            client.error = error;
        }
        return total;
    }

    // Sends what is queued; false after a failure.
    bool flush(Connection& client) {
        client.sentFrom += write(client, std::string_view(client.out).substr(client.sentFrom));
        if (client.sentFrom == client.out.size()) {
            client.out.clear();
            client.sentFrom = 0;
        } else if (client.sentFrom > limit) {
            client.out.erase(0, client.sentFrom);
            client.sentFrom = 0;
        }
        return client.error == 0;
    }

    // The events a connection waits for now. A connection with something to
    // settle (a failed send, an end with nothing left to send) waits for
    // writable, which comes at once, so it is settled on the loop and never
    // under the caller of send() or close().
    void update(Connection& client) {
        uint32_t wanted = 0;
        bool finished = (client.peerEnded || client.closing) && client.waiting() == 0;
        if (client.error != 0 || finished) {
            wanted = EventLoop::WRITABLE;
        } else {
            if (reading(client)) {
                wanted |= EventLoop::READABLE;
            }
            if (client.waiting() > 0) {
                wanted |= EventLoop::WRITABLE;
            }
        }
        // Most calls change nothing: the loop is not asked then.
        if (wanted != client.watching) {
            client.watch.modify(wanted);
            client.watching = wanted;
        }
    }

    // Closes the connection; its socket closes as the connection goes, also
    // when onClose throws or destroys the server.
    void end(uint64_t key, int reason) {
        auto found = place(key);
        if (found == connections.end()) {
            return;
        }
        std::unique_ptr<Connection> client = std::move(*found);
        connections.erase(found);
        client->watch.reset();
        if (idle.count() > 0) {
            byActivity.remove(*client);
        }
        client->closing = true;
        resume();
        std::shared_ptr<Handlers> call = handlers;
        if (call->close) {
            call->close(*client, reason);
        }
    }

    static timespec clock() {
        timespec now{};
        sys::clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }

    // A byte in or out: the connection goes to the end of the idle order.
    void touch(Connection& client) {
        if (idle.count() > 0) {
            client.active = clock();
            byActivity.remove(client);
            byActivity.append(client);
        }
    }

    static timespec plus(timespec at, std::chrono::milliseconds span) {
        long long ns = static_cast<long long>(at.tv_nsec) + (span.count() % 1000) * 1000000LL;
        at.tv_sec += static_cast<time_t>(span.count() / 1000 + ns / 1000000000LL);
        at.tv_nsec = static_cast<long>(ns % 1000000000LL);
        return at;
    }

    static bool reached(const timespec& deadline, const timespec& now) {
        return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    }

    // The timer set for the least recently active connection's deadline (or
    // off). It may fire early, for a connection active since: expire() sets
    // it again then.
    void armIdle(bool again = false) {
        if (!idleTimer) {
            return;
        }
        bool wanted = idle.count() > 0 && byActivity.first != nullptr;
        if (wanted == idleArmed && !again) {
            return;
        }
        itimerspec value{};
        if (wanted) {
            value.it_value = plus(byActivity.first->active, idle);
        }
        if (idleTimer->setTime(TFD_TIMER_ABSTIME, value) == -1) {
            sys::fail(errno, VELK_HERE, "Failed timerfd_settime: ");
        }
        idleArmed = wanted;
    }

    // Closes the connections idle for the timeout, oldest first.
    void expire() {
        idleTimer->readExpirations(nullptr);
        idleArmed = false;
        std::shared_ptr<bool> token = alive;
        struct Rearm {
            TcpServer* server;
            std::shared_ptr<bool>& token;
            ~Rearm() {
                if (*token) {
                    server->armIdle(); // also when onClose throws
                }
            }
        } rearm{this, token};
        timespec now = clock();
        while (idle.count() > 0 && byActivity.first != nullptr && reached(plus(byActivity.first->active, idle), now)) {
            end(byActivity.first->number, ETIMEDOUT);
            if (!*token) {
                return;
            }
        }
    }

    EventLoop& loop;
    size_t limit;
    unsigned short listenPort = 0;
    Socket listener; // before its watch, which goes first
    EventLoop::Registration listenWatch;
    bool paused = false;
    uint64_t nextId = 1;
    Connections connections;
    std::shared_ptr<Handlers> handlers = std::make_shared<Handlers>();
    std::chrono::milliseconds idle{0};
    IdleOrder byActivity;
    std::unique_ptr<TimerDescriptor> idleTimer;
    EventLoop::Registration idleWatch;
    bool idleArmed = false;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace VELK
