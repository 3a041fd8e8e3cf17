// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/ITimerSpec.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <sys/timerfd.h>
#include <utility>

namespace VELK {

/// A timerfd. Each read takes the kernel's 8-byte count of expiries since the
/// previous read and hands it to the callback.
///
/// Ownership: owns the timer descriptor (moves hand it on); the callback's
/// object is not owned. Errors: creation and failed reads throw Exception
/// keeping errno; setTime() returns the system result. Thread-safety: one
/// object is used by one thread at a time.
/// \ingroup watchers
class TimerDescriptor : public FileDescriptor {
public:
    /// timerfd_create(clockId, flags); throws when it fails.
    TimerDescriptor(int clockId, int flags) {
        int created = sys::timerfd_create(clockId, flags);
        if (created == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed timerfd_create :");
        }
        setFD(created);
    }

    /// Takes the timer of other (left without a descriptor) and its callback.
    TimerDescriptor(TimerDescriptor&& other) noexcept
        : FileDescriptor(std::move(other)), callback(std::exchange(other.callback, CountCallback())) {}

    /// Closes the timer held, then takes the one of other and its callback.
    TimerDescriptor& operator=(TimerDescriptor&& other) noexcept {
        FileDescriptor::operator=(std::move(other));
        callback = std::exchange(other.callback, CountCallback());
        return *this;
    }

    /// Arms the timer: first expiry after initial, then every interval (zero:
    /// once); an initial of zero disarms it. Throws when timerfd_settime fails.
    void arm(const timespec& initial, const timespec& interval = timespec{0, 0}) {
        itimerspec value;
        value.it_value = initial;
        value.it_interval = interval;
        if (sys::timerfd_settime(fd, 0, &value, nullptr) == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed timerfd_settime: ");
        }
    }

    /// One read of what is ready: the expiry count since the last read is
    /// handed to onExpired and returned; 0 (and no call) when the timer has
    /// not expired on a non-blocking descriptor. Prints nothing.
    uint64_t readExpirations(const std::function<void(uint64_t)>& onExpired) { return readCounted(onExpired); }

    /// timerfd_settime with the spec; failures come back as the result (-1 and errno).
    int setTime(int flags, ITimerSpec& spec) {
        itimerspec value = spec.get();
        return sys::timerfd_settime(fd, flags, &value, nullptr);
    }

    /// timerfd_settime with a plain record; the system result.
    int setTime(int flags, const itimerspec& spec) { return sys::timerfd_settime(fd, flags, &spec, nullptr); }

    /// timerfd_settime that also returns the old setting; the system result.
    int setTime(int flags, const itimerspec& spec, itimerspec& old) {
        return sys::timerfd_settime(fd, flags, &spec, &old);
    }

    /// timerfd_gettime; the system result.
    int getTime(itimerspec& current) { return sys::timerfd_gettime(fd, &current); }

    /// Sets the member function each read() hands its count to.
    void setCallback(CommonObject* object, Elapsed method) { callback.set(object, method); }

    /// Calls the callback with value (nothing when unset).
    void callCallback(uint64_t& value) { callback.call(value); }

    using FileDescriptor::read;
    using FileDescriptor::write;

    /// Reads the 8-byte expiry count and hands it to the callback; returns 8.
    ssize_t read(uint64_t& expirations) {
        if (FileDescriptor::read(&expirations, sizeof(expirations)) != static_cast<ssize_t>(sizeof(expirations))) {
            sys::fail(errno, VELK_HERE, "Failed to read: ");
        }
        callCallback(expirations);
        return sizeof(expirations);
    }

    /// The kernel takes no writes on a timerfd (EINVAL); kept for the interface.
    ssize_t write(uint64_t& value) {
        if (FileDescriptor::write(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            sys::fail(errno, VELK_HERE, "Failed to write: ");
        }
        return sizeof(value);
    }

private:
    CountCallback callback;
};

} // namespace VELK
