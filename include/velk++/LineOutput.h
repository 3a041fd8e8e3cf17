// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Escape.h>
#include <velk++/EventLoop.h>
#include <velk++/sys/System.h>
#include <velk++/tool/OutputCheck.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {

/// Lines written for a program on an EventLoop, so that output never makes
/// the loop wait: a pipe nobody reads, a terminal paused with Ctrl-S or a
/// slow log reader holds the lines back, while timers, signals and stop()
/// go on as ever.
///
/// write() queues a line; flush() (after a batch, as with fflush) writes
/// what the descriptor takes now and leaves the rest to the loop, which
/// writes it once the descriptor is writable again. Pipes, FIFOs and
/// terminals are written through a descriptor of this object's own, opened
/// non-blocking on the same file (the flags of the one it was given are
/// shared with other processes and stay as they are); sockets are written
/// with MSG_DONTWAIT; regular files and other devices directly.
///
/// Back-pressure: once highWater bytes wait, busy() is true. A program then
/// stops reading its sources (their kernel queues fill and overflow as they
/// would for any slow reader) and resumes in the onDrained() callback, which
/// comes once less than half of highWater waits. Past limit bytes lines are
/// dropped and counted; the next line that gets in is preceded by one that
/// says how many (setDroppedLine(); by default "N lines dropped").
///
/// finish() writes the rest for a bounded time after the loop has stopped.
/// Lines it could not write are reported on standard error ("PROGRAM: output
/// blocked: N lines not written") and count as a failure, so that the
/// program does not exit 0 having lost them.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::LineOutput out(loop);
/// loop.every(std::chrono::milliseconds(100), [&](uint64_t count) {
///     out.write("tick " + std::to_string(count)); // queued, never blocking
///     out.flush();
/// });
/// loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(); });
/// loop.run();
/// return out.finish(50) ? 0 : 1; // what the reader never took fails the program
/// \endcode
///
/// Ownership: owns the queued lines and its own descriptor, if it opened
/// one; not the descriptor it was given, nor the loop (which must outlive
/// it). It cannot be moved, since the loop's callback points at it.
/// Errors: the constructor throws Exception when the descriptor is not
/// open. A failed write (a full disk, a reader gone) is reported once on
/// standard error ("PROGRAM: write error: REASON"), the queued lines are
/// discarded, failed() is true from then on and the onFailure() callback
/// gets the errno. Thread-safety: single-threaded, the loop's thread.
/// \ingroup tools
class LineOutput : public CommonObject {
public:
    /// Bytes waiting at which busy() becomes true, by default.
    static const size_t DEFAULT_HIGH_WATER = 1u << 20;
    /// Bytes waiting past which lines are dropped, by default.
    static const size_t DEFAULT_LIMIT = 64u << 20;

    /// How long the destructor lets lines still queued go out.
    static const int DESTROY_MS = 50;

    /// The text of the line that says how many lines were dropped.
    using DroppedLine = std::function<std::string(uint64_t count)>;

    /// Lines for fd (standard output by default), written on loop. Whatever
    /// stdio holds for fd 1 or 2 is flushed first, so lines keep their order.
    explicit LineOutput(EventLoop& eventLoop, int fd = STDOUT_FILENO, size_t highWater = DEFAULT_HIGH_WATER,
                        size_t limit = DEFAULT_LIMIT)
        : loop(eventLoop), target(fd), high(highWater > 0 ? highWater : 1), most(limit > high ? limit : high) {
        struct stat status;
        if (sys::fstat(fd, &status) != 0) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "fstat: %s: %d", sys::errorText(saved), fd);
        }
        if (fd == STDOUT_FILENO) {
            fflush(stdout);
        } else if (fd == STDERR_FILENO) {
            fflush(stderr);
        }
        int flags = sys::fcntl(fd, F_GETFL);
        if (S_ISSOCK(status.st_mode)) {
            mode = SOCKET;
        } else if (S_ISFIFO(status.st_mode) || ::isatty(fd)) {
            if (S_ISFIFO(status.st_mode)) {
                tool::OutputCheck::reportBrokenPipe(); // a reader gone is said, not a silent death
            }
            mode = (flags != -1 && (flags & O_NONBLOCK) != 0) ? OWN : POLLED;
            if (mode == POLLED) {
                // A new open file description of the same pipe or terminal.
                std::string path = "/proc/self/fd/" + std::to_string(fd);
                int opened = sys::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
                if (opened >= 0) {
                    target = opened;
                    owned = true;
                    mode = OWN;
                }
            }
        } else {
            mode = PLAIN;
        }
    }

    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    /// Gives lines still queued (after an exception left the loop, say)
    /// what finish(DESTROY_MS) gives them, then leaves the loop and closes
    /// the descriptor of its own.
    ~LineOutput() override {
        if (!broken && (waiting() > 0 || dropped > 0)) {
            try {
                finish(DESTROY_MS);
            } catch (...) {
                // no memory for the report: nothing more can be said
            }
        }
        stopWatching();
        if (owned) {
            sys::close(target);
        }
    }

    /// Queues text and a line break. Writes at once only when a lot is
    /// queued; call flush() after a batch. False when the line was dropped
    /// (past the limit, or after a failure).
    bool write(std::string_view line) { return put(line, true); }

    /// Queues a piece of a line that a later write() ends, so that a long
    /// line need not be built whole first (see tool::JsonWriter). A line
    /// is kept or dropped whole: the limit is checked at its first piece.
    /// False when the line is being dropped.
    bool part(std::string_view piece) { return put(piece, false); }

    /// Writes what the descriptor takes now; the rest goes out from the loop.
    void flush() {
        if (broken || watching) {
            return; // the loop writes once the descriptor takes more
        }
        if (drain() && waiting() > 0) {
            startWatching();
        }
    }

    /// True while highWater bytes or more wait: stop reading the sources.
    bool busy() const { return waiting() >= high; }

    /// The bytes queued and not yet written.
    size_t waiting() const { return buffer.size() - offset; }

    /// Calls drained once the queue has fallen under half of highWater
    /// after busy() was true.
    void onDrained(std::function<void()> drained) { drainedHandler = std::move(drained); }

    /// Calls failure with the errno once a write has failed.
    void onFailure(std::function<void(int reason)> failure) { failureHandler = std::move(failure); }

    /// Sets the text of the line that reports dropped lines.
    void setDroppedLine(DroppedLine text) { droppedText = std::move(text); }

    /// True once a write failed or finish() left lines unwritten.
    bool failed() const { return broken; }

    /// The descriptor written to (this object's own when it opened one).
    int descriptor() const { return target; }

    /// Writes what is queued, waiting at most milliseconds for the
    /// descriptor to take it; for after the loop has stopped. True when
    /// everything written has gone out; else the lines left are reported on
    /// standard error and failed() becomes true.
    bool finish(int milliseconds) {
        stopWatching();
        if (broken) {
            return false;
        }
        if (dropped > 0 && !inLine) {
            buffer += dropText(dropped);
            buffer += '\n';
            dropped = 0;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!broken && waiting() > 0) {
            if (!drain() || waiting() == 0) {
                break;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd ready{target, POLLOUT, 0};
            if (sys::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
                break;
            }
        }
        if (broken) {
            return false;
        }
        if (waiting() > 0) {
            uint64_t left = 0;
            for (size_t at = offset; at < buffer.size(); at++) {
                left += buffer[at] == '\n' ? 1 : 0;
            }
            say("output blocked: " + std::to_string(left) + " lines not written");
            broken = true;
            discard();
            return false;
        }
        return true;
    }

private:
    enum Mode {
        OWN,    // a non-blocking descriptor
        SOCKET, // send() with MSG_DONTWAIT
        POLLED, // a pipe or terminal that could not be reopened: poll, then a small write
        PLAIN,  // a regular file or a device: written directly
    };

    // Enough to write at once when flush() is not called.
    static const size_t BATCH = 64u * 1024u;

    bool put(std::string_view text, bool ends) {
        if (broken) {
            return false;
        }
        if (!inLine) {
            inLine = true;
            skipping = waiting() + text.size() + 1 > most;
            if (!skipping && dropped > 0) {
                buffer += dropText(dropped);
                buffer += '\n';
                dropped = 0;
            }
        }
        if (ends) {
            inLine = false;
        }
        if (skipping) {
            dropped += ends ? 1 : 0;
            return false;
        }
        buffer.append(text.data(), text.size());
        if (ends) {
            buffer += '\n';
        }
        if (waiting() >= high) {
            pressed = true;
        }
        if (waiting() >= BATCH && !watching) {
            flush();
        }
        return true;
    }

    std::string dropText(uint64_t count) const {
        return droppedText ? droppedText(count) : std::to_string(count) + " lines dropped";
    }

    // Writes until the descriptor takes no more; false after a failure.
    bool drain() {
        while (waiting() > 0) {
            size_t chunk = waiting();
            ssize_t written;
            if (mode == POLLED) {
                pollfd ready{target, POLLOUT, 0};
                if (sys::poll(&ready, 1, 0) <= 0 || (ready.revents & POLLOUT) == 0) {
                    if (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                        fail(EPIPE);
                        return false;
                    }
                    break;
                }
                chunk = chunk < PIPE_BUF ? chunk : PIPE_BUF; // a pipe takes this much whole
            }
            if (mode == SOCKET) {
                written = sys::send(target, buffer.data() + offset, chunk, MSG_DONTWAIT);
            } else {
                written = sys::write(target, buffer.data() + offset, chunk);
            }
            if (written > 0) {
                offset += static_cast<size_t>(written);
                continue;
            }
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            fail(written < 0 ? errno : EIO);
            return false;
        }
        if (offset == buffer.size()) {
            buffer.clear();
            offset = 0;
        } else if (offset > BATCH && offset > buffer.size() / 2) {
            buffer.erase(0, offset);
            offset = 0;
        }
        if (pressed && waiting() < high / 2) {
            pressed = false;
            if (drainedHandler) {
                drainedHandler();
            }
        }
        return true;
    }

    void startWatching() {
        if (mode == PLAIN) {
            return; // not pollable; such writes do not wait on a reader
        }
        loop.watch(target, EventLoop::WRITABLE, [this](uint32_t) {
            if (drain() && waiting() == 0) {
                stopWatching();
            }
        });
        watching = true;
    }

    void stopWatching() {
        if (watching) {
            loop.unwatch(target);
            watching = false;
        }
    }

    void discard() {
        buffer.clear();
        offset = 0;
    }

    void fail(int reason) {
        broken = true;
        discard();
        stopWatching();
        say(std::string("write error: ") + sys::errorText(reason));
        if (failureHandler) {
            failureHandler(reason);
        }
    }

    // Standard error may be the same stalled pipe: one try, never a wait.
    static void say(const std::string& message) {
        std::string text = detail::escapeText(program_invocation_short_name) + ": " + message + "\n";
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (sys::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
            ssize_t ignored = sys::write(STDERR_FILENO, text.data(), text.size() < PIPE_BUF ? text.size() : PIPE_BUF);
            (void)ignored;
        }
    }

    EventLoop& loop;
    int target;
    Mode mode = PLAIN;
    bool owned = false;
    size_t high;
    size_t most;
    std::string buffer;
    size_t offset = 0;
    uint64_t dropped = 0;
    bool pressed = false;
    bool watching = false;
    bool broken = false;
    bool inLine = false;   // part() began a line that write() has not ended
    bool skipping = false; // the line begun is being dropped
    DroppedLine droppedText;
    std::function<void()> drainedHandler;
    std::function<void(int)> failureHandler;
};

} // namespace VELK
