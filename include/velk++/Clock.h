// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cstdio>
#include <ctime>

namespace VELK {

/// One POSIX clock, for example CLOCK_MONOTONIC or CLOCK_REALTIME.
///
/// **Ownership:** holds only the clock's id.
/// **Errors:** a failed clock_gettime() throws Exception ("Failed to
/// clock_gettime" and the system's reason); getResolution() and setTime() return
/// -1 and leave the reason in errno. Nothing asserts.
/// **Thread safety:** unchanged after construction, so any thread may read it.
/// \ingroup foundation
class Clock : public CommonObject {
public:
    /// The clock with id clockId_.
    explicit Clock(clockid_t clockId_) : clockId(clockId_) {}

    /// Reads the clock into seconds and nanoseconds; 0, or throws Exception.
    int getTime(time_t& seconds, long& nanoseconds) {
        timespec now;
        int result = getTime(now);
        seconds = now.tv_sec;
        nanoseconds = now.tv_nsec;
        return result;
    }

    /// Reads the clock into now; 0, or throws Exception.
    int getTime(timespec& now) {
        int result = sys::clock_gettime(clockId, &now);
        if (result == -1) {
            sys::fail(errno, VELK_HERE, "Failed to clock_gettime ");
        }
        return result;
    }

    /// The clock's time now; throws Exception when it cannot be read.
    timespec getTime() {
        timespec now;
        getTime(now);
        return now;
    }

    /// Writes the clock's resolution into resolution; 0, or -1 with errno set.
    int getResolution(timespec& resolution) { return clock_getres(clockId, &resolution); }

    /// Sets the clock (root only, settable clocks only); 0, or -1 with errno set.
    int setTime(time_t seconds, long nanoseconds) {
        timespec now;
        now.tv_sec = seconds;
        now.tv_nsec = nanoseconds;
        return setTime(now);
    }

    /// Sets the clock to now (root only, settable clocks only); 0, or -1 with errno set.
    int setTime(timespec& now) { return clock_settime(clockId, &now); }

    /// The clock's id.
    clockid_t getClockId() const { return clockId; }

    /// Prints "sec = S  nsec = N" of the clock's time now.
    void display() override {
        timespec now = getTime();
        printf("sec = %lu  nsec = %lu\n", static_cast<unsigned long>(now.tv_sec),
               static_cast<unsigned long>(now.tv_nsec));
    }

private:
    clockid_t clockId;
};

} // namespace VELK
