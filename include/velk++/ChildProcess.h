// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>
#include <sys/syscall.h>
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
            ::kill(child, SIGKILL);
            int ignored;
            while (::waitpid(child, &ignored, 0) == -1 && errno == EINTR) {
            }
        }
        for (Stream* stream : {&out, &err}) {
            closeStream(*stream);
        }
        if (pidfd >= 0) {
            loop.unwatch(pidfd);
            ::close(pidfd);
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
            throw Exception(EINVAL, "%s (%d) %s: Invalid argument", VELK_HERE);
        }
        int report[2];
        if (::pipe2(report, O_CLOEXEC) == -1) {
            failed("pipe2");
        }
        openStream(out);
        openStream(err);
        std::vector<char*> list;
        for (auto& word : argv) {
            list.push_back(&word[0]);
        }
        list.push_back(nullptr);
        child = ::fork();
        if (child == -1) {
            int saved = errno;
            ::close(report[0]);
            ::close(report[1]);
            errno = saved;
            failed("fork");
        }
        if (child == 0) {
            runChild(list.data(), report[1]); // does not return
        }
        ::close(report[1]);
        for (Stream* stream : {&out, &err}) {
            if (stream->write >= 0) {
                ::close(stream->write);
                stream->write = -1;
            }
        }
        int reason = 0;
        ssize_t got;
        do {
            got = ::read(report[0], &reason, sizeof(reason));
        } while (got == -1 && errno == EINTR);
        ::close(report[0]);
        if (got == sizeof(reason)) {
            int ignored;
            ::waitpid(child, &ignored, 0);
            reaped = true;
            throw Exception(reason, "%s (%d) %s: Failed to execvp: %s (%s)", VELK_HERE, strerror(reason),
                            argv[0].c_str());
        }
        for (Stream* stream : {&out, &err}) {
            if (stream->read >= 0) {
                Stream* watched = stream;
                loop.watch(stream->read, EventLoop::READABLE, [this, watched](uint32_t) { readStream(*watched); });
            }
        }
        pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
        if (pidfd >= 0) {
            ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
            loop.watch(pidfd, EventLoop::READABLE, [this](uint32_t) { reap(); });
        } else {
            loop.addSignal(SIGCHLD, [this](const signalfd_siginfo&) { reap(); });
            bySignal = true;
            reap(); // it may have ended before the signal was blocked
        }
    }

    /// Sends sig to the child; false when it has been reaped (or never ran).
    bool kill(int sig = SIGTERM) { return child > 0 && !reaped && ::kill(child, sig) == 0; }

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

    [[noreturn]] void failed(const char* call) {
        int saved = errno;
        for (Stream* stream : {&out, &err}) {
            closeStream(*stream);
        }
        throw Exception(saved, "%s (%d) %s: Failed to %s: %s (%s)", VELK_HERE, call, strerror(saved),
                        argv.empty() ? "" : argv[0].c_str());
    }

    void openStream(Stream& stream) {
        if (!stream.handler) {
            return;
        }
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == -1) {
            failed("pipe2");
        }
        stream.read = ends[0];
        stream.write = ends[1];
        ::fcntl(stream.read, F_SETFL, O_NONBLOCK);
    }

    void closeStream(Stream& stream) {
        if (stream.read >= 0) {
            loop.unwatch(stream.read);
            ::close(stream.read);
            stream.read = -1;
        }
        if (stream.write >= 0) {
            ::close(stream.write);
            stream.write = -1;
        }
    }

    // In the child: only async-signal-safe calls until exec.
    [[noreturn]] void runChild(char** list, int report) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; sig++) {
            signal(sig, SIG_DFL);
        }
        if (out.write >= 0) {
            dup2(out.write, STDOUT_FILENO);
        }
        if (err.write >= 0) {
            dup2(err.write, STDERR_FILENO);
        }
        // Everything but 0-2 and the report pipe (close-on-exec) goes.
        if (report > 3) {
            closeFrom(3, report - 1);
        }
        closeFrom(report + 1, ~0u);
        execvp(list[0], list);
        int reason = errno;
        ssize_t ignored = ::write(report, &reason, sizeof(reason));
        (void)ignored;
        _exit(127);
    }

    static void closeFrom(unsigned first, unsigned last) {
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, first, last, 0) == 0) {
            return;
        }
#endif
        long most = sysconf(_SC_OPEN_MAX);
        unsigned end = most > 0 && static_cast<unsigned long>(most) - 1 < last ? static_cast<unsigned>(most - 1) : last;
        for (unsigned fd = first; fd <= end && fd != ~0u; fd++) {
            ::close(static_cast<int>(fd));
        }
    }

    void readStream(Stream& stream) {
        char data[65536];
        ssize_t got;
        do {
            got = ::read(stream.read, data, sizeof(data));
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
            done = ::waitpid(child, &got, WNOHANG);
        } while (done == -1 && errno == EINTR);
        if (done != child) {
            return;
        }
        reaped = true;
        waitStatus = got;
        if (pidfd >= 0) {
            loop.unwatch(pidfd);
            ::close(pidfd);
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
