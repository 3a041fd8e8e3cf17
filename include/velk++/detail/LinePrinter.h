// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/BoundedLineQueue.h>
#include <velk++/sys/System.h>
#include <velk++/Thread.h>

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

/// Threads that write the lines other code posts, so that the poster never
/// waits on output: a pipe nobody reads, a terminal paused with Ctrl-S or a
/// slow log reader stalls a printing thread only.
///
/// Standard output and standard error each have their own bounded queue
/// (BoundedLineQueue) and their own thread, so a warning reaches standard
/// error while standard output is blocked. When a queue is full its lines
/// are dropped and counted, and once that stream flows again one line on it
/// says how many ("123 lines dropped"), where they went missing. A failed
/// write to standard output is reported once on standard error and its
/// lines are counted as dropped.
///
/// Lines are written with write(2) straight to descriptor 1 or 2, at most
/// PIPE_BUF bytes at a time, each after poll() said the descriptor takes
/// them, so that finish() is never stuck behind a blocked write. Whatever
/// standard output held in its stdio buffer is flushed first.
///
/// The owner's wake-up descriptor (an eventfd, not owned) is polled beside
/// the output: once it is readable the owner is stopping, and the printers
/// write only what output takes at once. Without one (-1) a blocked write
/// looks for finish() every 50 ms.
///
/// Ownership: owns its queues and the lines in them. Errors: nothing throws
/// but the constructor (allocation) and begin() (thread creation).
/// Thread-safety: post() from one producer thread at a time; begin() and
/// finish() from the owner; the printing runs in the printers' threads.
class LinePrinter {
public:
    /// The lines each queue holds by default.
    static const size_t DEFAULT_CAPACITY = 2048;

    /// A printer of at most `lines` queued lines per stream that polls
    /// `wakeDescriptor` (not owned, may be -1) beside its output.
    explicit LinePrinter(int wakeDescriptor, size_t lines = DEFAULT_CAPACITY)
        : output(1, lines, wakeDescriptor, &errors), errors(2, lines, wakeDescriptor, nullptr), started(false) {}

    LinePrinter(const LinePrinter&) = delete;
    LinePrinter& operator=(const LinePrinter&) = delete;

    /// Finishes the threads if they still run.
    ~LinePrinter() { finish(); }

    /// Starts the printing threads.
    void begin() {
        errors.begin();
        try {
            output.begin();
        } catch (...) {
            errors.end();
            throw;
        }
        started = true;
    }

    /// Queues a line for descriptor `stream` (1 or 2); never waits. False
    /// when the queue was full and the line was dropped (and counted).
    bool post(int stream, std::string text) {
        return (stream == 2 ? errors : output).queue.push(stream, std::move(text));
    }

    /// Writes what output takes without waiting, reports what it could not
    /// take, and joins the threads. Returns at once when it was never begun.
    void finish() {
        if (!started) {
            return;
        }
        // Standard output first: what it could not write is then said by
        // the error printer, which is still running.
        output.end();
        errors.end();
        started = false;
    }

    /// Polls `wakeDescriptor` (not owned, may be -1) from now on; only while
    /// the printer is not running.
    void setWakeDescriptor(int wakeDescriptor) {
        assert(!started);
        output.wakeFd = wakeDescriptor;
        errors.wakeFd = wakeDescriptor;
    }

    /// The text of the line that reports `count` dropped lines.
    static std::string droppedLine(uint64_t count) {
        char text[64];
        snprintf(text, sizeof(text), "%llu lines dropped", static_cast<unsigned long long>(count));
        return text;
    }

private:
    // One stream's queue and the thread that writes it.
    class Channel : public Thread {
    public:
        Channel(int descriptor, size_t lines, int wakeDescriptor, Channel* teller)
            : queue(lines), wakeFd(wakeDescriptor), stream(descriptor), reporter(teller) {}

        void begin() {
            finishing = false;
            start();
        }

        // Writes what goes at once and joins the thread.
        void end() {
            finishing = true;
            queue.wake();
            wait();
        }

        void run() override {
            if (stream == 1) {
                fflush(stdout);
            }
            for (;;) {
                // Read before the queue is looked at: every line posted before
                // finish() is then still taken, not left behind in the queue.
                bool last = finishing;
                uint32_t seen = queue.sequence();
                BoundedLineQueue::Item item;
                if (queue.pop(item)) {
                    if (item.droppedBefore > 0) {
                        add(stream, droppedLine(item.droppedBefore), item.droppedBefore);
                    }
                    add(item.stream, item.text);
                    continue;
                }
                uint64_t dropped = queue.takeDropped();
                if (dropped > 0) {
                    add(stream, droppedLine(dropped), dropped);
                    continue;
                }
                takeNotes();
                flush();
                if (last) {
                    break;
                }
                queue.waitForMore(seen);
            }
            uint64_t lost = unwritten + queue.takeDropped();
            unwritten = 0;
            if (lost > 0 && !writeAll(stream, droppedLine(lost) + "\n") && reporter != nullptr) {
                // Output is blocked or broken: the other stream says it.
                reporter->lostElsewhere.fetch_add(lost);
                reporter->queue.wake();
            }
        }

        BoundedLineQueue queue;
        int wakeFd;

    private:
        // What the other printer asked to be said here; never waits on it.
        void takeNotes() {
            int reason = failure.exchange(0);
            if (reason != 0) {
                add(stream, std::string("write error: ") + sys::errorText(reason));
            }
            uint64_t lost = lostElsewhere.exchange(0);
            if (lost > 0) {
                add(stream, droppedLine(lost), lost);
            }
        }

        // Gathers lines of one stream into one write of at most PIPE_BUF
        // bytes; `lines` is what the line stands for (a count of dropped
        // ones stands for them all, should it be lost too).
        void add(int to, const std::string& text, uint64_t lines = 1) {
            if (!pending.empty() && (to != pendingStream || pending.size() + text.size() + 1 > PIPE_BUF)) {
                flush();
            }
            pendingStream = to;
            pending += text;
            pending += '\n';
            pendingLines += lines;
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
        bool writeAll(int to, const std::string& data) {
            size_t done = 0;
            bool stopping = finishing;
            while (done < data.size()) {
                pollfd set[2];
                set[0].fd = to;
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
                    ssize_t written = sys::write(to, data.data() + done, chunk);
                    if (written > 0) {
                        done += static_cast<size_t>(written);
                        failed = false;
                        continue;
                    }
                    if (written < 0 && (errno == EINTR || errno == EAGAIN)) {
                        continue;
                    }
                    reportFailure(written < 0 ? errno : EIO);
                    return false;
                }
                if (stopping && (ready == 0 || set[0].revents == 0)) {
                    return false; // stopping, and output takes nothing now
                }
                stopping = finishing || (ready > 0 && (set[1].revents & POLLIN) != 0);
            }
            return true;
        }

        void reportFailure(int reason) {
            if (failed) {
                return; // said once per run of failures
            }
            failed = true;
            if (reporter != nullptr) {
                reporter->failure.store(reason);
                reporter->queue.wake();
            }
        }

        const int stream;
        std::atomic<bool> finishing{false};
        Channel* const reporter; // where this stream's own failures are said
        // Set by the other printer, taken by this one.
        std::atomic<int> failure{0};
        std::atomic<uint64_t> lostElsewhere{0};
        // The printing thread's own state.
        std::string pending;
        int pendingStream = 1;
        uint64_t pendingLines = 0;
        uint64_t unwritten = 0;
        bool failed = false;
    };

    Channel output;
    Channel errors;
    bool started;
};

} // namespace detail
} // namespace VELK
