// SPDX-License-Identifier: MIT
// The floor of a permission responder on a mount: poll, read, answer every
// permission event with allow, close the event's descriptor. Runs until
// SIGTERM or SIGINT.
//
//   velk-bench-fanotify-floor MOUNT-POINT
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s MOUNT-POINT\n", argv[0]);
        return 2;
    }
    // The same flags and mark as the file access watcher.
    int fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE);
    if (fd < 0 ||
        fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD, argv[1]) != 0) {
        perror("fanotify");
        return 1;
    }
    alignas(fanotify_event_metadata) char buffer[3072];
    pollfd set{fd, POLLIN, 0};
    for (;;) {
        if (poll(&set, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            perror("poll");
            return 1;
        }
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            continue;
        }
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (; FAN_EVENT_OK(event, n); event = FAN_EVENT_NEXT(event, n)) {
            if (event->fd < 0) {
                continue;
            }
            if ((event->mask & (FAN_OPEN_PERM | FAN_ACCESS_PERM)) != 0) {
                fanotify_response answer{event->fd, FAN_ALLOW};
                if (write(fd, &answer, sizeof(answer)) != sizeof(answer)) {
                    perror("write");
                }
            }
            close(event->fd);
        }
    }
}
