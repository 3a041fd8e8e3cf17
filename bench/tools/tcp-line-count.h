// SPDX-License-Identifier: MIT
// What the two line counters on the library share: the port argument, the
// counting, the end on SIGTERM or SIGINT and the total.
#pragma once

#include <velk++/EventLoop.h>
#include <velk++/tool/ParseNumber.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string_view>

namespace linecount {

// The one argument, PORT; false (after the usage line) when it is not one.
inline bool port(int argc, char** argv, unsigned short& port) {
    if (argc != 2 || !VELK::tool::parseNumber<unsigned short>(argv[1], port, 1, 65535)) {
        fprintf(stderr, "Usage: %s PORT (1..65535)\n", argv[0]);
        return false;
    }
    return true;
}

// The line feeds in data, counted as the README's line counter does.
inline unsigned long lines(std::string_view data) {
    return static_cast<unsigned long>(std::count(data.begin(), data.end(), '\n'));
}

// Runs loop until SIGTERM or SIGINT.
inline void untilStopped(VELK::EventLoop& loop) {
    auto stop = [&loop](const signalfd_siginfo&) { loop.stop(); };
    loop.addSignal(SIGTERM, stop);
    loop.addSignal(SIGINT, stop);
    loop.run();
}

// The whole program: serve(loop, port, lines) sets up the counting on the
// loop and calls untilStopped(); then the total is printed.
template <typename Serve> int main(int argc, char** argv, Serve serve) {
    unsigned short number = 0;
    if (!port(argc, argv, number)) {
        return 2;
    }
    unsigned long total = 0;
    try {
        VELK::EventLoop loop;
        serve(loop, number, total);
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    printf("%lu lines\n", total);
    return fflush(stdout) == 0 ? 0 : 1;
}

} // namespace linecount
