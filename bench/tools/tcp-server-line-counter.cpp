// SPDX-License-Identifier: MIT
// A TCP line counter on TcpServer: counts the lines every client sends on
// PORT (the server closes a connection once its client has ended), and
// prints the total ("N lines") when SIGTERM or SIGINT ends it.
//
//   velk-bench-tcp-server-line-counter PORT
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/TcpServer.h>
#include <velk++/tool/ParseNumber.h>

#include <csignal>
#include <cstdio>
#include <cstring>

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
        TcpServer server(loop, port);
        server.onData([&lines](TcpServer::Connection&, std::string_view data) {
            for (const char *at = data.data(), *end = at + data.size();
                 (at = static_cast<const char*>(memchr(at, '\n', static_cast<size_t>(end - at)))) != nullptr; at++) {
                lines++;
            }
        });
        auto stop = [&loop](const signalfd_siginfo&) { loop.stop(); };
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
