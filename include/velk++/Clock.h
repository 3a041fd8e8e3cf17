// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cstdio>
#include <ctime>

namespace VELK {

// One POSIX clock, for example CLOCK_MONOTONIC.
class Clock : public CommonObject {
public:
    explicit Clock(clockid_t clockId_) : clockId(clockId_) {}

    int getTime(time_t& seconds, long& nanoseconds) {
        timespec now;
        int result = getTime(now);
        seconds = now.tv_sec;
        nanoseconds = now.tv_nsec;
        return result;
    }

    int getTime(timespec& now) {
        int result = clock_gettime(clockId, &now);
        if (result == -1) {
            throw Exception("%s (%d) %s: Failed to clock_gettime %s", VELK_HERE, error());
        }
        return result;
    }

    timespec getTime() {
        timespec now;
        getTime(now);
        return now;
    }

    int getResolution(timespec& resolution) { return clock_getres(clockId, &resolution); }

    int setTime(time_t seconds, long nanoseconds) {
        timespec now;
        now.tv_sec = seconds;
        now.tv_nsec = nanoseconds;
        return setTime(now);
    }

    int setTime(timespec& now) { return clock_settime(clockId, &now); }

    clockid_t getClockId() const { return clockId; }

    void display() override {
        timespec now = getTime();
        printf("sec = %lu  nsec = %lu\n", static_cast<unsigned long>(now.tv_sec),
               static_cast<unsigned long>(now.tv_nsec));
    }

private:
    clockid_t clockId;
};

} // namespace VELK
