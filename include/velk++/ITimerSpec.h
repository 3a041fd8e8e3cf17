// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <ctime>

namespace VELK {

/// The first expiry (it_value) and the period (it_interval) of a timer.
///
/// **Ownership:** holds a copy of the two times.
/// **Errors:** throws nothing, asserts nothing.
/// **Thread safety:** unchanged after construction, so any thread may read it.
/// \ingroup watchers
class ITimerSpec : public CommonObject {
public:
    /// A timer first expiring after value, then every interval.
    ITimerSpec(const timespec& interval, const timespec& value) {
        its.it_interval = interval;
        its.it_value = value;
    }

    /// A timer first expiring after value, then every intervalSeconds and intervalNanoseconds.
    ITimerSpec(timespec& value, time_t intervalSeconds, long intervalNanoseconds) {
        its.it_value = value;
        its.it_interval.tv_sec = intervalSeconds;
        its.it_interval.tv_nsec = intervalNanoseconds;
    }

    /// The two times as the kernel's itimerspec, for timerfd_settime().
    itimerspec get() const { return its; }

private:
    itimerspec its;
};

} // namespace VELK
