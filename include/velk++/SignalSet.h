// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cerrno>
#include <csignal>
#include <ctime>

namespace VELK {

// One sigset_t with the set operations, the signal waits and the process
// mask. Failures come back as the system calls' results; nothing throws.
class SignalSet : public CommonObject {
public:
    SignalSet() { sigemptyset(&set); }

    void emptify() { sigemptyset(&set); }
    void add(int signo) { sigaddset(&set, signo); }
    void fill() { sigfillset(&set); }
    void del(int signo) { sigdelset(&set, signo); }
    int isMember(int signo) const { return sigismember(&set, signo) == 1; }

    sigset_t getSet() const { return set; }

    // The signal number taken, or -1 with errno set.
    int wait(siginfo_t& info) { return sigwaitinfo(&set, &info); }

    // 0 with the signal in signo, or an error number (sigwait sets no errno).
    int wait(int& signo) { return sigwait(&set, &signo); }

    // The signal number, or -1 with errno EAGAIN when the time-out passed.
    int wait(siginfo_t& info, timespec& timeout) { return sigtimedwait(&set, &info, &timeout); }
    int wait(siginfo_t* info, timespec& timeout) { return sigtimedwait(&set, info, &timeout); }

    int procMask(int how, sigset_t* oldset = nullptr) { return sigprocmask(how, &set, oldset); }
    int block(sigset_t* oldset = nullptr) { return procMask(SIG_BLOCK, oldset); }
    int unblock(sigset_t* oldset = nullptr) { return procMask(SIG_UNBLOCK, oldset); }
    int setMask(sigset_t* oldset = nullptr) { return procMask(SIG_SETMASK, oldset); }

    // Blocks every signal the system lets a process block (not SIGKILL, SIGSTOP).
    void blockAll() {
        sigset_t all;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, nullptr);
    }

private:
    sigset_t set;
};

} // namespace VELK
