// SPDX-License-Identifier: MIT
// Load for a TCP line counter: CLIENTS connections, each sending LINES lines
// of 48 bytes, eight lines a write, the clients in turn; then each ends its
// side and waits until the server closes, so that when this returns every
// line has been read. Prints the seconds it took and the lines sent; exits
// 1 if a connection fails or the server does not close within 30 s.
//
//   velk-bench-tcp-line-sender HOST PORT CLIENTS LINES
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>
#include <velk++/tool/ParseNumber.h>

#include "tcp-clients.h"

namespace {

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    uint16_t port = 0;
    int clients = 0;
    int lines = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (argc != 5 || !VELK::tool::parseNumber(argv[2], port, uint16_t{1}) ||
        !VELK::tool::parseNumber(argv[3], clients, 1, 1000) || !VELK::tool::parseNumber(argv[4], lines, 1) ||
        inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
        fprintf(stderr, "Usage: %s HOST PORT CLIENTS LINES (an IPv4 address, numbers from 1, clients to 1000)\n",
                argv[0]);
        return 2;
    }
    to.sin_port = htons(port);
    const int PER_WRITE = 8;
    std::string batch;
    for (int i = 0; i < PER_WRITE; i++) {
        char line[64];
        snprintf(line, sizeof(line), "%-47s\n", ("line " + std::to_string(i) + " of a batch of load").c_str());
        batch += line;
    }
    std::vector<pollfd> fds(static_cast<size_t>(clients));
    if (!tcpload::connectClients(to, fds)) {
        return 1;
    }
    auto start = std::chrono::steady_clock::now();
    for (int sent = 0; sent < lines; sent += PER_WRITE) {
        size_t count = static_cast<size_t>(std::min(PER_WRITE, lines - sent));
        for (auto& p : fds) {
            if (!writeAll(p.fd, batch.data(), count * 48)) {
                perror("write");
                return 1;
            }
        }
    }
    for (auto& p : fds) {
        shutdown(p.fd, SHUT_WR);
    }
    size_t open = fds.size();
    char buffer[256];
    while (open > 0) {
        if (poll(fds.data(), fds.size(), 30000) <= 0) {
            fprintf(stderr, "the server did not close within 30 s\n");
            return 1;
        }
        for (auto& p : fds) {
            if (p.fd >= 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
                if (read(p.fd, buffer, sizeof(buffer)) <= 0) {
                    close(p.fd);
                    p.fd = -1; // poll skips it from now on
                    open--;
                }
            }
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    printf("%.6f %ld\n", took.count(), static_cast<long>(clients) * lines);
    return 0;
}
