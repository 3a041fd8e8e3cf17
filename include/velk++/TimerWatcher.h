// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Clock.h>
#include <velk++/Exception.h>
#include <velk++/ITimerSpec.h>
#include <velk++/Thread.h>
#include <velk++/TimerDescriptor.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sys/timerfd.h>

namespace VELK {

// A thread that reads a periodic timer and passes each count of expiries to
// its callback, in this thread. The timer is armed on the absolute time of
// construction, so the first read returns at once.
class TimerWatcher : public Thread {
public:
    TimerWatcher(int clockId, time_t intervalSeconds, long intervalNanoseconds)
        : looping(true), timerFD(clockId, 0), clock(clockId) {
        timespec now = clock.getTime();
        ITimerSpec spec(now, intervalSeconds, intervalNanoseconds);
        timerFD.setTime(TFD_TIMER_ABSTIME, spec);
    }

    void setCallback(CommonObject* object, Elapsed method) { timerFD.setCallback(object, method); }

    void run() override {
        puts("TimeReceiver::run, start");
        while (looping) {
            try {
                uint64_t expirations = 0;
                timerFD.read(expirations);
            } catch (Exception& e) {
                e.display();
            }
        }
    }

    // Seen after the next expiry.
    void stop() { looping = false; }

private:
    std::atomic<bool> looping;
    TimerDescriptor timerFD;
    Clock clock;
};

} // namespace VELK
