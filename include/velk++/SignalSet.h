// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

namespace VELK {

/// One sigset_t with the set operations, the signal waits and the process
/// mask.
///
/// Ownership: holds the set by value. Errors: add() and del() throw (EINVAL,
/// with the system's error text) for a number that is no signal or that no
/// process can block (SIGKILL, SIGSTOP); the waits and mask calls return the
/// system calls' results. Thread-safety: an object is used by one thread at
/// a time; distinct objects are independent.
/// \ingroup threads
class SignalSet : public CommonObject {
public:
    /// An empty set.
    SignalSet() { sigemptyset(&set); }

    /// Empties the set.
    void emptify() { sigemptyset(&set); }
    /// Adds a signal; an invalid or unblockable number throws.
    void add(int signo) {
        if (!blockable(signo) || sigaddset(&set, signo) != 0) {
            sys::fail(EINVAL, VELK_HERE, "Invalid signal number %d: ", signo);
        }
    }
    /// Puts every signal into the set.
    void fill() { sigfillset(&set); }
    /// Takes a signal out; an invalid or unblockable number throws.
    void del(int signo) {
        if (!blockable(signo) || sigdelset(&set, signo) != 0) {
            sys::fail(EINVAL, VELK_HERE, "Invalid signal number %d: ", signo);
        }
    }
    /// Non-zero when the signal is in the set.
    int isMember(int signo) const { return sigismember(&set, signo) == 1; }

    /// A copy of the set.
    sigset_t getSet() const { return set; }

    /// True for a signal number a thread can block and wait for.
    static bool blockable(int signo) { return signo >= 1 && signo <= SIGRTMAX && signo != SIGKILL && signo != SIGSTOP; }

    /// The signal number taken, or -1 with errno set.
    int wait(siginfo_t& info) { return sys::sigwaitinfo(&set, &info); }

    /// 0 with the signal in signo, or an error number (sigwait sets no errno).
    int wait(int& signo) { return sigwait(&set, &signo); }

    /// The signal number, or -1 with errno EAGAIN when the time-out passed.
    int wait(siginfo_t& info, timespec& timeout) { return sys::sigtimedwait(&set, &info, &timeout); }
    /// As above, with an optional siginfo.
    int wait(siginfo_t* info, timespec& timeout) { return sys::sigtimedwait(&set, info, &timeout); }

    /// sigprocmask(how, set, oldset); its result.
    int procMask(int how, sigset_t* oldset = nullptr) { return sys::sigprocmask(how, &set, oldset); }
    /// Blocks the set; sigprocmask's result.
    int block(sigset_t* oldset = nullptr) { return procMask(SIG_BLOCK, oldset); }
    /// Unblocks the set; sigprocmask's result.
    int unblock(sigset_t* oldset = nullptr) { return procMask(SIG_UNBLOCK, oldset); }
    /// Makes the set the mask; sigprocmask's result.
    int setMask(sigset_t* oldset = nullptr) { return procMask(SIG_SETMASK, oldset); }

    /// Blocks every signal the system lets a process block (not SIGKILL, SIGSTOP).
    void blockAll() {
        sigset_t all;
        sigfillset(&all);
        sys::sigprocmask(SIG_BLOCK, &all, nullptr);
    }

private:
    sigset_t set;
};

} // namespace VELK
