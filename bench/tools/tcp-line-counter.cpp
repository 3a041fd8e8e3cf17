// SPDX-License-Identifier: MIT
// A TCP line counter on the event loop: counts the lines every client sends
// on PORT, closes a connection when its client has sent all, and prints the
// total ("N lines") when SIGTERM or SIGINT ends it.
//
//   velk-bench-tcp-line-counter PORT
#include "tcp-line-count.h"
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/SocketStream.h>

#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>

using namespace VELK;

int main(int argc, char** argv) {
    return linecount::main(argc, argv, [](EventLoop& loop, unsigned short port, unsigned long& lines) {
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
                got = client.receiveReady([&](std::string_view data) { lines += linecount::lines(data); });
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
        linecount::untilStopped(loop);
    });
}
