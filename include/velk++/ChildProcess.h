// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {

/// A child process started from an EventLoop tool: an argv run without a
/// shell, its exit reported on the loop.
///
/// ```
/// VELK::ChildProcess make(loop, {"make", "-C", dir});
/// make.onStdout([](std::string_view line) { printf("make: %.*s\n", (int)line.size(), line.data()); });
/// make.onExit([&](int status) { printf("exit %d\n", WEXITSTATUS(status)); });
/// make.start();
/// ```
///
/// The child gets an empty signal mask and every signal's default action
/// (the loop's blocked signals are not inherited), and only descriptors 0 to
/// 2: everything else is closed before execvp. Its standard output and
/// error go to onStdout()/onStderr() as lines when those are set (a last
/// line without a line break included), else they are the parent's.
/// onExit() gets the wait status once the child has ended and its output is
/// read. The exit is watched through a pidfd; on a kernel without one, the
/// loop's SIGCHLD (one ChildProcess per loop then).
///
/// Ownership: owns the pipes and the pidfd; not the loop, which must outlive
/// it. A child still running when the object goes is killed (SIGKILL) and
/// reaped. Errors: start() throws Exception when the program cannot be
/// started ("Failed to execvp: No such file or directory (PROGRAM)").
/// Thread-safety: the loop's thread only.
/// \ingroup threads
class ChildProcess : public CommonObject {
public:
    /// Gets the wait status (WIFEXITED, WEXITSTATUS, WTERMSIG apply).
    using ExitHandler = std::function<void(int status)>;
    /// Gets one line of output, without its line break.
    using LineHandler = std::function<void(std::string_view line)>;

    /// A child to run argv (argv[0] looked up in PATH) on loop.
    ChildProcess(EventLoop& eventLoop, std::vector<std::string> arguments)
        : loop(eventLoop), argv(std::move(arguments)) {}

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Kills and reaps a child still running.
    ~ChildProcess() override {
        if (child > 0 && !reaped) {
            sys::kill(child, SIGKILL);
            int ignored;
            while (sys::waitpid(child, &ignored, 0) == -1 && errno == EINTR) {
            }
        }
        closeStreams();
        if (pidfd >= 0) {
            loop.unwatch(pidfd);
            sys::close(pidfd);
        }
        if (bySignal) {
            loop.removeSignal(SIGCHLD);
        }
    }

    /// Called with the wait status when the child has ended.
    void onExit(ExitHandler handler) { exitHandler = std::move(handler); }
    /// The child's standard output as lines (set before start()).
    void onStdout(LineHandler handler) { out.handler = std::move(handler); }
    /// The child's standard error as lines (set before start()).
    void onStderr(LineHandler handler) { err.handler = std::move(handler); }

    /// Starts the child. Throws when argv is empty, a call fails, or the
    /// program cannot be run.
    void start() {
        if (argv.empty() || child > 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        openStream(out);
        openStream(err);
        int report[2];
        if (sys::pipe2(report, O_CLOEXEC) == -1) {
            int saved = errno;
            closeStreams();
            sys::reject(saved, VELK_HERE, "Failed to pipe2: %s (%s)", sys::errorText(saved), program());
        }
        std::vector<char*> list;
        for (auto& word : argv) {
            list.push_back(&word[0]);
        }
        list.push_back(nullptr);
        child = sys::fork();
        if (child == -1) {
            int saved = errno;
            sys::close(report[0]);
            sys::close(report[1]);
            closeStreams();
            sys::reject(saved, VELK_HERE, "Failed to fork: %s (%s)", sys::errorText(saved), program());
        }
        if (child == 0) {
            runChild(list.data(), report[1]); // does not return
        }
        sys::close(report[1]);
        for (Stream* stream : {&out, &err}) {
            if (stream->write >= 0) {
                sys::close(stream->write);
                stream->write = -1;
            }
        }
        int reason = 0;
        ssize_t got;
        do {
            got = sys::read(report[0], &reason, sizeof(reason));
        } while (got == -1 && errno == EINTR);
        sys::close(report[0]);
        if (got == sizeof(reason)) {
            int ignored;
            sys::waitpid(child, &ignored, 0);
            reaped = true;
            closeStreams();
            sys::reject(reason, VELK_HERE, "Failed to execvp: %s (%s)", sys::errorText(reason), program());
        }
        for (Stream* stream : {&out, &err}) {
            if (stream->read >= 0) {
                Stream* watched = stream;
                loop.watch(stream->read, EventLoop::READABLE, [this, watched](uint32_t) { readStream(*watched); });
            }
        }
        pidfd = sys::pidfd_open(child, 0);
        if (pidfd >= 0) {
            sys::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            loop.watch(pidfd, EventLoop::READABLE, [this](uint32_t) { reap(); });
        } else {
            loop.addSignal(SIGCHLD, [this](const signalfd_siginfo&) { reap(); });
            bySignal = true;
            reap(); // it may have ended before the signal was blocked
        }
    }

    /// Sends sig to the child; false when it has been reaped (or never ran).
    bool kill(int sig = SIGTERM) { return child > 0 && !reaped && sys::kill(child, sig) == 0; }

    /// The child's process id, 0 before start().
    pid_t pid() const { return child > 0 ? child : 0; }
    /// True from start() until the exit has been reported.
    bool running() const { return child > 0 && !reported; }
    /// The wait status, once reported.
    int status() const { return waitStatus; }
    /// The exit code, or -1 when the child was ended by a signal (or runs).
    int exitCode() const { return reported && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
    /// The signal that ended the child, or 0.
    int termSignal() const { return reported && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0; }

private:
    struct Stream {
        LineHandler handler;
        int read = -1;
        int write = -1;
        std::string partial;
    };

    // Errors name the program, not just the call.
    const char* program() const { return argv.empty() ? "" : argv[0].c_str(); }

    void closeStreams() {
        for (Stream* stream : {&out, &err}) {
            closeStream(*stream);
        }
    }

    void openStream(Stream& stream) {
        if (!stream.handler) {
            return;
        }
        int ends[2];
        if (sys::pipe2(ends, O_CLOEXEC) == -1) {
            int saved = errno;
            closeStreams();
            sys::reject(saved, VELK_HERE, "Failed to pipe2: %s (%s)", sys::errorText(saved), program());
        }
        stream.read = ends[0];
        stream.write = ends[1];
        sys::fcntl(stream.read, F_SETFL, O_NONBLOCK);
    }

    void closeStream(Stream& stream) {
        if (stream.read >= 0) {
            loop.unwatch(stream.read);
            sys::close(stream.read);
            stream.read = -1;
        }
        if (stream.write >= 0) {
            sys::close(stream.write);
            stream.write = -1;
        }
    }

    // In the child: only async-signal-safe calls until exec.
    [[noreturn]] void runChild(char** list, int report) {
        sigset_t none;
        sigemptyset(&none);
        sys::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction initial = {};
        initial.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; sig++) {
            sys::sigaction(sig, &initial, nullptr);
        }
        if (out.write >= 0) {
            sys::dup2(out.write, STDOUT_FILENO);
        }
        if (err.write >= 0) {
            sys::dup2(err.write, STDERR_FILENO);
        }
        // Everything but 0-2 and the report pipe (close-on-exec) goes.
        if (report > 3) {
            closeFrom(3, report - 1);
        }
        closeFrom(report + 1, ~0u);
        sys::execvp(list[0], list);
        int reason = errno;
        ssize_t ignored = sys::write(report, &reason, sizeof(reason));
        (void)ignored;
        _exit(127);
    }

    static void closeFrom(unsigned first, unsigned last) {
        if (sys::close_range(first, last, 0) == 0) {
            return;
        }
        long most = sysconf(_SC_OPEN_MAX);
        unsigned end = most > 0 && static_cast<unsigned long>(most) - 1 < last ? static_cast<unsigned>(most - 1) : last;
        for (unsigned fd = first; fd <= end && fd != ~0u; fd++) {
            sys::close(static_cast<int>(fd));
        }
    }

    void readStream(Stream& stream) {
        char data[65536];
        ssize_t got;
        do {
            got = sys::read(stream.read, data, sizeof(data));
        } while (got == -1 && errno == EINTR);
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got > 0) {
            stream.partial.append(data, static_cast<size_t>(got));
            size_t from = 0;
            for (size_t at; (at = stream.partial.find('\n', from)) != std::string::npos; from = at + 1) {
                stream.handler(std::string_view(stream.partial).substr(from, at - from));
            }
            stream.partial.erase(0, from);
            return;
        }
        if (!stream.partial.empty()) {
            std::string last;
            last.swap(stream.partial);
            stream.handler(last);
        }
        closeStream(stream);
        settle();
    }

    void reap() {
        if (reaped) {
            return;
        }
        int got;
        pid_t done;
        do {
            done = sys::waitpid(child, &got, WNOHANG);
        } while (done == -1 && errno == EINTR);
        if (done != child) {
            return;
        }
        reaped = true;
        waitStatus = got;
        if (pidfd >= 0) {
            loop.unwatch(pidfd);
            sys::close(pidfd);
            pidfd = -1;
        }
        settle();
    }

    // The exit is said once the child is reaped and its output read.
    void settle() {
        if (!reaped || reported || out.read >= 0 || err.read >= 0) {
            return;
        }
        reported = true;
        if (exitHandler) {
            exitHandler(waitStatus);
        }
    }

    EventLoop& loop;
    std::vector<std::string> argv;
    ExitHandler exitHandler;
    Stream out;
    Stream err;
    pid_t child = 0;
    int pidfd = -1;
    bool bySignal = false;
    bool reaped = false;
    bool reported = false;
    int waitStatus = 0;
};

} // namespace VELK
