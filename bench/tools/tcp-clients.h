// SPDX-License-Identifier: MIT
// What the two TCP load generators share: their clients' connections.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdio>
#include <vector>

namespace tcpload {

// One connection to `to` per entry of fds, without Nagle's delay, each
// polled for input; false (after perror) when one fails.
inline bool connectClients(const sockaddr_in& to, std::vector<pollfd>& fds) {
    for (auto& p : fds) {
        p.fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(p.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (p.fd < 0 || connect(p.fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
            perror("connect");
            return false;
        }
        p.events = POLLIN;
    }
    return true;
}

} // namespace tcpload
