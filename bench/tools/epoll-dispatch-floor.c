/* The floor of event dispatch: one epoll set over a ring of pipes, level
 * triggered; each event takes a byte from its pipe and passes it to the
 * next. Prints the seconds EVENTS events took.
 *
 *   velk-bench-epoll-dispatch-floor EVENTS
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

enum { RING = 8 };

int main(int argc, char** argv) {
    char* end = NULL;
    errno = 0;
    long events = argc == 2 ? strtol(argv[1], &end, 10) : -1;
    if (argc != 2 || argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 || events < 1) {
        fprintf(stderr, "Usage: %s EVENTS (a number of at least 1)\n", argv[0]);
        return 2;
    }
    int ring[RING][2];
    int epoll = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < RING; i++) {
        if (pipe2(ring[i], O_NONBLOCK | O_CLOEXEC) != 0) {
            perror("pipe2");
            return 1;
        }
        struct epoll_event event = {.events = EPOLLIN, .data.u32 = (unsigned)i};
        epoll_ctl(epoll, EPOLL_CTL_ADD, ring[i][0], &event);
    }
    for (int i = 0; i < RING; i += 2) {
        if (write(ring[i][1], "t", 1) != 1) {
            perror("write");
            return 1;
        }
    }
    struct timespec start, stop;
    clock_gettime(CLOCK_MONOTONIC, &start);
    long passed = 0;
    struct epoll_event ready[64];
    while (passed < events) {
        int n = epoll_wait(epoll, ready, 64, -1);
        for (int k = 0; k < n && passed < events; k++) {
            int i = (int)ready[k].data.u32;
            char token;
            if (read(ring[i][0], &token, 1) == 1 && write(ring[(i + 1) % RING][1], &token, 1) == 1) {
                passed++;
            }
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &stop);
    printf("%.6f\n", (double)(stop.tv_sec - start.tv_sec) + (double)(stop.tv_nsec - start.tv_nsec) / 1e9);
    return 0;
}
