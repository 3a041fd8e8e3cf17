// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/SignalSet.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/signalfd.h>
#include <unistd.h>

namespace VELK {

/// A set of exactly one signal. Making the object blocks that signal in the
/// calling thread, so the signal waits here instead of being delivered.
///
/// Besides the plain waits, waitUnlessStopped() waits on a signalfd of the
/// signal beside a private wake-up counter, so stop() from another thread
/// ends that wait at once.
///
/// Ownership: owns its signalfd and its wake-up counter. Errors: the
/// constructor throws for an invalid or unblockable number (EINVAL, with the
/// system's error text) and when the descriptors cannot be made; the waits
/// return the system calls' results. Thread-safety: stop() may be called
/// from any thread; a wait from one thread at a time.
/// \ingroup threads
class Signal : public CommonObject {
public:
    /// Blocks signo in the calling thread; throws for a number that no thread can block.
    explicit Signal(int signo) : descriptor(SignalDescriptor::tryCreate(blockOnly(signo), SFD_CLOEXEC | SFD_NONBLOCK)) {
        if (descriptor.getFD() == -1) {
            sys::fail(errno, VELK_HERE, "Failed to signalfd: ");
        }
    }

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    /// sigwaitinfo for the signal: its number, or -1 with errno set.
    int wait(siginfo_t& info) { return sigset.wait(info); }
    /// sigwait for the signal: 0 with the number in signo, or an error number.
    int wait(int& signo) { return sigset.wait(signo); }

    /// A wait of at most seconds + nanoseconds; -1 with errno EAGAIN on time-out.
    int wait(siginfo_t& info, int seconds, int nanoseconds) {
        timespec timeout;
        timeout.tv_sec = seconds;
        timeout.tv_nsec = nanoseconds;
        return sigset.wait(info, timeout);
    }

    /// Waits for the signal or for stop(): the signal number with info
    /// filled (number, code, sender pid and uid, value), 0 once stopped, -1
    /// with errno when the wait failed.
    int waitUnlessStopped(siginfo_t& info) {
        for (;;) {
            detail::WakeUp::Ready ready = wake.wait(descriptor.getFD(), -1);
            if (ready == detail::WakeUp::RUNG) {
                return 0;
            }
            if (ready == detail::WakeUp::FAILED) {
                return -1;
            }
            signalfd_siginfo record;
            ssize_t n = sys::read(descriptor.getFD(), &record, sizeof(record));
            if (n == -1 && (errno == EAGAIN || errno == EINTR)) {
                continue; // another wait took it first
            }
            if (n != static_cast<ssize_t>(sizeof(record))) {
                if (n >= 0) {
                    errno = EIO;
                }
                return -1;
            }
            memset(&info, 0, sizeof(info));
            info.si_signo = static_cast<int>(record.ssi_signo);
            info.si_errno = record.ssi_errno;
            info.si_code = record.ssi_code;
            info.si_pid = static_cast<pid_t>(record.ssi_pid);
            info.si_uid = static_cast<uid_t>(record.ssi_uid);
            info.si_value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(record.ssi_ptr));
            return info.si_signo;
        }
    }

    /// Ends the current and every later waitUnlessStopped() at once.
    void stop() { wake.ring(); }

    using CommonObject::toString;

    /// The name of a signal number; "" for a number without one.
    static const char* toString(int signo) {
        static const Table table = makeTable();
        KeyNamePairs<int> names(table.rows, ROWS);
        return names.match(signo);
    }

    /// Makes the process ignore signo.
    static void ignore(int signo) { ::signal(signo, SIG_IGN); }

    /// Sends signo to the process pid (kill(2)); the result is the system call's.
    static int raise(int pid, int signo) { return sys::kill(static_cast<pid_t>(pid), signo); }

private:
    static const int ROWS = 62;

    struct Table {
        Pair<int, const char*> rows[ROWS];
    };

    // The real-time numbers are the C library's run-time values, so the rows
    // from 32 on are filled when the table is first made (once, thread-safe).
    static Table makeTable() {
        static const char* const fixed[31] = {
            "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
            "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
            "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
            "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
        static const char* const low[16] = {"SIGRTMIN",    "SIGRTMIN+1",  "SIGRTMIN+2",  "SIGRTMIN+3",
                                            "SIGRTMIN+4",  "SIGRTMIN+5",  "SIGRTMIN+6",  "SIGRTMIN+7",
                                            "SIGRTMIN+8",  "SIGRTMIN+9",  "SIGRTMIN+10", "SIGRTMIN+11",
                                            "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14", "SIGRTMIN+15"};
        static const char* const high[15] = {"SIGRTMAX-14", "SIGRTMAX-13", "SIGRTMAX-12", "SIGRTMAX-11", "SIGRTMAX-10",
                                             "SIGRTMAX-9",  "SIGRTMAX-8",  "SIGRTMAX-7",  "SIGRTMAX-6",  "SIGRTMAX-5",
                                             "SIGRTMAX-4",  "SIGRTMAX-3",  "SIGRTMAX-2",  "SIGRTMAX-1",  "SIGRTMAX"};
        Table table;
        int row = 0;
        for (int i = 0; i < 31; i++, row++) {
            table.rows[row].first = i + 1;
            table.rows[row].second = fixed[i];
        }
        const int rtmin = SIGRTMIN;
        const int rtmax = SIGRTMAX;
        for (int i = 0; i < 16; i++, row++) {
            table.rows[row].first = rtmin + i;
            table.rows[row].second = low[i];
        }
        for (int i = 0; i < 15; i++, row++) {
            table.rows[row].first = rtmax - 14 + i;
            table.rows[row].second = high[i];
        }
        return table;
    }

    // The set of signo alone, blocked in the calling thread before the
    // descriptor is made, so no signal slips past it to a handler.
    sigset_t blockOnly(int signo) {
        sigset.emptify();
        sigset.add(signo);
        sigset.block();
        return sigset.getSet();
    }

    SignalSet sigset;
    SignalDescriptor descriptor;
    detail::WakeUp wake;
};

} // namespace VELK
