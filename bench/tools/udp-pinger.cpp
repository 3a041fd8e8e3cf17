// SPDX-License-Identifier: MIT
// Sends COUNT datagrams one after the other to HOST:PORT, each after the
// answer to the one before, and prints the seconds the round trips took.
// A missing answer (1 s) is a failure, so the caller never waits for ever.
//
//   velk-bench-udp-pinger HOST PORT COUNT
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <velk++/tool/ParseNumber.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "Usage: %s HOST PORT COUNT\n", argv[0]);
        return 2;
    }
    uint16_t port = 0;
    long count = 0;
    if (!VELK::tool::parseNumber(argv[2], port, uint16_t{1}) || !VELK::tool::parseNumber(argv[3], count, 0L)) {
        fprintf(stderr, "PORT must be a number from 1 to 65535, COUNT one of at least 0\n");
        return 2;
    }
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1) {
        fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    timeval wait{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
        perror("connect");
        return 1;
    }
    char out[64];
    char in[512];
    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; i++) {
        int len = snprintf(out, sizeof(out), "ping %08ld", i);
        if (send(fd, out, static_cast<size_t>(len), 0) != len) {
            perror("send");
            return 1;
        }
        ssize_t n = recv(fd, in, sizeof(in), 0);
        if (n != len || memcmp(in, out, static_cast<size_t>(len)) != 0) {
            fprintf(stderr, "round trip %ld: no matching answer\n", i);
            return 1;
        }
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.6f\n", took);
    return 0;
}
