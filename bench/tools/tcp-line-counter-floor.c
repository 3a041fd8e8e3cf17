/* The floor of a TCP line counter: one thread, one epoll set, level
 * triggered, read and count line feeds, close at a client's end; SIGTERM
 * or SIGINT prints the total ("N lines").
 *
 *   velk-bench-tcp-line-counter-floor PORT
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s PORT\n", argv[0]);
        return 2;
    }
    char* end = NULL;
    errno = 0;
    long port = strtol(argv[1], &end, 10);
    if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "PORT must be a number from 1 to 65535\n");
        return 2;
    }
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, NULL);
    int signals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (signals < 0 || listener < 0 || bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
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
            ssize_t got = read(fd, buffer, sizeof(buffer));
            if (got <= 0) {
                if (got == 0 || errno != EAGAIN) {
                    close(fd);
                }
                continue;
            }
            for (const char* at = buffer; (at = memchr(at, '\n', (size_t)(buffer + got - at))) != NULL; at++) {
                lines++;
            }
        }
    }
}
