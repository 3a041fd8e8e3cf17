// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Pidfd.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sys/types.h>
#include <utility>

namespace VELK {

/// The end of any process, ours or not, reported on an EventLoop.
///
/// ```
/// VELK::ProcessWatcher watcher(pid, [&](std::optional<int> status) {
///     if (status && WIFEXITED(*status)) printf("exit %d\n", WEXITSTATUS(*status));
///     else puts("ended");
///     loop.stop();
/// });
/// watcher.attach(loop);
/// loop.run();
/// ```
///
/// The process is named by a pidfd opened at construction, so a number the
/// kernel hands to a new process later is never mistaken for it. onExit runs
/// once, with the wait status (WIFEXITED, WEXITSTATUS, WTERMSIG apply) where
/// the kernel gives it: for a process that is not our child, once its reaper
/// has reaped it (a zombie's status is not public yet, so the watcher asks
/// again on the loop, 5 ms after, then at doubling gaps up to 250 ms, for at
/// most 30 s); for a child of ours, at once, without reaping it. std::nullopt
/// when the status cannot be had (a kernel without the pidfd exit record, a
/// zombie nobody reaps within that time).
///
/// Ownership: owns the pidfd and its registrations; not the loop, which
/// must outlive the attachment. The watcher may be destroyed from onExit.
/// Errors: the constructor throws Exception, ESRCH for a pid that does not
/// exist ("Failed to pidfd_open: No such process (pid 123)"), EINVAL for a
/// pid that is not positive. Thread-safety: the loop's thread only.
/// \ingroup threads
class ProcessWatcher : public CommonObject {
public:
    /// Gets the wait status, or std::nullopt when it cannot be had.
    using ExitHandler = std::function<void(std::optional<int> status)>;

    /// Opens the process pid; watch it with attach().
    ProcessWatcher(pid_t pid, ExitHandler onExit) : process(pid), handler(std::move(onExit)) {
        if (pid <= 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument (pid %d)", static_cast<int>(pid));
        }
        if (int error = pidfd.open(pid)) {
            sys::reject(error, VELK_HERE, "Failed to pidfd_open: %s (pid %d)", sys::errorText(error),
                        static_cast<int>(pid));
        }
    }

    ProcessWatcher(const ProcessWatcher&) = delete;
    ProcessWatcher& operator=(const ProcessWatcher&) = delete;

    /// Reports the end on loop (at once on its next turn when it has ended already).
    void attach(EventLoop& eventLoop) {
        detach();
        loop = &eventLoop;
        if (!reported) {
            watch = eventLoop.io(pidfd.getFD(), EventLoop::READABLE, [this](uint32_t) { ended(); });
        }
    }

    /// Stops watching (a pending retry too); attach() takes it up again.
    void detach() {
        watch.reset();
        retry.reset();
        loop = nullptr;
    }

    /// The process watched.
    pid_t pid() const { return process; }
    /// True once onExit has been called.
    bool done() const { return reported; }

private:
    static constexpr std::chrono::milliseconds FIRST_GAP{5};
    static constexpr std::chrono::milliseconds LONGEST_GAP{250};
    static constexpr std::chrono::seconds GIVE_UP{30};

    // The pidfd turned readable: the process has ended.
    void ended() {
        watch.reset();
        gap = FIRST_GAP;
        waited = std::chrono::milliseconds(0);
        settle();
    }

    void settle() {
        int status = 0;
        // A child of ours: its status without reaping it (its owner does).
        if (pidfd.waitChild(status, true) == detail::Pidfd::STATUS) {
            report(status);
            return;
        }
        switch (pidfd.exitInfo(status)) {
        case detail::Pidfd::STATUS:
            report(status);
            return;
        case detail::Pidfd::UNKNOWN:
            report(std::nullopt);
            return;
        case detail::Pidfd::NOT_YET:
            break;
        }
        if (waited >= GIVE_UP || loop == nullptr) {
            report(std::nullopt);
            return;
        }
        // A zombie whose reaper has not reaped it yet: ask again later.
        retry = loop->timer(gap, std::chrono::nanoseconds(0), [this](uint64_t) {
            retry.reset();
            settle();
        });
        waited += gap;
        gap = std::min(gap * 2, LONGEST_GAP);
    }

    // Once; nothing of this object is touched after the call (it may destroy it).
    void report(std::optional<int> status) {
        reported = true;
        ExitHandler call = std::move(handler);
        if (call) {
            call(status);
        }
    }

    pid_t process;
    ExitHandler handler;
    detail::Pidfd pidfd;
    EventLoop* loop = nullptr;
    EventLoop::Registration watch;
    EventLoop::Registration retry;
    std::chrono::milliseconds gap = FIRST_GAP;
    std::chrono::milliseconds waited{0};
    bool reported = false;
};

} // namespace VELK
