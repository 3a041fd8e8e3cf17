// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <pthread.h>
#include <sys/signalfd.h>
#include <utility>

namespace VELK {

/// A signalfd: the signals of its set are blocked and arrive as records
/// (signalfd_siginfo) on a descriptor instead of running a handler.
///
/// Blocking is done with sigprocmask and pthread_sigmask in the calling
/// thread; threads started afterwards inherit the mask, threads started
/// before do not (block there too, or make this object first). The signals
/// stay blocked after the object is gone, so one already pending is not
/// delivered with its default action at that moment.
///
/// Ownership: owns the descriptor (moves hand it on). Errors: a failed
/// signalfd, sigprocmask or read throws Exception keeping errno; an invalid
/// signal number throws "Invalid argument". Thread-safety: one object is used
/// by one thread at a time.
/// \ingroup threads
class SignalDescriptor : public FileDescriptor {
public:
    /// A descriptor for no signal yet (add them with addSignal).
    explicit SignalDescriptor(int flags = SFD_NONBLOCK | SFD_CLOEXEC) : openFlags(flags) {
        sigemptyset(&mask);
        update();
    }

    /// A descriptor for the signals given, which are blocked.
    SignalDescriptor(std::initializer_list<int> signals, int flags = SFD_NONBLOCK | SFD_CLOEXEC) : openFlags(flags) {
        sigemptyset(&mask);
        for (int signo : signals) {
            insert(signo);
        }
        update();
    }

    /// Takes the descriptor and signal set of other (left without a descriptor).
    SignalDescriptor(SignalDescriptor&& other) noexcept
        : FileDescriptor(std::move(other)), mask(other.mask), openFlags(other.openFlags) {
        sigemptyset(&other.mask);
    }

    /// Closes the descriptor held, then takes the one of other.
    SignalDescriptor& operator=(SignalDescriptor&& other) noexcept {
        FileDescriptor::operator=(std::move(other));
        mask = other.mask;
        openFlags = other.openFlags;
        sigemptyset(&other.mask);
        return *this;
    }

    /// A descriptor for set, which the caller has blocked, made without
    /// throwing: when signalfd(2) fails, getFD() is -1 and errno tells why.
    /// For owners that block in their own way and report in their own words.
    static SignalDescriptor tryCreate(const sigset_t& set, int flags = SFD_NONBLOCK | SFD_CLOEXEC) noexcept {
        return SignalDescriptor(Unchecked(), set, flags);
    }

    /// Blocks signo and adds it to the descriptor's set.
    void addSignal(int signo) {
        insert(signo);
        update();
    }

    /// Takes signo out of the descriptor's set (it stays blocked).
    void removeSignal(int signo) {
        if (sigdelset(&mask, signo) == -1) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        update();
    }

    /// True when signo is in the descriptor's set.
    bool hasSignal(int signo) const { return sigismember(&mask, signo) == 1; }

    /// The set the descriptor reports.
    const sigset_t& getMask() const { return mask; }

    /// One read of what is ready: each record is handed to onSignal; returns
    /// how many. 0 when none is pending on a non-blocking descriptor. Prints
    /// nothing.
    size_t readSignals(const std::function<void(const signalfd_siginfo&)>& onSignal) {
        signalfd_siginfo records[16];
        ssize_t got;
        do {
            got = sys::read(fd, records, sizeof(records));
        } while (got == -1 && errno == EINTR);
        if (got == -1) {
            int saved = errno;
            if (saved == EAGAIN || saved == EWOULDBLOCK) {
                return 0;
            }
            sys::fail(saved, VELK_HERE, "Failed to read: ");
        }
        // The kernel hands out whole records only; anything else is not trusted.
        size_t count = static_cast<size_t>(got) / sizeof(signalfd_siginfo);
        for (size_t i = 0; i < count; i++) {
            if (onSignal) {
                onSignal(records[i]);
            }
        }
        return count;
    }

private:
    struct Unchecked {};
    SignalDescriptor(Unchecked, const sigset_t& set, int flags) noexcept
        : FileDescriptor(sys::signalfd(-1, &set, flags)), mask(set), openFlags(flags) {}

    void insert(int signo) {
        if (signo == SIGKILL || signo == SIGSTOP || sigaddset(&mask, signo) == -1) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
    }

    void update() {
        if (sys::sigprocmask(SIG_BLOCK, &mask, nullptr) == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed sigprocmask: ");
        }
        int rc = sys::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
        if (rc != 0) {
            sys::fail(rc, VELK_HERE, "Failed pthread_sigmask: ");
        }
        int made = sys::signalfd(fd, &mask, openFlags);
        if (made == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed signalfd: ");
        }
        fd = made;
    }

    sigset_t mask;
    int openFlags;
};

} // namespace VELK
