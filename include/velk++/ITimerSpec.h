// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <ctime>

namespace VELK {

// The first expiry (it_value) and the period (it_interval) of a timer.
class ITimerSpec : public CommonObject {
public:
    ITimerSpec(const timespec& interval, const timespec& value) {
        its.it_interval = interval;
        its.it_value = value;
    }

    ITimerSpec(timespec& value, time_t intervalSeconds, long intervalNanoseconds) {
        its.it_value = value;
        its.it_interval.tv_sec = intervalSeconds;
        its.it_interval.tv_nsec = intervalNanoseconds;
    }

    itimerspec get() const { return its; }

private:
    itimerspec its;
};

} // namespace VELK
