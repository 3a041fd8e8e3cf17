// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace VELK {
namespace detail {

/// A private eventfd that cuts a run loop's wait short.
///
/// Closing a descriptor does not wake a poll() or read() blocked on it in
/// another thread, so every loop waits in poll() on its own descriptor and on
/// this counter; ring() makes the counter readable for good, so every later
/// wait returns at once too.
///
/// Ownership: owns its eventfd. Errors: the constructor throws when the
/// eventfd cannot be made (errno kept); ring() and wait() never throw.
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
    WakeUp() : fd(sys::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed eventfd :");
        }
    }

    /// Takes the other's counter over; the other is left without one.
    WakeUp(WakeUp&& other) noexcept : fd(std::exchange(other.fd, -1)) {}

    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;

    /// Closes this counter and takes the other's over.
    WakeUp& operator=(WakeUp&& other) noexcept {
        if (this != &other) {
            if (fd != -1) {
                sys::close(fd);
            }
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

    /// Closes the counter.
    ~WakeUp() {
        if (fd != -1) {
            sys::close(fd);
        }
    }

    /// Wakes every present and future wait().
    void ring() noexcept {
        uint64_t one = 1;
        // EAGAIN means the counter is full, that is rung already.
        ssize_t written = sys::write(fd, &one, sizeof(one));
        (void)written;
    }

    /// True once ring() was called.
    bool rung() const noexcept {
        pollfd set = {fd, POLLIN, 0};
        return sys::poll(&set, 1, 0) == 1;
    }

    /// The counter's descriptor, for a caller that polls it with others.
    int getFD() const noexcept { return fd; }

    /// Waits until descriptor is readable, the counter is rung or timeoutMs
    /// passed (-1: no time-out). A negative descriptor waits on the counter
    /// alone. Being rung wins over a ready descriptor. EINTR waits again for
    /// what is left of the time-out.
    Ready wait(int descriptor, int timeoutMs) const noexcept {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
        for (;;) {
            pollfd set[2] = {{fd, POLLIN, 0}, {descriptor, POLLIN, 0}};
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
    int fd;
};

} // namespace detail
} // namespace VELK
