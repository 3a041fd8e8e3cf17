// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/ChildSignals.h>
#include <velk++/detail/SendNow.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/PidFd.h>
#include <velk++/sys/System.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/sched.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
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
/// 2: everything else is closed before exec. Its standard output and error
/// go to onStdout()/onStderr() as lines when those are set, else they are
/// the parent's; a standard descriptor the parent has closed (or holds
/// close-on-exec) is /dev/null in the child. Options add an environment, a
/// working folder, a standard input the program writes (writeInput(),
/// closeInput()), a process group or session of its own, and a cgroup v2
/// group the child starts in (clone3 puts it there from the start where the
/// kernel can; else the child moves itself in before exec).
///
/// Lines: a line is given without its line break, a last line without one
/// included. A line longer than Options::maxLine (64 KiB by default) comes
/// in parts of maxLine bytes, the rest with its line break; the cost is
/// linear in the output, and no more than maxLine bytes per stream are held.
///
/// The exit: onExit() gets the wait status as soon as the child has ended,
/// after the output it wrote before its end (what grandchildren that keep
/// its output open write later still comes, until its end). A child reaped
/// elsewhere (SIGCHLD ignored, another part of the program waiting for it)
/// is reported once with UNKNOWN_STATUS (-1: WIFEXITED, WIFSIGNALED and
/// WIFSTOPPED are all false for it; statusKnown() false).
///
/// Signals go through the child's pidfd, so they never reach a process that
/// took its number later; with a group or session of its own, kill() and
/// terminate() reach every process of that group, also after the child
/// itself has ended. Only a kernel without pidfds (ENOSYS) makes it watch the
/// loop's SIGCHLD instead, shared by every ChildProcess of that loop.
///
/// One object runs one child at a time: start() again once the exit has
/// been reported starts a new run (output of the earlier run still open is
/// closed then); a failed start() leaves it as it was before (running()
/// false, pid() 0), ready for another try.
///
/// Ownership: owns the pipes, the pidfd and their registrations; not the
/// loop, which must outlive it. A child still running when the object goes
/// is killed (SIGKILL; with a group of its own, the group) and reaped. The
/// object may be destroyed, or started again through a std::optional's
/// emplace(), from any of its callbacks. An exception from a callback leaves
/// run() and loses nothing: the exit is delivered once, lines not yet
/// delivered come on the next turn.
/// Errors: start() throws Exception when the program cannot be started
/// ("Failed to execvp: No such file or directory (PROGRAM)", "Failed to
/// chdir: ...", "Failed to clone3: ...", "Failed to pidfd_open: ...").
/// Thread-safety: the loop's thread only.
/// \ingroup threads
class ChildProcess : public CommonObject {
public:
    /// Gets the wait status (WIFEXITED, WEXITSTATUS, WTERMSIG apply), or UNKNOWN_STATUS.
    using ExitHandler = std::function<void(int status)>;
    /// Gets one line of output, without its line break.
    using LineHandler = std::function<void(std::string_view line)>;

    /// The status of a child that ended but was reaped elsewhere.
    static constexpr int UNKNOWN_STATUS = -1;
    /// The longest line handed out in one piece, by default.
    static constexpr size_t DEFAULT_MAX_LINE = 64 * 1024;

    /// Where the child stands among process groups.
    enum class Group {
        INHERIT, ///< the parent's process group
        PROCESS, ///< a process group of its own (setpgid)
        SESSION, ///< a session of its own, without a terminal (setsid)
    };

    /// How the child is started.
    struct Options {
        /// Its whole environment ("NAME=value" each); unset: the parent's.
        std::optional<std::vector<std::string>> environment;
        /// The folder it starts in; empty: the parent's.
        std::string workingDirectory;
        /// A process group or session of its own, which kill() and terminate() reach as a whole.
        Group group = Group::INHERIT;
        /// A standard input the program writes (writeInput(), closeInput());
        /// false: the parent's.
        bool input = false;
        /// A cgroup v2 group to start in, by path ...
        std::string cgroup;
        /// ... or by an open descriptor of its folder (not owned; -1: none;
        /// cgroup is used when both are set).
        int cgroupFd = -1;
        /// The longest line (or part of one) handed to onStdout/onStderr.
        size_t maxLine = DEFAULT_MAX_LINE;
    };

    /// A child to run argv (argv[0] looked up in PATH) on loop.
    ChildProcess(EventLoop& eventLoop, std::vector<std::string> arguments)
        : ChildProcess(eventLoop, std::move(arguments), Options()) {}

    /// A child to run argv on loop, started as options say.
    ChildProcess(EventLoop& eventLoop, std::vector<std::string> arguments, Options options)
        : loop(eventLoop), argv(std::move(arguments)), settings(std::move(options)) {
        if (settings.maxLine == 0) {
            settings.maxLine = 1;
        }
    }

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /// Kills and reaps a child still running (with a group of its own, the group).
    ~ChildProcess() override {
        *alive = false;
        endRun();
    }

    /// Called with the wait status when the child has ended.
    void onExit(ExitHandler handler) { exitHandler = std::move(handler); }
    /// The child's standard output as lines (set before start()).
    void onStdout(LineHandler handler) { out.handler = std::make_shared<LineHandler>(std::move(handler)); }
    /// The child's standard error as lines (set before start()).
    void onStderr(LineHandler handler) { err.handler = std::make_shared<LineHandler>(std::move(handler)); }

    /// Starts the child. Throws when argv is empty, a child of this object
    /// still runs, a call fails, or the program cannot be run.
    void start() {
        if (argv.empty()) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        if (running()) {
            sys::reject(EBUSY, VELK_HERE, "Failed to start: already running (%s)", program());
        }
        endRun();
        child = 0; // the number of a run before is nothing to this one
        waitStatus = 0;
        reaped = reported = false;
        try {
            launch(__func__);
        } catch (...) {
            endRun();
            child = 0;
            throw;
        }
    }

    /// Sends sig to the child (with a group of its own, to the group); false
    /// when nothing was there to get it.
    bool kill(int sig = SIGTERM) {
        if (child <= 0) {
            return false;
        }
        bool group = settings.group != Group::INHERIT;
        if (pidfd.getFD() >= 0) {
            if (!group && reaped) {
                return false;
            }
            int error = pidfd.signal(sig, group);
            if (error == EINVAL && group) {
                error = pidfd.signal(sig, false); // a kernel without group signals: the child alone
            }
            return error == 0;
        }
        // Without pidfds: the number is ours until the child is reaped.
        return !reaped && sys::kill(group ? -child : child, sig) == 0;
    }

    /// SIGTERM now, SIGKILL after grace unless the child has ended by then
    /// (with a group of its own, SIGKILL to what is left of the group). False
    /// when nothing was there to get SIGTERM.
    bool terminate(std::chrono::milliseconds grace) {
        bool sent = kill(SIGTERM);
        if (sent) {
            killTimer = loop.timer(grace, std::chrono::nanoseconds(0), [this](uint64_t) {
                killTimer.reset();
                if (settings.group != Group::INHERIT || !reaped) {
                    kill(SIGKILL);
                }
            });
        }
        return sent;
    }

    /// Queues data for the child's standard input (Options::input); false
    /// when the input is closed (closeInput(), or the child closed its end:
    /// see inputError()).
    bool writeInput(std::string_view data) {
        if (input.fd.getFD() < 0 || input.closing) {
            return false;
        }
        if (input.queued.empty()) {
            data.remove_prefix(sendInput(data));
        }
        if (input.fd.getFD() < 0) {
            return false;
        }
        input.queued.append(data.data(), data.size());
        updateInput();
        return true;
    }

    /// Ends the child's standard input once what is queued has gone.
    void closeInput() {
        input.closing = true;
        updateInput();
    }

    /// The errno that closed the standard input early (EPIPE: the child
    /// closed its end), 0 otherwise.
    int inputError() const { return input.error; }

    /// The child's process id, 0 before start() and after a failed one.
    pid_t pid() const { return child > 0 ? child : 0; }
    /// True from start() until the exit has been reported.
    bool running() const { return child > 0 && !reported; }
    /// The wait status, once reported (UNKNOWN_STATUS when it was reaped elsewhere).
    int status() const { return waitStatus; }
    /// False when the exit was reported with UNKNOWN_STATUS.
    bool statusKnown() const { return waitStatus != UNKNOWN_STATUS; }
    /// The exit code, or -1 when the child was ended by a signal, its status
    /// is unknown, or it runs.
    int exitCode() const { return reported && statusKnown() && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1; }
    /// The signal that ended the child, or 0.
    int termSignal() const { return reported && statusKnown() && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0; }

private:
    struct Stream {
        std::shared_ptr<LineHandler> handler;
        FileDescriptor fd; // before its watch, which goes first
        EventLoop::Registration watch;
        std::string partial;  // the line begun, at most maxLine bytes
        std::string leftover; // read but not yet split (a handler threw)
        uint64_t received = 0;
    };

    struct Input {
        FileDescriptor fd;
        EventLoop::Registration watch;
        std::string queued;
        size_t sentFrom = 0;
        bool closing = false;
        int error = 0;
    };

    // What the child tells through the report pipe when it cannot go on.
    enum Stage : int { EXEC, CHDIR, CGROUP, GROUP, DESCRIPTORS };
    struct Report {
        int stage;
        int error;
    };

    // The children of one loop watched through its SIGCHLD (kernels without pidfds).
    struct SigchldHub {
        EventLoop::Registration signal;
        std::map<uint64_t, std::function<void()>> waiters;
        uint64_t nextKey = 1;
    };

    static std::map<EventLoop*, std::weak_ptr<SigchldHub>>& hubs() {
        static std::map<EventLoop*, std::weak_ptr<SigchldHub>> all;
        return all;
    }

    // Errors name the program, not just the call.
    const char* program() const { return argv.empty() ? "" : argv[0].c_str(); }

    static int makePipe(FileDescriptor& readEnd, FileDescriptor& writeEnd) {
        int ends[2];
        if (sys::pipe2(ends, O_CLOEXEC) == -1) {
            return errno;
        }
        readEnd.setFD(ends[0]);
        writeEnd.setFD(ends[1]);
        return 0;
    }

    // Throws in start()'s name (where).
    void launch(const char* where) {
        FileDescriptor outWrite, errWrite, inRead, reportRead, reportWrite, cgroupDir;
        for (auto stream : {std::make_pair(&out, &outWrite), std::make_pair(&err, &errWrite)}) {
            if (stream.first->handler) {
                if (int error = makePipe(stream.first->fd, *stream.second)) {
                    sys::reject(error, __FILE__, __LINE__, where, "Failed to pipe2: %s (%s)", sys::errorText(error),
                                program());
                }
                sys::fcntl(stream.first->fd.getFD(), F_SETFL, O_NONBLOCK);
            }
        }
        if (settings.input) {
            // A socket, not a pipe: a write to a child that closed its end
            // fails with EPIPE instead of raising SIGPIPE in this process.
            int ends[2];
            if (sys::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1) {
                int saved = errno;
                sys::reject(saved, __FILE__, __LINE__, where, "Failed to socketpair: %s (%s)", sys::errorText(saved),
                            program());
            }
            input.fd.setFD(ends[0]);
            inRead.setFD(ends[1]);
            sys::fcntl(input.fd.getFD(), F_SETFL, O_NONBLOCK);
            sys::shutdown(input.fd.getFD(), SHUT_RD);
        }
        if (int error = makePipe(reportRead, reportWrite)) {
            sys::reject(error, __FILE__, __LINE__, where, "Failed to pipe2: %s (%s)", sys::errorText(error), program());
        }
        int cgroupFd = settings.cgroupFd;
        if (!settings.cgroup.empty()) {
            cgroupDir.setFD(openCgroup(where));
            cgroupFd = cgroupDir.getFD();
        }
        // Everything the child needs is made before it exists: it only makes calls.
        std::vector<char*> list;
        for (auto& word : argv) {
            list.push_back(&word[0]);
        }
        list.push_back(nullptr);
        std::vector<char*> envList;
        if (settings.environment) {
            for (auto& entry : *settings.environment) {
                envList.push_back(&entry[0]);
            }
            envList.push_back(nullptr);
        }
        Plan plan;
        plan.argv = list.data();
        plan.envp = settings.environment ? envList.data() : nullptr;
        plan.dir = settings.workingDirectory.empty() ? nullptr : settings.workingDirectory.c_str();
        plan.group = settings.group;
        plan.source[0] = inRead.getFD();
        plan.source[1] = outWrite.getFD();
        plan.source[2] = errWrite.getFD();
        plan.report = reportWrite.getFD();

        pid_t made = -1;
        bool intoCgroup = false;
        if (cgroupFd >= 0) {
            clone_args args{};
            int madePidfd = -1;
            args.flags = CLONE_PIDFD | CLONE_INTO_CGROUP;
            args.pidfd = reinterpret_cast<uintptr_t>(&madePidfd);
            args.exit_signal = SIGCHLD;
            args.cgroup = static_cast<uint64_t>(cgroupFd);
            long got = sys::clone3(&args, sizeof(args));
            if (got == 0) {
                runChild(plan, -1); // does not return
            }
            if (got > 0) {
                made = static_cast<pid_t>(got);
                pidfd = PidFd(madePidfd);
                intoCgroup = true;
            } else if (errno != ENOSYS && errno != E2BIG && errno != EINVAL) {
                int saved = errno;
                sys::reject(saved, __FILE__, __LINE__, where, "Failed to clone3: %s (%s)", sys::errorText(saved),
                            program());
            }
        }
        if (made == -1) {
            made = sys::fork();
            if (made == -1) {
                int saved = errno;
                sys::reject(saved, __FILE__, __LINE__, where, "Failed to fork: %s (%s)", sys::errorText(saved),
                            program());
            }
            if (made == 0) {
                runChild(plan, cgroupFd); // does not return
            }
        }
        child = made;
        outWrite.close();
        errWrite.close();
        inRead.close();
        reportWrite.close();
        cgroupDir.close();

        int opened = intoCgroup ? 0 : pidfd.open(child);
        Report report{};
        ssize_t got;
        do {
            got = sys::read(reportRead.getFD(), &report, sizeof(report));
        } while (got == -1 && errno == EINTR);
        if (opened != 0 && opened != ENOSYS && opened != ESRCH) {
            // No pidfd (EMFILE, EPERM): the number is still ours, unreaped.
            sys::kill(child, SIGKILL);
            reapBlocking();
            sys::reject(opened, __FILE__, __LINE__, where, "Failed to pidfd_open: %s (%s)", sys::errorText(opened),
                        program());
        }
        if (got == static_cast<ssize_t>(sizeof(report))) {
            reapBlocking();
            failedStart(report, where);
        }
        for (Stream* stream : {&out, &err}) {
            if (stream->fd.getFD() >= 0) {
                stream->watch =
                    loop.io(stream->fd.getFD(), EventLoop::READABLE, [this, stream](uint32_t) { readStream(*stream); });
            }
        }
        updateInput();
        if (pidfd.getFD() >= 0) {
            exitWatch = loop.io(pidfd.getFD(), EventLoop::READABLE, [this](uint32_t) { ended(); });
        } else if (opened == ESRCH) {
            // Ended and reaped elsewhere before it could be opened.
            reaped = true;
            waitStatus = UNKNOWN_STATUS;
            resumeLater();
        } else {
            watchSigchld();
        }
    }

    [[noreturn]] void failedStart(const Report& report, const char* where) {
        int error = report.error;
        const char* why = sys::errorText(error);
        switch (report.stage) {
        case CHDIR:
            sys::reject(error, __FILE__, __LINE__, where, "Failed to chdir: %s (%s)", why,
                        settings.workingDirectory.c_str());
        case CGROUP:
            sys::reject(error, __FILE__, __LINE__, where, "Failed to move into the cgroup: %s (%s)", why, program());
        case GROUP:
            sys::reject(error, __FILE__, __LINE__, where, "Failed to start a process group: %s (%s)", why, program());
        case DESCRIPTORS:
            sys::reject(error, __FILE__, __LINE__, where, "Failed to set up the standard descriptors: %s (%s)", why,
                        program());
        default:
            if (settings.environment) {
                sys::reject(error, __FILE__, __LINE__, where, "Failed to execvpe: %s (%s)", why, program());
            }
            sys::reject(error, __FILE__, __LINE__, where, "Failed to execvp: %s (%s)", why, program());
        }
    }

    int openCgroup(const char* where) {
        int fd = sys::open(settings.cgroup.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd == -1) {
            int saved = errno;
            sys::reject(saved, __FILE__, __LINE__, where, "Failed to open the cgroup: %s (%s)", sys::errorText(saved),
                        settings.cgroup.c_str());
        }
        return fd;
    }

    // The child's half, prepared before fork.
    struct Plan {
        char** argv = nullptr;
        char** envp = nullptr;
        const char* dir = nullptr;
        Group group = Group::INHERIT;
        int source[3] = {-1, -1, -1}; // what becomes 0, 1, 2 (-1: the parent's)
        int report = -1;
    };

    [[noreturn]] static void tell(int report, int stage, int error) {
        Report record{stage, error};
        ssize_t ignored = sys::write(report, &record, sizeof(record));
        (void)ignored;
        _exit(127);
    }

    // In the child: only async-signal-safe calls until exec.
    [[noreturn]] static void runChild(Plan plan, int cgroupFd) {
        detail::defaultSignalsInChild();
        // The report pipe and every source off 0-2 first, so that no dup2
        // onto a standard number overwrites one still needed.
        if (plan.report < 3) {
            plan.report = sys::fcntl(plan.report, F_DUPFD_CLOEXEC, 3);
            if (plan.report == -1) {
                _exit(127);
            }
        }
        for (int& source : plan.source) {
            if (source >= 0 && source < 3 && (source = sys::fcntl(source, F_DUPFD_CLOEXEC, 3)) == -1) {
                tell(plan.report, DESCRIPTORS, errno);
            }
        }
        if (plan.group == Group::SESSION && sys::setsid() == -1) {
            tell(plan.report, GROUP, errno);
        }
        if (plan.group == Group::PROCESS && sys::setpgid(0, 0) == -1) {
            tell(plan.report, GROUP, errno);
        }
        if (cgroupFd >= 0) {
            int procs = sys::openat(cgroupFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
            if (procs == -1 || sys::write(procs, "0", 1) != 1) {
                tell(plan.report, CGROUP, errno);
            }
        }
        if (plan.dir != nullptr && sys::chdir(plan.dir) == -1) {
            tell(plan.report, CHDIR, errno);
        }
        for (int target = 0; target < 3; target++) {
            int source = plan.source[target];
            if (source >= 0) {
                if (sys::dup2(source, target) == -1) {
                    tell(plan.report, DESCRIPTORS, errno);
                }
                continue;
            }
            // The parent's own: a closed (or close-on-exec) one becomes /dev/null.
            int flags = sys::fcntl(target, F_GETFD);
            if (flags != -1 && (flags & FD_CLOEXEC) == 0) {
                continue;
            }
            // Close-on-exec, so that the copy left behind goes with the others.
            int null = sys::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null == -1 || (null == target ? sys::fcntl(target, F_SETFD, 0) : sys::dup2(null, target)) == -1) {
                tell(plan.report, DESCRIPTORS, errno);
            }
        }
        // Everything but 0-2 and the report pipe (close-on-exec) goes.
        if (plan.report > 3) {
            closeFrom(3, static_cast<unsigned>(plan.report) - 1);
        }
        closeFrom(static_cast<unsigned>(plan.report) + 1, ~0u);
        if (plan.envp != nullptr) {
            sys::execvpe(plan.argv[0], plan.argv, plan.envp);
        } else {
            sys::execvp(plan.argv[0], plan.argv);
        }
        tell(plan.report, EXEC, errno);
    }

    // Closes first..last; without close_range they are marked close-on-exec
    // instead, so exec closes them all the same.
    static void closeFrom(unsigned first, unsigned last) {
        if (sys::close_range(first, last, 0) == 0) {
            return;
        }
        rlimit open{};
        rlim_t most = sys::getrlimit(RLIMIT_NOFILE, &open) == 0 ? open.rlim_cur : 1024;
        unsigned end = most != RLIM_INFINITY && most - 1 < last ? static_cast<unsigned>(most - 1) : last;
        for (unsigned fd = first; fd <= end && fd != ~0u; fd++) {
            sys::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
    }

    // Waits for a child that is known to end now (it failed before exec, or was killed).
    void reapBlocking() {
        int ignored;
        if (pidfd.getFD() >= 0) {
            siginfo_t info{};
            while (sys::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.getFD()), &info, WEXITED) ==
                       -1 &&
                   errno == EINTR) {
            }
        } else {
            while (sys::waitpid(child, &ignored, 0) == -1 && errno == EINTR) {
            }
        }
        reaped = true;
    }

    // Drops everything of the current run: a child still running is killed
    // and reaped (with a group of its own, the group is killed).
    void endRun() {
        if (child > 0 && (!reaped || settings.group != Group::INHERIT)) {
            bool wasReaped = reaped;
            kill(SIGKILL);
            if (!wasReaped) {
                reapBlocking();
            }
        }
        killTimer.reset();
        resumeTimer.reset();
        retryTimer.reset();
        exitWatch.reset();
        leaveSigchld();
        for (Stream* stream : {&out, &err}) {
            closeStream(*stream);
        }
        input.watch.reset();
        input.fd.close();
        input.queued.clear();
        input.sentFrom = 0;
        input.closing = false;
        input.error = 0;
        pidfd.close();
    }

    static void closeStream(Stream& stream) {
        stream.watch.reset();
        stream.fd.close();
        stream.partial.clear();
        stream.leftover.clear();
    }

    // ------------------------------------------------------------------ output

    // Hands line to the stream's handler; false when the object is gone.
    bool emit(Stream& stream, std::string_view line) {
        std::shared_ptr<LineHandler> handler = stream.handler; // the handler may replace or destroy it
        std::shared_ptr<bool> token = alive;
        (*handler)(line);
        return *token;
    }

    // Splits data into lines; false when the object is gone. A handler that
    // throws leaves what follows its line in leftover, for the next turn.
    bool split(Stream& stream, const char* data, size_t size) {
        const size_t most = settings.maxLine;
        size_t from = 0;
        std::shared_ptr<bool> token = alive;
        try {
            while (from < size) {
                const void* found = memchr(data + from, '\n', size - from);
                size_t end = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - data) : size;
                if (stream.partial.empty() && found != nullptr && end - from <= most) {
                    size_t begin = from;
                    from = end + 1;
                    if (!emit(stream, std::string_view(data + begin, end - begin))) {
                        return false;
                    }
                    continue;
                }
                while (from < end) {
                    if (stream.partial.size() == most) {
                        if (!emitPartial(stream)) {
                            return false;
                        }
                    }
                    size_t take = std::min(most - stream.partial.size(), end - from);
                    stream.partial.append(data + from, take);
                    from += take;
                }
                if (found == nullptr) {
                    break;
                }
                from = end + 1;
                if (!emitPartial(stream)) {
                    return false;
                }
            }
        } catch (...) {
            if (*token) {
                stream.leftover.assign(data + from, size - from);
                resumeLater();
            }
            throw;
        }
        return true;
    }

    // The line begun, handed out and cleared; false when the object is gone.
    bool emitPartial(Stream& stream) {
        std::string line;
        line.swap(stream.partial);
        std::shared_ptr<bool> token = alive;
        struct Back {
            std::string& line;
            Stream& stream;
            std::shared_ptr<bool>& token;
            ~Back() {
                if (*token) {
                    line.clear();
                    stream.partial.swap(line); // keeps the buffer for the next line
                }
            }
        } back{line, stream, token};
        return emit(stream, line);
    }

    // Splits what a throwing handler left; false when the object is gone.
    bool takeLeftover(Stream& stream) {
        if (stream.leftover.empty()) {
            return true;
        }
        std::string rest;
        rest.swap(stream.leftover);
        return split(stream, rest.data(), rest.size());
    }

    // One read; false when the object is gone. At the end of the stream the
    // last line goes out and the stream is closed.
    enum Read { MORE, DRAINED, CLOSED, GONE };
    Read readOnce(Stream& stream) {
        if (!takeLeftover(stream)) {
            return GONE;
        }
        char data[65536];
        ssize_t got;
        do {
            got = sys::read(stream.fd.getFD(), data, sizeof(data));
        } while (got == -1 && errno == EINTR);
        if (got > 0) {
            stream.received += static_cast<uint64_t>(got);
            return split(stream, data, static_cast<size_t>(got)) ? MORE : GONE;
        }
        if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return DRAINED;
        }
        // The end (or an error, which ends it just the same).
        stream.watch.reset();
        stream.fd.close();
        if (!stream.partial.empty() && !emitPartial(stream)) {
            return GONE;
        }
        return CLOSED;
    }

    // The exit is reported on its own, whatever the stream does.
    void readStream(Stream& stream) { readOnce(stream); }

    // Reads what the child wrote before its end (what the pipe held then,
    // and the end of the stream if it has come), so that a grandchild that
    // keeps writing cannot hold the exit back; false when the object is gone.
    bool drain(Stream& stream) {
        if (stream.fd.getFD() < 0) {
            return takeLeftover(stream);
        }
        int pending = 0;
        if (sys::ioctl(stream.fd.getFD(), FIONREAD, &pending) == -1 || pending < 0) {
            pending = 0;
        }
        uint64_t goal = stream.received + static_cast<uint64_t>(pending);
        Read result;
        do {
            result = readOnce(stream);
        } while (result == MORE && stream.received < goal);
        if (result == MORE) {
            result = readOnce(stream); // the end, if it is there
        }
        return result != GONE;
    }

    // ------------------------------------------------------------------ input

    size_t sendInput(std::string_view data) {
        int error = 0;
        size_t total = detail::sendNow(input.fd.getFD(), data, error);
        if (error != 0) {
            input.error = error;
            input.watch.reset();
            input.fd.close();
            input.queued.clear();
            input.sentFrom = 0;
        }
        return total;
    }

    void updateInput() {
        if (input.fd.getFD() < 0) {
            return;
        }
        bool waiting = input.sentFrom < input.queued.size();
        if (!waiting && input.closing) {
            input.watch.reset();
            input.fd.close();
            return;
        }
        if (waiting && !input.watch) {
            input.watch = loop.io(input.fd.getFD(), EventLoop::WRITABLE, [this](uint32_t) {
                input.sentFrom += sendInput(std::string_view(input.queued).substr(input.sentFrom));
                if (input.sentFrom == input.queued.size()) {
                    input.queued.clear();
                    input.sentFrom = 0;
                }
                updateInput();
            });
        } else if (!waiting && input.watch) {
            input.watch.reset();
        }
    }

    // ------------------------------------------------------------------ the exit

    // The pidfd turned readable: the child has ended.
    void ended() {
        int got = 0;
        switch (pidfd.waitChild(got)) {
        case PidFd::STATUS:
            waitStatus = got;
            break;
        case PidFd::UNKNOWN:
            waitStatus = UNKNOWN_STATUS;
            break;
        case PidFd::NOT_YET:
            // Readable before it can be waited for: look again shortly, without spinning.
            exitWatch.reset();
            retryTimer = loop.timer(std::chrono::milliseconds(1), std::chrono::nanoseconds(0), [this](uint64_t) {
                retryTimer.reset();
                ended();
            });
            return;
        }
        exitWatch.reset();
        reaped = true;
        settle();
    }

    // In SIGCHLD mode: whether the child has ended.
    void reapByNumber() {
        if (reaped) {
            return;
        }
        int got = 0;
        pid_t done;
        do {
            done = sys::waitpid(child, &got, WNOHANG);
        } while (done == -1 && errno == EINTR);
        if (done == 0) {
            return;
        }
        reaped = true;
        waitStatus = done == child ? got : UNKNOWN_STATUS;
        leaveSigchld();
        settle();
    }

    // Reports the exit once, after the output written before it.
    void settle() {
        if (!reaped || reported) {
            return;
        }
        std::shared_ptr<bool> token = alive;
        try {
            for (Stream* stream : {&out, &err}) {
                if (!drain(*stream)) {
                    return;
                }
            }
        } catch (...) {
            if (*token) {
                resumeLater(); // the exit follows the lines still due
            }
            throw;
        }
        reported = true;
        ExitHandler call = exitHandler; // the handler may destroy or restart this object
        if (call) {
            call(waitStatus);
        }
    }

    // Takes up, on the next turn, what a throwing handler left.
    void resumeLater() {
        if (resumeTimer) {
            return;
        }
        resumeTimer = loop.defer([this] {
            resumeTimer.reset();
            std::shared_ptr<bool> token = alive;
            for (Stream* stream : {&out, &err}) {
                if (stream->fd.getFD() >= 0 || !stream->leftover.empty()) {
                    if (!takeLeftover(*stream)) {
                        return;
                    }
                    if (stream->fd.getFD() < 0 && !stream->partial.empty() && !emitPartial(*stream)) {
                        return;
                    }
                }
            }
            settle();
        });
    }

    void watchSigchld() {
        auto& all = hubs();
        std::shared_ptr<SigchldHub> hub = all[&loop].lock();
        if (!hub) {
            hub = std::make_shared<SigchldHub>();
            std::weak_ptr<SigchldHub> weak = hub;
            hub->signal = loop.signal(SIGCHLD, [weak](const signalfd_siginfo&) {
                std::shared_ptr<SigchldHub> held = weak.lock(); // kept while its children are asked
                if (!held) {
                    return;
                }
                std::vector<uint64_t> keys;
                for (const auto& waiter : held->waiters) {
                    keys.push_back(waiter.first);
                }
                for (uint64_t key : keys) {
                    auto found = held->waiters.find(key);
                    if (found != held->waiters.end()) {
                        std::function<void()> ask = found->second;
                        ask();
                    }
                }
            });
            all[&loop] = hub;
        }
        sigchldKey = hub->nextKey++;
        hub->waiters.emplace(sigchldKey, [this] { reapByNumber(); });
        sigchld = hub;
        reapByNumber(); // it may have ended before the signal was blocked
    }

    void leaveSigchld() {
        if (!sigchld) {
            return;
        }
        sigchld->waiters.erase(sigchldKey);
        bool last = sigchld->waiters.empty();
        sigchld.reset();
        if (last) {
            auto& all = hubs();
            auto found = all.find(&loop);
            if (found != all.end() && found->second.expired()) {
                all.erase(found);
            }
        }
    }

    EventLoop& loop;
    std::vector<std::string> argv;
    Options settings;
    ExitHandler exitHandler;
    PidFd pidfd; // before the registrations on it
    Stream out;
    Stream err;
    Input input;
    EventLoop::Registration exitWatch;
    EventLoop::Registration killTimer;
    EventLoop::Registration resumeTimer; // deferred work
    EventLoop::Registration retryTimer;
    std::shared_ptr<SigchldHub> sigchld;
    uint64_t sigchldKey = 0;
    pid_t child = 0;
    bool reaped = false;
    bool reported = false;
    int waitStatus = 0;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace VELK
