// SPDX-License-Identifier: MIT
// Load for a TCP echo service: CLIENTS connections at once, each sending
// 64 bytes and waiting for all of them back, ROUNDS times. Prints the
// seconds the whole run took; exits 1 if an echo differs or a connection
// fails.
//
//   velk-bench-tcp-pinger HOST PORT CLIENTS ROUNDS
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <velk++/tool/ParseNumber.h>

#include "tcp-clients.h"

// Measures echo round trips over many connections from one thread. Each client has the same index
// in three vectors: its poll entry, the bytes of the current echo received so far, and the rounds
// left. One message per client starts the run; after that a client's complete echo triggers its
// next write, so each has at most one message under way. The loop ends when no client has rounds
// left.
int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "Usage: %s HOST PORT CLIENTS ROUNDS\n", argv[0]);
        return 2;
    }
    uint16_t port = 0;
    int clients = 0;
    int rounds = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (!VELK::tool::parseNumber(argv[2], port, uint16_t{1}) || !VELK::tool::parseNumber(argv[3], clients, 1) ||
        !VELK::tool::parseNumber(argv[4], rounds, 1) || inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        fprintf(stderr, "Usage: %s HOST PORT CLIENTS ROUNDS (an IPv4 address, numbers from 1)\n", argv[0]);
        return 2;
    }
    to.sin_port = htons(port);
    const size_t SIZE = 64;
    char message[SIZE];
    memset(message, 'p', SIZE);
    std::vector<pollfd> fds(static_cast<size_t>(clients));
    std::vector<size_t> got(fds.size(), 0);
    std::vector<int> left(fds.size(), rounds);
    if (!tcpload::connectClients(to, fds)) {
        return 1;
    }
    // Started after connectClients, so setting up the connections is not in the printed time.
    auto start = std::chrono::steady_clock::now();
    for (auto& p : fds) {
        if (write(p.fd, message, SIZE) != static_cast<ssize_t>(SIZE)) {
            return 1;
        }
    }
    int active = clients;
    char buffer[SIZE];
    while (active > 0) {
        // The 10 s limit one wait for any client, not the whole run.
        if (poll(fds.data(), fds.size(), 10000) <= 0) {
            fprintf(stderr, "no answer within 10 s\n");
            return 1;
        }
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            // Asks only for the rest of this echo: after 40 bytes at most 24 more, so got never
            // passes 64.
            ssize_t n = read(fds[i].fd, buffer, SIZE - got[i]);
            // The message is one repeated byte, so a piece from the middle of an echo can be
            // compared with its start.
            if (n <= 0 || memcmp(buffer, message, static_cast<size_t>(n)) != 0) {
                fprintf(stderr, "echo lost or changed\n");
                return 1;
            }
            got[i] += static_cast<size_t>(n);
            if (got[i] < SIZE) {
                continue;
            }
            got[i] = 0;
            // The first write counts as a round: with ROUNDS 1, the first full echo finishes the
            // client without another write.
            if (--left[i] == 0) {
                fds[i].events = 0;
                active--;
            } else if (write(fds[i].fd, message, SIZE) != static_cast<ssize_t>(SIZE)) {
                return 1;
            }
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("%.6f\n", took.count());
    return 0;
}
