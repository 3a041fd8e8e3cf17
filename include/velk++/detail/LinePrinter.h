// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/BoundedLineQueue.h>
#include <velk++/Thread.h>
#include <velk++/sys/System.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <utility>

namespace VELK {
namespace detail {

/// A thread that writes the lines other code posts, so that the poster never
/// waits on output: a pipe nobody reads, a terminal paused with Ctrl-S or a
/// slow log reader stalls this thread only.
///
/// Lines go through a BoundedLineQueue. When it is full they are dropped and
/// counted, and once output flows again one line on standard output says how
/// many ("123 lines dropped"), where they went missing. A failed write is
/// reported once on standard error and its lines are counted as dropped.
///
/// Lines are written with write(2) straight to descriptor 1 or 2, at most
/// PIPE_BUF bytes at a time, each after poll() said the descriptor takes
/// them, so that finish() is never stuck behind a blocked write. Whatever
/// standard output held in its stdio buffer is flushed first.
///
/// The owner's wake-up descriptor (an eventfd, not owned) is polled beside
/// the output: once it is readable the owner is stopping, and the printer
/// writes only what output takes at once. Without one (-1) a blocked write
/// looks for finish() every 50 ms.
///
/// Ownership: owns its queue and the lines in it. Errors: nothing throws
/// but the constructor (allocation) and start() (thread creation).
/// Thread-safety: post() from one producer thread at a time; start() and
/// finish() from the owner; the printing runs in this object's thread.
class LinePrinter : public Thread {
public:
    /// The lines the queue holds by default.
    static const size_t DEFAULT_CAPACITY = 2048;

    /// A printer of at most `lines` queued lines that polls `wakeDescriptor`
    /// (not owned, may be -1) beside its output.
    explicit LinePrinter(int wakeDescriptor, size_t lines = DEFAULT_CAPACITY)
        : wakeFd(wakeDescriptor), queue(lines), finishing(false), started(false) {}

    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    /// Finishes the thread if it still runs.
    ~LinePrinter() override { finish(); }

    /// Starts the printing thread.
    void begin() {
        finishing = false;
        start();
        started = true;
    }

    /// Queues a line for descriptor `stream` (1 or 2); never waits. False
    /// when the queue was full and the line was dropped (and counted).
    bool post(int stream, std::string text) { return queue.push(stream, std::move(text)); }

    /// Writes what output takes without waiting, reports what it could not
    /// take, and joins the thread. Returns at once when it was never begun.
    void finish() {
        if (!started) {
            return;
        }
        finishing = true;
        queue.wake();
        Thread::wait();
        started = false;
    }

    /// Polls `wakeDescriptor` (not owned, may be -1) from now on; only while
    /// the printer is not running.
    void setWakeDescriptor(int wakeDescriptor) {
        assert(!started);
        wakeFd = wakeDescriptor;
    }

    /// The text of the line that reports `count` dropped lines.
    static std::string droppedLine(uint64_t count) {
        char text[64];
        snprintf(text, sizeof(text), "%llu lines dropped", static_cast<unsigned long long>(count));
        return text;
    }

    /// The printing loop (the thread's body).
    void run() override {
        fflush(stdout);
        for (;;) {
            // Read before the queue is looked at: every line posted before
            // finish() is then still taken, not left behind in the queue.
            bool last = finishing;
            uint32_t seen = queue.sequence();
            BoundedLineQueue::Item item;
            if (queue.pop(item)) {
                if (item.droppedBefore > 0) {
                    add(1, droppedLine(item.droppedBefore));
                }
                add(item.stream, item.text);
                continue;
            }
            uint64_t dropped = queue.takeDropped();
            if (dropped > 0) {
                add(1, droppedLine(dropped));
                continue;
            }
            flush();
            if (last) {
                break;
            }
            queue.waitForMore(seen);
        }
        uint64_t lost = unwritten + queue.takeDropped();
        if (lost > 0) {
            // Output is blocked or broken: one last try, on either stream.
            std::string line = droppedLine(lost) + "\n";
            if (!writeAll(1, line) && !writeAll(2, line)) {
                failed = true;
            }
        }
        unwritten = 0;
    }

private:
    // Gathers lines of one stream into one write of at most PIPE_BUF bytes.
    void add(int stream, const std::string& text) {
        if (!pending.empty() && (stream != pendingStream || pending.size() + text.size() + 1 > PIPE_BUF)) {
            flush();
        }
        pendingStream = stream;
        pending += text;
        pending += '\n';
        pendingLines++;
    }

    void flush() {
        if (pending.empty()) {
            return;
        }
        if (!writeAll(pendingStream, pending)) {
            unwritten += pendingLines;
        }
        pending.clear();
        pendingLines = 0;
    }

    // True when every byte went out; false when output failed, or stayed
    // blocked while the owner is stopping.
    bool writeAll(int stream, const std::string& data) {
        size_t done = 0;
        bool stopping = finishing;
        while (done < data.size()) {
            pollfd set[2];
            set[0].fd = stream;
            set[0].events = POLLOUT;
            set[1].fd = wakeFd;
            set[1].events = POLLIN;
            set[0].revents = set[1].revents = 0;
            int timeout = stopping ? 0 : (wakeFd < 0 ? 50 : -1);
            int ready = sys::poll(set, wakeFd < 0 ? 1 : 2, timeout);
            if (ready < 0 && errno != EINTR) {
                return false;
            }
            if (ready > 0 && set[0].revents != 0) {
                size_t chunk = data.size() - done < PIPE_BUF ? data.size() - done : PIPE_BUF;
                ssize_t written = sys::write(stream, data.data() + done, chunk);
                if (written > 0) {
                    done += static_cast<size_t>(written);
                    failed = false;
                    continue;
                }
                if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
                    continue;
                }
                reportFailure(stream, written < 0 ? errno : EIO);
                return false;
            }
            if (stopping && (ready == 0 || set[0].revents == 0)) {
                return false; // stopping, and output takes nothing now
            }
            stopping = finishing || (ready > 0 && (set[1].revents & POLLIN) != 0);
        }
        return true;
    }

    void reportFailure(int stream, int reason) {
        if (failed) {
            return; // said once per run of failures
        }
        failed = true;
        if (stream != 2) {
            std::string text = std::string("write error: ") + sys::errorText(reason) + "\n";
            ssize_t ignored = sys::write(2, text.data(), text.size());
            (void)ignored;
        }
    }

    int wakeFd;
    BoundedLineQueue queue;
    std::atomic<bool> finishing;
    bool started;
    // The printing thread's own state.
    std::string pending;
    int pendingStream = 1;
    uint64_t pendingLines = 0;
    uint64_t unwritten = 0;
    bool failed = false;
};

} // namespace detail
} // namespace VELK
