// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/EventDescriptor.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>

namespace VELK {
namespace detail {

/// A private eventfd that cuts a run loop's wait short.
///
/// Closing a descriptor does not wake a poll() or read() blocked on it in
/// another thread, so every loop waits in poll() on its own descriptor and on
/// this counter; ring() makes the counter readable for good, so every later
/// wait returns at once too.
///
/// Ownership: owns its eventfd through an EventDescriptor. Errors: the
/// constructor throws when the eventfd cannot be made (errno kept); the
/// nothrow one leaves getFD() -1 and failure() set, for an owner that reports
/// it in its own words; ring() and wait() never throw.
/// Thread-safety: ring() may be called from any thread (and from a signal
/// handler); wait() from one thread at a time.
class WakeUp {
public:
    /// What ended a wait().
    enum Ready {
        READY,   ///< the descriptor has something to read (or an error to report)
        RUNG,    ///< ring() was called
        TIMEOUT, ///< the time-out passed first
        FAILED   ///< poll() failed; errno tells why
    };

    /// Makes the counter.
    WakeUp() : WakeUp(std::nothrow) {
        if (getFD() == -1) {
            sys::fail(failed, VELK_HERE, "Failed eventfd :");
        }
    }

    /// Makes the counter; when eventfd(2) fails, getFD() is -1 and failure() its errno.
    explicit WakeUp(std::nothrow_t) : counter(EventDescriptor::tryCreate(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        failed = counter.getFD() == -1 ? errno : 0;
    }

    /// The errno of a counter that could not be made, 0 otherwise.
    int failure() const noexcept { return failed; }

    /// Wakes every present and future wait().
    void ring() noexcept {
        uint64_t one = 1;
        // EAGAIN means the counter is full, that is rung already.
        ssize_t written = sys::write(counter.getFD(), &one, sizeof(one));
        (void)written;
    }

    /// True once ring() was called.
    bool rung() const noexcept {
        pollfd set = {counter.getFD(), POLLIN, 0};
        return sys::poll(&set, 1, 0) == 1;
    }

    /// The counter's descriptor, for a caller that polls it with others.
    int getFD() const noexcept { return counter.getFD(); }

    /// Waits until descriptor is readable, the counter is rung or timeoutMs
    /// passed (-1: no time-out). A negative descriptor waits on the counter
    /// alone. Being rung wins over a ready descriptor. EINTR waits again for
    /// what is left of the time-out.
    Ready wait(int descriptor, int timeoutMs) const noexcept {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            pollfd set[2] = {{counter.getFD(), POLLIN, 0}, {descriptor, POLLIN, 0}};
            int left = timeoutMs;
            if (timeoutMs > 0) {
                auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
                left = rest > 0 ? static_cast<int>(rest) : 0;
            }
            int ready = sys::poll(set, descriptor < 0 ? 1 : 2, left);
            if (ready == -1) {
                if (errno == EINTR) {
                    continue;
                }
                return FAILED;
            }
            if (set[0].revents != 0) {
                return RUNG;
            }
            if (ready > 0) {
                return READY;
            }
            return TIMEOUT;
        }
    }

private:
    EventDescriptor counter;
    int failed = 0;
};

} // namespace detail
} // namespace VELK
