/* The floor of a TCP line counter: one thread, one epoll set, level
 * triggered, read and count line feeds, close at a client's end; SIGTERM
 * or SIGINT prints the total ("N lines").
 *
 *   velk-bench-tcp-line-counter-floor PORT
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "floor-listen.h"

/* Counts line feeds from all clients in one thread. A single epoll set holds the listener, a
   signalfd and the accepted connections, and the descriptor stored in each event tells which kind
   is ready. Accepted clients join the set, their bytes pass through one shared buffer into one
   running count, and a stop signal prints that count and ends the process. */
int main(int argc, char** argv) {
    long port = floor_port(argc, argv);
    if (port < 0) {
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    /* Blocked before signalfd is made: otherwise the default action of these signals would end the
       process without a total. */
    sigprocmask(SIG_BLOCK, &stops, NULL);
    int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    int listener = floor_listener(port);
    if (signals < 0 || listener < 0) {
        perror("listen");
        return 1;
    }
    int epoll = epoll_create1(0);
    struct epoll_event event = {.events = EPOLLIN, .data.fd = listener};
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    struct epoll_event stop = {.events = EPOLLIN, .data.fd = signals};
    epoll_ctl(epoll, EPOLL_CTL_ADD, signals, &stop);
    struct epoll_event ready[64];
    char buffer[8192];
    unsigned long lines = 0;
    for (;;) {
        int n = epoll_wait(epoll, ready, 64, -1);
        for (int i = 0; i < n; i++) {
            int fd = ready[i].data.fd;
            if (fd == signals) {
                printf("%lu lines\n", lines);
                return fflush(stdout) == 0 ? 0 : 1;
            }
            if (fd == listener) {
                int client;
                while ((client = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    struct epoll_event add = {.events = EPOLLIN, .data.fd = client};
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &add);
                }
                continue;
            }
            /* One read per event is enough, since level triggering reports the descriptor again
               while bytes remain. */
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                /* EAGAIN only means nothing to read yet, so the client stays. */
                if (got == 0 || errno != EAGAIN) {
                    close(fd);
                }
                continue;
            }
            /* With got 4 and feeds at offsets 1 and 3, the second at++ reaches the end, the length
               is 0 and memchr returns NULL. */
            for (const char* at = buffer; (at = memchr(at, '\n', (size_t)(buffer + got - at))) != NULL; at++) {
                lines++;
            }
        }
    }
}
