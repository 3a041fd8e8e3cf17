// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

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
/// Ownership: owns the listener and the connections (closed by the
/// destructor, without callbacks); not the loop, which must outlive it. A
/// Connection reference is valid until its onClose() returns; keep its id()
/// and use find() to reach it later. Errors: the constructor throws
/// Exception ("Failed to bind: REASON (address [::] port P)" and alike).
/// Thread-safety: the loop's thread only.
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

    private:
        friend class TcpServer;
        Connection(TcpServer& owner, int socket, uint64_t key, std::string peer)
            : server(owner), fd(socket), number(key), peerText(std::move(peer)) {}

        TcpServer& server;
        int fd;
        uint64_t number;
        std::string peerText;
        std::string out;
        size_t sentFrom = 0;
        bool peerEnded = false;
        bool closing = false;
        int error = 0;                           // a failed send, settled on the loop
        uint32_t watching = EventLoop::READABLE; // what the loop watches it for now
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
        loop.watch(listener, EventLoop::READABLE, [this](uint32_t) { acceptAll(); });
    }

    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    /// Closes every connection (no callbacks) and the listener.
    ~TcpServer() override {
        for (auto& entry : connections) {
            loop.unwatch(entry.second->fd);
            sys::close(entry.second->fd);
        }
        loop.unwatch(listener);
        sys::close(listener);
    }

    /// A client connected.
    void onAccept(ConnectionHandler handler) { acceptHandler = std::move(handler); }
    /// Bytes from a client.
    void onData(DataHandler handler) { dataHandler = std::move(handler); }
    /// A client ended its side; the connection closes once what is queued has
    /// gone out (send from here to answer last).
    void onEnd(ConnectionHandler handler) { endHandler = std::move(handler); }
    /// A connection is gone: error 0 after a clean end, else its errno.
    void onClose(CloseHandler handler) { closeHandler = std::move(handler); }
    /// Accepting paused for lack of descriptors or memory (the errno).
    void onAcceptError(AcceptErrorHandler handler) { acceptErrorHandler = std::move(handler); }

    /// The port listened on.
    unsigned short port() const { return listenPort; }
    /// The connections open now.
    size_t connectionCount() const { return connections.size(); }
    /// False while accepting is paused.
    bool accepting() const { return !paused; }
    /// The connection with this id(), or nullptr once it is gone.
    Connection* find(uint64_t key) {
        auto found = connections.find(key);
        return found == connections.end() ? nullptr : found->second.get();
    }
    /// Calls visit for every open connection.
    void forEach(const std::function<void(Connection&)>& visit) {
        for (auto& entry : connections) {
            visit(*entry.second);
        }
    }

    /// Accepts again after a pause.
    void resume() {
        if (paused) {
            paused = false;
            loop.modify(listener, EventLoop::READABLE);
        }
    }

private:
    // One IPv6 socket that also takes IPv4; IPv4 alone without IPv6.
    int listen(unsigned short port) {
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
        int on = 1;
        int off = 0;
        if (sys::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1 ||
            (six && sys::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) == -1)) {
            int saved = errno;
            sys::close(fd);
            sys::reject(saved, VELK_HERE, "Failed to setsockopt: %s (address %s port %u)", sys::errorText(saved), where,
                        port);
        }
        if (sys::bind(fd, reinterpret_cast<sockaddr*>(&any), size) == -1) {
            int saved = errno;
            sys::close(fd);
            sys::reject(saved, VELK_HERE, "Failed to bind: %s (address %s port %u)", sys::errorText(saved), where,
                        port);
        }
        if (sys::listen(fd, SOMAXCONN) == -1) {
            int saved = errno;
            sys::close(fd);
            sys::reject(saved, VELK_HERE, "Failed to listen: %s (address %s port %u)", sys::errorText(saved), where,
                        port);
        }
        size = sizeof(any);
        if (sys::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size) == 0) {
            listenPort = ntohs(six ? reinterpret_cast<sockaddr_in6*>(&any)->sin6_port
                                   : reinterpret_cast<sockaddr_in*>(&any)->sin_port);
        }
        return fd;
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
            int fd = sys::accept4(listener, reinterpret_cast<sockaddr*>(&from), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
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
            connections.emplace(key, std::move(made));
            loop.watch(fd, EventLoop::READABLE, [this, key](uint32_t events) { serve(key, events); });
            if (acceptHandler) {
                acceptHandler(client);
            }
        }
    }

    void pause(int reason) {
        paused = true;
        loop.modify(listener, 0);
        // With no connection of ours to close, the program's resume() brings it back.
        if (acceptErrorHandler) {
            acceptErrorHandler(reason);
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
            if (got > 0 && dataHandler) {
                dataHandler(*client, std::string_view(data, static_cast<size_t>(got)));
            } else if (got == 0) {
                client->peerEnded = true;
                if (endHandler) {
                    endHandler(*client);
                }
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
        size_t total = 0;
        while (total < data.size()) {
            ssize_t sent = sys::send(client.fd, data.data() + total, data.size() - total, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                total += static_cast<size_t>(sent);
                continue;
            }
            if (sent == -1 && errno == EINTR) {
                continue;
            }
            if (sent == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            client.error = sent == -1 ? errno : EIO;
            break;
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
            loop.modify(client.fd, wanted);
            client.watching = wanted;
        }
    }

    void end(uint64_t key, int reason) {
        auto found = connections.find(key);
        if (found == connections.end()) {
            return;
        }
        std::unique_ptr<Connection> client = std::move(found->second);
        connections.erase(found);
        loop.unwatch(client->fd);
        client->closing = true;
        if (closeHandler) {
            closeHandler(*client, reason);
        }
        sys::close(client->fd);
        resume();
    }

    EventLoop& loop;
    size_t limit;
    unsigned short listenPort = 0;
    int listener;
    bool paused = false;
    uint64_t nextId = 1;
    std::map<uint64_t, std::unique_ptr<Connection>> connections;
    ConnectionHandler acceptHandler;
    DataHandler dataHandler;
    ConnectionHandler endHandler;
    CloseHandler closeHandler;
    AcceptErrorHandler acceptErrorHandler;
};

} // namespace VELK
