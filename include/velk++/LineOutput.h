// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>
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
#include <memory>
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
/// A reader gone ends the program by default: a write that fails, or a pipe,
/// FIFO or terminal whose reader has gone (noticed by the loop at once, with
/// nothing to write), stops the loop, and finish() then returns false, the
/// tool's status 1. stopOnFailure(false) keeps the loop going instead (the
/// lines are discarded from then on; onFailure() hears of it either way).
///
/// finish() writes the rest for a bounded time after the loop has stopped.
/// Lines it could not write are reported on standard error ("PROGRAM: output
/// blocked: N lines not written") and count as a failure, so that the
/// program does not exit 0 having lost them.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::LineOutput out(loop);
/// auto tick = loop.timer(std::chrono::milliseconds(100), std::chrono::milliseconds(100), [&](uint64_t count) {
///     out.write("tick " + std::to_string(count)); // queued, never blocking
///     out.flush();
/// });
/// auto term = loop.signal(SIGTERM, [&](const signalfd_siginfo&) { loop.stop(); });
/// loop.run(); // until SIGTERM, or until the reader goes
/// return out.finish(50) ? 0 : 1; // a reader gone or lines it never took fail the program
/// \endcode
///
/// Ownership: owns the queued lines and its own descriptor, if it opened
/// one; not the descriptor it was given, nor the loop (which must outlive
/// it). It cannot be moved, since the loop's callback points at it. It may
/// be destroyed from its own onFailure() and onDrained() callbacks.
/// Errors: the constructor throws Exception when the descriptor is not
/// open. A failed write (a full disk, a reader gone) is reported once on
/// standard error ("PROGRAM: write error: REASON"), the queued lines are
/// discarded, failed() is true from then on, the loop is stopped (unless
/// stopOnFailure(false)) and the onFailure() callback gets the errno.
/// Thread-safety: single-threaded, the loop's thread.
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
                    own = FileDescriptor(opened);
                    target = opened;
                    mode = OWN;
                }
            }
            // Told at once when the reader goes, whether or not a line waits.
            writer = loop.io(target, 0, [this](uint32_t events) { ready(events); });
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
        *alive = false;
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

    /// Calls failure with the errno once a write has failed or the reader
    /// has gone (EPIPE); the callback may destroy this object.
    void onFailure(std::function<void(int reason)> failure) { failureHandler = std::move(failure); }

    /// Whether a failure stops the loop (it does by default); false keeps
    /// the loop going and drops the lines from then on.
    void stopOnFailure(bool stop) { stopping = stop; }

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
        std::shared_ptr<bool> token = alive; // onDrained() may destroy this object
        if (dropped > 0 && !inLine) {
            buffer += dropText(dropped);
            buffer += '\n';
            dropped = 0;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!broken && waiting() > 0) {
            if (!drain()) {
                if (!*token) {
                    return false;
                }
                break;
            }
            if (waiting() == 0) {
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

    // Writes until the descriptor takes no more; false after a failure or
    // when a callback destroyed this object (touch nothing then).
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
                return callOut(drainedHandler);
            }
        }
        return true;
    }

    // The loop's call: the descriptor takes more, or its reader has gone.
    void ready(uint32_t events) {
        if (waiting() == 0 && (events & (EventLoop::HANGUP | EventLoop::ERROR_PENDING)) != 0) {
            fail(EPIPE);
            return;
        }
        if (waiting() > 0 && !drain()) {
            return;
        }
        if (waiting() == 0) {
            stopWatching();
        }
    }

    void startWatching() {
        if (mode == PLAIN) {
            return; // not pollable; such writes do not wait on a reader
        }
        if (writer) {
            writer.modify(EventLoop::WRITABLE);
        } else {
            writer = loop.io(target, EventLoop::WRITABLE, [this](uint32_t events) { ready(events); });
        }
        watching = true;
    }

    // Back to hearing of a gone reader alone (sockets: nothing).
    void stopWatching() {
        if (!watching) {
            return;
        }
        watching = false;
        if (mode == SOCKET) {
            writer.reset();
        } else if (writer) {
            writer.modify(0);
        }
    }

    // Calls out to a callback that may destroy this object: false when it did.
    template <typename Handler, typename... Args> bool callOut(const Handler& handler, Args... args) {
        std::shared_ptr<bool> token = alive;
        Handler running = handler; // the member goes with this object
        running(args...);
        return *token;
    }

    void discard() {
        buffer.clear();
        offset = 0;
    }

    void fail(int reason) {
        broken = true;
        discard();
        writer.reset(); // nothing is written from now on
        watching = false;
        say(std::string("write error: ") + sys::errorText(reason));
        if (stopping) {
            loop.stop();
        }
        if (failureHandler) {
            callOut(failureHandler, reason);
        }
    }

    // Standard error may be the same stalled pipe: one try, never a wait.
    static void say(const std::string& message) {
        std::string text = tool::escapeText(program_invocation_short_name) + ": " + message + "\n";
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        if (sys::poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT) != 0) {
            ssize_t ignored = sys::write(STDERR_FILENO, text.data(), text.size() < PIPE_BUF ? text.size() : PIPE_BUF);
            (void)ignored;
        }
    }

    EventLoop& loop;
    int target;
    Mode mode = PLAIN;
    bool stopping = true;
    FileDescriptor own; // the descriptor opened for target, if one was
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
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
    EventLoop::Registration writer; // before own closes
};

} // namespace VELK
