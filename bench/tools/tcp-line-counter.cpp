// SPDX-License-Identifier: MIT
// A TCP line counter on the event loop: counts the lines every client sends
// on PORT, closes a connection when its client has sent all, and prints the
// total ("N lines") when SIGTERM or SIGINT ends it.
//
//   velk-bench-tcp-line-counter PORT
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/SocketStream.h>
#include <velk++/tool/ParseNumber.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>

using namespace VELK;

int main(int argc, char** argv) {
    unsigned short port = 0;
    if (argc != 2 || !tool::parseNumber<unsigned short>(argv[1], port, 1, 65535)) {
        fprintf(stderr, "Usage: %s PORT (1..65535)\n", argv[0]);
        return 2;
    }
    unsigned long lines = 0;
    try {
        EventLoop loop;
        SocketStream listener(INET);
        listener.setOption(SOL_SOCKET, SO_REUSEADDR, 1);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        any.sin_port = htons(port);
        listener.bind(reinterpret_cast<sockaddr*>(&any), sizeof(any));
        listener.listen();
        listener.setNonBlocking();
        std::map<int, std::unique_ptr<SocketStream>> clients;
        auto serve = [&](int fd) {
            SocketStream& client = *clients.at(fd);
            long got;
            try {
                got = client.receiveReady([&](std::string_view data) {
                    for (const char *at = data.data(), *end = at + data.size();
                         (at = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr;
                         at++) {
                        lines++;
                    }
                });
            } catch (const Exception&) {
                got = 0; // reset by the peer: this client only
            }
            if (got == 0) {
                loop.unwatch(fd);
                clients.erase(fd);
            }
        };
        loop.watch(listener.getSocket(), EventLoop::READABLE, [&](uint32_t) {
            while (std::optional<SocketStream> taken = listener.acceptReady()) {
                int fd = taken->getSocket();
                clients.emplace(fd, std::make_unique<SocketStream>(std::move(*taken)));
                loop.watch(fd, EventLoop::READABLE, [&serve, fd](uint32_t) { serve(fd); });
            }
        });
        auto stop = [&](const signalfd_siginfo&) { loop.stop(); };
        loop.addSignal(SIGTERM, stop);
        loop.addSignal(SIGINT, stop);
        loop.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    printf("%lu lines\n", lines);
    return fflush(stdout) == 0 ? 0 : 1;
}
