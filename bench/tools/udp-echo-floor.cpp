// SPDX-License-Identifier: MIT
// The floor of a datagram echo service: recvfrom, sendto, nothing else.
//
//   velk-bench-udp-echo-floor PORT
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <velk++/tool/ParseNumber.h>

// Answers datagrams one at a time on a blocking socket bound to every local IPv4 address, sending
// each back to its sender; it keeps no state between them and has no way out of the loop.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s PORT\n", argv[0]);
        return 2;
    }
    uint16_t port = 0;
    if (!VELK::tool::parseNumber(argv[1], port, uint16_t{1})) {
        fprintf(stderr, "PORT must be a number from 1 to 65535\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        perror("bind");
        return 1;
    }
    char buffer[500];
    for (;;) {
        sockaddr_in from{};
        // Reset each round, because recvfrom overwrites it with the sender's address length.
        socklen_t len = sizeof(from);
        // A datagram over 500 bytes is cut to its first 500.
        ssize_t n = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
        // Skips errors and empty datagrams alike.
        if (n > 0) {
            sendto(fd, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
}
