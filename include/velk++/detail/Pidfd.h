// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/FileDescriptor.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace VELK {
namespace detail {

/// The kernel's pidfd information record, as far as the exit status goes
/// (the 64 bytes it first published; the kernel fills no more than the size
/// the request spells):
///
/// ```
///  0      8          16    20     24     28                 56          60
///  | mask | cgroupid | pid | tgid | ppid | r/e/s/fs uid,gid | exit_code | (end 64)
/// ```
///
/// The caller sets mask to what it asks for; the kernel sets it to what it
/// filled. The exit bit comes only once the process has been reaped (not
/// while it is a zombie), and then the ids are no longer filled.
struct PidfdInfo {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t pid;
    uint32_t tgid;
    uint32_t ppid;
    uint32_t ruid;
    uint32_t rgid;
    uint32_t euid;
    uint32_t egid;
    uint32_t suid;
    uint32_t sgid;
    uint32_t fsuid;
    uint32_t fsgid;
    int32_t exitCode;
};
static_assert(sizeof(PidfdInfo) == 64, "the first published pidfd information record is 64 bytes");

/// The exit bit of PidfdInfo::mask.
constexpr uint64_t PIDFD_INFO_EXIT_BIT = uint64_t(1) << 3;
/// ioctl(PIDFD_GET_INFO) for the 64-byte record.
constexpr unsigned long PIDFD_GET_INFO_REQUEST = _IOWR(0xFF, 11, PidfdInfo);
/// pidfd_send_signal's flag that signals the process group of the pidfd's process.
constexpr unsigned PIDFD_SIGNAL_GROUP = 1u << 2;

/// One process's pidfd: open, signal, read the exit, reap a child of ours.
/// The one pidfd code of ChildProcess and ProcessWatcher.
///
/// A pidfd names one process for good: a signal sent through it never
/// reaches a process that took the number later, and a wait through it
/// never reaps another child.
///
/// Ownership: owns the descriptor (a FileDescriptor). Errors: every call
/// returns the system's answer (an errno, or -1 with errno); the owner
/// throws in its own words. Thread-safety: one thread at a time.
class Pidfd : public FileDescriptor {
public:
    /// What an exit query found.
    enum Ended {
        NOT_YET, ///< the process runs (or is a zombie nobody has reaped yet)
        STATUS,  ///< ended; the wait status is known
        UNKNOWN, ///< ended, but the status is gone (reaped elsewhere) or the kernel cannot tell
    };

    Pidfd() = default;
    explicit Pidfd(int descriptor) : FileDescriptor(descriptor) {}

    /// pidfd_open(pid): 0 and the descriptor held, or the errno (ENOSYS where
    /// the kernel has no pidfd, ESRCH for no such process).
    int open(pid_t pid) {
        int made = sys::pidfd_open(pid, 0);
        if (made == -1) {
            return errno;
        }
        setFD(made); // pidfds are close-on-exec from the start
        return 0;
    }

    /// Sends sig to the process, or to its whole process group (which the
    /// pidfd reaches even once its leader is gone); 0 or the errno (ESRCH:
    /// nothing is left to signal; EINVAL for a group on a kernel that cannot).
    int signal(int sig, bool group) {
        if (sys::pidfd_send_signal(fd, sig, nullptr, group ? PIDFD_SIGNAL_GROUP : 0) == -1) {
            return errno;
        }
        return 0;
    }

    /// Waits without blocking for a child of ours: STATUS with status (and
    /// the child reaped, unless peek), NOT_YET, or UNKNOWN when the child is
    /// no longer there to wait for (reaped elsewhere, SIGCHLD ignored) or is
    /// not ours.
    Ended waitChild(int& status, bool peek = false) {
        siginfo_t info{};
        int options = WEXITED | WNOHANG | (peek ? WNOWAIT : 0);
        int done;
        do {
            done = sys::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, options);
        } while (done == -1 && errno == EINTR);
        if (done == -1) {
            return UNKNOWN;
        }
        if (info.si_pid == 0) {
            return NOT_YET;
        }
        status = statusOf(info);
        return STATUS;
    }

    /// The exit status of any process as the kernel keeps it once its reaper
    /// has reaped it: STATUS, NOT_YET (still there, perhaps as a zombie), or
    /// UNKNOWN where the kernel cannot tell (no such request).
    Ended exitInfo(int& status) {
        PidfdInfo info{};
        info.mask = PIDFD_INFO_EXIT_BIT;
        if (sys::ioctl(fd, PIDFD_GET_INFO_REQUEST, &info) == -1) {
            // ESRCH: gone without an exit record to give.
            return errno == ENOTTY || errno == EINVAL || errno == ENOSYS || errno == ESRCH ? UNKNOWN : NOT_YET;
        }
        if ((info.mask & PIDFD_INFO_EXIT_BIT) == 0) {
            return NOT_YET;
        }
        status = info.exitCode;
        return STATUS;
    }

    /// The wait status (as waitpid gives it) of a waitid record.
    static int statusOf(const siginfo_t& info) {
        switch (info.si_code) {
        case CLD_EXITED:
            return (info.si_status & 0xff) << 8;
        case CLD_KILLED:
            return info.si_status & 0x7f;
        case CLD_DUMPED:
            return (info.si_status & 0x7f) | 0x80;
        default:
            return 0;
        }
    }
};

} // namespace detail
} // namespace VELK
