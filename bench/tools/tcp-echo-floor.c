/* The floor of a TCP echo service: one thread, one epoll set, level
 * triggered, read and write back, nothing else (no output buffer: a
 * client that does not read simply stalls its own echo).
 *
 *   velk-bench-tcp-echo-floor PORT
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor-listen.h"

int main(int argc, char** argv) {
    long port = floor_port(argc, argv);
    if (port < 0) {
        return 2;
    }
    int listener = floor_listener(port);
    if (listener < 0) {
        perror("listen");
        return 1;
    }
    int epoll = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    struct epoll_event ready[64];
    char buffer[8192];
    for (;;) {
        int n = epoll_wait(epoll, ready, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    struct epoll_event add = {.events = EPOLLIN, .data.fd = client};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
                }
                continue;
            }
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                close(fd);
                continue;
            }
            if (write(fd, buffer, (size_t)got) < 0) {
                close(fd);
            }
        }
    }
}
