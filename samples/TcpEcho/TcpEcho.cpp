// SPDX-License-Identifier: MIT
// A single-threaded TCP echo server on the event loop: every local address
// (IPv6 and IPv4) on one port, many clients at once, a bounded output buffer
// per client, a status line every ten seconds, a clean end on SIGTERM/SIGINT.
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/SocketStream.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/tool/Usage.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>

using namespace VELK;

namespace {

const char* const USAGE = "Usage: %s PORT\n"
                          "Echoes every byte each TCP client sends, on every local address (IPv6 and IPv4) for\n"
                          "PORT (1..65535). Prints JSON lines: one when listening, a status line every 10 s.\n"
                          "SIGTERM or SIGINT ends it with status 0.\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

// Past this much unsent echo, a client is not read until it drains, so a
// client that sends but never reads costs a bounded amount and no one else waits.
const size_t MAX_PENDING = 256 * 1024;

struct Client {
    explicit Client(SocketStream&& taken) : socket(std::move(taken)) {}
    SocketStream socket;
    std::string pending; // echo not yet taken by the kernel
    size_t sentFrom = 0; // of pending, already sent
    bool ended = false;  // the client has sent its end of stream
};

class EchoServer {
public:
    explicit EchoServer(unsigned short port) : listener(open(port)) {}

    int run() {
        listener.setNonBlocking();
        loop.watch(listener.getSocket(), EventLoop::READABLE, [this](uint32_t) { acceptAll(); });
        loop.every(std::chrono::seconds(10), [this](uint64_t) { status(); });
        auto stop = [this](const signalfd_siginfo&) { loop.stop(); };
        loop.addSignal(SIGTERM, stop);
        loop.addSignal(SIGINT, stop);
        // Status lines wait for a reader that does not read; the clients never do.
        output.setDroppedLine([](uint64_t count) {
            std::string line;
            tool::JsonWriter json(line);
            return json.beginObject().time().text("event", "dropped").number("lines", count).done();
        });
        output.onFailure([this](int) { loop.stop(); });
        std::string line;
        tool::JsonWriter json(line);
        output.write(
            json.beginObject().time().text("event", "listening").number("port", listener.getLocalPort()).done());
        output.flush();
        loop.run();
        for (auto& entry : clients) {
            loop.unwatch(entry.first);
        }
        clients.clear();
        return output.finish(FINISH_MS) ? 0 : 1;
    }

private:
    static SocketStream open(unsigned short port) {
        // One IPv6 socket that also takes IPv4 (mapped addresses); IPv4 alone
        // where the kernel has no IPv6.
        try {
            SocketStream six(INET6);
            six.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
            six.setOption(IPPROTO_IPV6, IPV6_V6ONLY, 0);
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_any;
            any.sin6_port = htons(port);
            six.bind(reinterpret_cast<sockaddr*>(&any), sizeof(any));
            six.listen();
            return six;
        } catch (const Exception& e) {
            if (e.getErrno() != EAFNOSUPPORT) {
                throw;
            }
        }
        SocketStream four(INET);
        four.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(port);
        four.bind(reinterpret_cast<sockaddr*>(&any), sizeof(any));
        four.listen();
        return four;
    }

    void acceptAll() {
        for (;;) {
            std::optional<SocketStream> taken;
            try {
                taken = listener.acceptReady();
            } catch (const Exception& e) {
                // Out of descriptors: the pending connection stays queued, so
                // stop listening a moment instead of spinning on it.
                fprintf(stderr, "demo-tcp-echo: %s; accepting again in 100 ms\n", e.what());
                loop.unwatch(listener.getSocket());
                loop.after(std::chrono::milliseconds(100), [this](uint64_t) {
                    loop.watch(listener.getSocket(), EventLoop::READABLE, [this](uint32_t) { acceptAll(); });
                });
                return;
            }
            if (!taken) {
                return;
            }
            int fd = taken->getSocket();
            clients.emplace(fd, std::make_unique<Client>(std::move(*taken)));
            loop.watch(fd, EventLoop::READABLE, [this, fd](uint32_t events) { serve(fd, events); });
        }
    }

    void serve(int fd, uint32_t events) {
        auto found = clients.find(fd);
        if (found == clients.end()) {
            return;
        }
        Client& client = *found->second;
        try {
            if (events & EventLoop::WRITABLE) {
                flush(client);
            }
            if ((events & (EventLoop::READABLE | EventLoop::HANGUP | EventLoop::ERROR_PENDING)) && !client.ended &&
                client.pending.size() - client.sentFrom < MAX_PENDING) {
                long got = client.socket.receiveReady([&](std::string_view data) {
                    bytesIn += data.size();
                    client.pending.append(data.data(), data.size());
                });
                if (got == 0) {
                    client.ended = true;
                }
                flush(client);
            }
        } catch (const Exception& e) {
            drop(fd); // reset by the peer, say: this client only
            return;
        }
        if (client.ended && client.sentFrom == client.pending.size()) {
            drop(fd);
            return;
        }
        uint32_t wanted = 0;
        if (!client.ended && client.pending.size() - client.sentFrom < MAX_PENDING) {
            wanted |= EventLoop::READABLE;
        }
        if (client.sentFrom < client.pending.size()) {
            wanted |= EventLoop::WRITABLE;
        }
        loop.modify(fd, wanted);
    }

    void flush(Client& client) {
        while (client.sentFrom < client.pending.size()) {
            size_t sent = client.socket.sendSome(std::string_view(client.pending).substr(client.sentFrom));
            if (sent == 0) {
                break;
            }
            client.sentFrom += sent;
            bytesOut += sent;
        }
        if (client.sentFrom == client.pending.size()) {
            client.pending.clear();
            client.sentFrom = 0;
        } else if (client.sentFrom > MAX_PENDING) {
            client.pending.erase(0, client.sentFrom);
            client.sentFrom = 0;
        }
    }

    void drop(int fd) {
        loop.unwatch(fd);
        clients.erase(fd);
    }

    void status() {
        std::string line;
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", "status").number("clients", clients.size());
        output.write(json.number("bytes_in", bytesIn).number("bytes_out", bytesOut).done());
        output.flush();
    }

    EventLoop loop;
    LineOutput output{loop};
    SocketStream listener;
    std::map<int, std::unique_ptr<Client>> clients;
    unsigned long long bytesIn = 0;
    unsigned long long bytesOut = 0;
};

} // namespace

int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    unsigned short port = 0;
    if (argc != 2 || !tool::parseNumber<unsigned short>(argv[1], port, 1, 65535)) {
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    try {
        EchoServer server(port);
        return server.run();
    } catch (const Exception& e) {
        fprintf(stderr, "demo-tcp-echo: %s\n", e.what());
        return 1;
    }
}
