// SPDX-License-Identifier: MIT
// Event dispatch through EventLoop: a ring of pipes, each callback takes a
// byte from its pipe and passes it to the next (the work of
// epoll-dispatch-floor.c). Prints the seconds EVENTS events took.
//
//   velk-bench-loop-dispatch EVENTS
#include <velk++/EventLoop.h>
#include <velk++/tool/ParseNumber.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    long events = 0;
    if (argc != 2 || !VELK::tool::parseNumber(argv[1], events, 1L)) {
        fprintf(stderr, "Usage: %s EVENTS (a number of at least 1)\n", argv[0]);
        return 2;
    }
    constexpr int RING = 8;
    int ring[RING][2];
    VELK::EventLoop loop;
    VELK::EventLoop::Registration handles[RING];
    long passed = 0;
    for (int i = 0; i < RING; i++) {
        if (pipe2(ring[i], O_NONBLOCK | O_CLOEXEC) != 0) {
            perror("pipe2");
            return 1;
        }
    }
    for (int i = 0; i < RING; i++) {
        handles[i] = loop.io(ring[i][0], VELK::EventLoop::READABLE, [&, i](uint32_t) {
            char token;
            if (read(ring[i][0], &token, 1) == 1 && write(ring[(i + 1) % RING][1], &token, 1) == 1 &&
                ++passed == events) {
                loop.stop();
            }
        });
    }
    for (int i = 0; i < RING; i += 2) {
        if (write(ring[i][1], "t", 1) != 1) {
            perror("write");
            return 1;
        }
    }
    auto start = std::chrono::steady_clock::now();
    loop.run();
    printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
