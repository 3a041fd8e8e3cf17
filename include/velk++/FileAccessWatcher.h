// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/EventDescriptor.h>
#include <velk++/Exception.h>
#include <velk++/FileAccessEventMetaData.h>
#include <velk++/Thread.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

namespace VELK {

// A thread that watches every file of one mount through fanotify, allows
// every open the kernel submits for permission and prints a numbered line
// per event. Needs administrator rights.
//
// The loop polls the fanotify descriptor and a private wake-up counter, and
// nothing else: an idle watcher sleeps in poll(). stop() rings the counter,
// because closing a descriptor does not wake a poll() in another thread.
class FileAccessWatcher : public Thread {
public:
    explicit FileAccessWatcher(const char* mountPoint)
        : fd(-1), sleepmsec(0), index(0), looping(true), wake(0, EFD_CLOEXEC | EFD_NONBLOCK) {
        fd = fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE);
        if (fd == -1) {
            throw Exception("%s (%d) %s: Failed to fanotify_init. This program should be run as a root user. %s",
                            VELK_HERE, error());
        }
        if (fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD, mountPoint) ==
            -1) {
            int saved = errno;
            close();
            errno = saved;
            throw Exception("%s (%d) %s: Failed to fanotify_mark: %s", VELK_HERE, error());
        }
    }

    FileAccessWatcher(const FileAccessWatcher&) = delete;
    FileAccessWatcher& operator=(const FileAccessWatcher&) = delete;

    ~FileAccessWatcher() override { stop(); }

    int getNotifierFD() { return fd; }
    void setSleepMilliSec(int msec) { sleepmsec = msec; }
    uint64_t getIndex() { return index; }

    // Ends the loop. From another thread it also waits for the loop to end
    // before closing, so the descriptor is never closed under the watcher;
    // from the watcher's own thread the close is left to the owner.
    void stop() {
        looping = false;
        uint64_t one = 1;
        try {
            wake.write(one);
        } catch (Exception&) {
            // The counter is full of earlier wake-ups: the loop is woken already.
        }
        if (pthread_equal(pthread_self(), threadId)) {
            return;
        }
        Thread::wait();
        close();
    }

    void close() {
        int closing = fd.exchange(-1);
        if (closing != -1) {
            ::close(closing);
        }
    }

    void run() override {
        pollfd set[2];
        set[0].fd = fd;
        set[0].events = POLLIN;
        set[1].fd = wake.getFD();
        set[1].events = POLLIN;
        while (looping) {
            sleepMilliSec(sleepmsec);
            set[0].revents = set[1].revents = 0;
            int ready = poll(set, 2, -1);
            if (ready == -1) {
                if (errno == EINTR) {
                    continue;
                }
                perror("poll");
                return;
            }
            if (!looping) {
                break;
            }
            if ((set[0].revents & POLLIN) != 0) {
                try {
                    FileAccessEventMetaData metaData(fd);
                    metaData.parse(index);
                } catch (Exception& e) {
                    e.display();
                }
                // A reader on a pipe sees each batch as it happens.
                fflush(stdout);
            } else if ((set[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                break; // the descriptor is gone: nothing more will come
            }
        }
    }

private:
    std::atomic<int> fd;
    std::atomic<int> sleepmsec;
    uint64_t index;
    std::atomic<bool> looping;
    EventDescriptor wake;
};

} // namespace VELK
