// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/ITimerSpec.h>

#include <cstdint>
#include <sys/timerfd.h>

namespace VELK {

// A timerfd. Each read takes the kernel's 8-byte count of expiries since the
// previous read and hands it to the callback.
class TimerDescriptor : public FileDescriptor {
public:
    TimerDescriptor(int clockId, int flags) {
        int created = timerfd_create(clockId, flags);
        if (created == -1) {
            throw Exception("%s (%d) %s: Failed timerfd_create :%s", VELK_HERE, error());
        }
        setFD(created);
    }

    // Failures come back as the result (-1 and errno), not as an exception.
    int setTime(int flags, ITimerSpec& spec) {
        itimerspec value = spec.get();
        return timerfd_settime(fd, flags, &value, nullptr);
    }

    int setTime(int flags, const itimerspec& spec) { return timerfd_settime(fd, flags, &spec, nullptr); }

    int setTime(int flags, const itimerspec& spec, itimerspec& old) { return timerfd_settime(fd, flags, &spec, &old); }

    int getTime(itimerspec& current) { return timerfd_gettime(fd, &current); }

    void setCallback(CommonObject* object, Elapsed method) { callback.set(object, method); }

    void callCallback(uint64_t& value) { callback.call(value); }

    using FileDescriptor::read;
    using FileDescriptor::write;

    ssize_t read(uint64_t& expirations) {
        if (FileDescriptor::read(&expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations))) {
            throw Exception("%s (%d) %s: Failed to read: %s", VELK_HERE, error());
        }
        callCallback(expirations);
        return sizeof(expirations);
    }

    // The kernel takes no writes on a timerfd (EINVAL); kept for the interface.
    ssize_t write(uint64_t& value) {
        if (FileDescriptor::write(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            throw Exception("%s (%d) %s: Failed to write: %s", VELK_HERE, error());
        }
        return sizeof(value);
    }

private:
    CountCallback callback;
};

} // namespace VELK
