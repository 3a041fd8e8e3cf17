// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Clock.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/ITimerSpec.h>
#include <velk++/sys/Error.h>
#include <velk++/Thread.h>
#include <velk++/TimerDescriptor.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/timerfd.h>
#include <utility>

namespace VELK {

/// A thread that reads a periodic timer and passes each count of expiries to
/// its callback, in this thread. The timer is armed on the absolute time of
/// construction, so the first read returns at once.
///
/// Ownership: owns its timer descriptor, its clock and a private wake-up
/// counter; the callback's object is the caller's and must outlive the
/// thread. Errors: the constructor throws when the timer or the clock fails;
/// run() displays a failed read and goes on. Thread-safety: stop() may be
/// called from any thread and makes run() return at once, between expiries
/// too; the callback runs in the watcher's thread.
/// \ingroup watchers
class TimerWatcher : public Thread {
public:
    /// A timer on clockId, armed now, expiring every interval.
    TimerWatcher(int clockId, time_t intervalSeconds, long intervalNanoseconds)
        : looping(true), timerFD(clockId, 0), clock(clockId) {
        timespec now = clock.getTime();
        ITimerSpec spec(now, intervalSeconds, intervalNanoseconds);
        timerFD.setTime(TFD_TIMER_ABSTIME, spec);
    }

    /// Takes over the timer of a watcher whose thread is not running;
    /// throws, and changes nothing, when it runs.
    TimerWatcher(TimerWatcher&& other)
        : Thread(std::move(other)), looping(true), timerFD(std::move(other.timerFD)), clock(other.clock),
          wake(std::move(other.wake)) {}

    /// Closes this watcher's timer and takes over that of one whose thread
    /// is not running; throws, and changes neither, when either runs.
    TimerWatcher& operator=(TimerWatcher&& other) {
        if (this != &other) {
            Thread::operator=(std::move(other));
            looping = true;
            timerFD = std::move(other.timerFD);
            clock = other.clock;
            wake = std::move(other.wake);
        }
        return *this;
    }

    TimerWatcher(const TimerWatcher&) = delete;
    TimerWatcher& operator=(const TimerWatcher&) = delete;

    /// The member function called with each count of expiries.
    void setCallback(CommonObject* object, Elapsed method) { timerFD.setCallback(object, method); }

    /// Reads the timer and calls back until stop().
    void run() override {
        puts("TimeReceiver::run, start");
        while (looping) {
            detail::WakeUp::Ready ready = wake.wait(timerFD.getFD(), -1);
            if (ready == detail::WakeUp::RUNG) {
                break;
            }
            if (ready == detail::WakeUp::FAILED) {
                int saved = errno;
                fprintf(stderr, "TimerWatcher::run: poll: %s\n", sys::errorText(saved));
                break;
            }
            try {
                uint64_t expirations = 0;
                timerFD.read(expirations);
            } catch (Exception& e) {
                e.display();
            }
        }
    }

    /// Ends run() at once, also while it waits for the next expiry.
    void stop() {
        looping = false;
        wake.ring();
    }

private:
    std::atomic<bool> looping;
    TimerDescriptor timerFD;
    Clock clock;
    detail::WakeUp wake;
};

} // namespace VELK
