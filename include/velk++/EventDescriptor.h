// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <sys/eventfd.h>
#include <utility>

namespace VELK {

/// An eventfd: writes add to the kernel's 8-byte counter, a read takes the sum
/// and resets it. Every value moved by read()/write() is handed to the callback.
///
/// Ownership: owns the descriptor (moves hand it on); the callback's object is
/// not owned. Errors: creation and failed reads or writes throw Exception
/// keeping errno. Thread-safety: one object per thread, but the kernel counter
/// itself may be written from any thread or process.
/// \ingroup watchers
class EventDescriptor : public FileDescriptor {
public:
    /// eventfd(initval, flags); throws when it fails.
    explicit EventDescriptor(unsigned int initval = 0, int flags = 0) {
        int created = sys::eventfd(initval, flags);
        if (created == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed eventfd :");
        }
        setFD(created);
    }

    /// Another owner of a descriptor already made, for example after fork().
    explicit EventDescriptor(int descriptor) { setFD(descriptor); }

    /// A counter made with eventfd(initval, flags) that does not throw: when
    /// the call fails, getFD() is -1 and errno tells why. For owners (the
    /// loops' wake-ups) that report the failure in their own words.
    static EventDescriptor tryCreate(unsigned int initval, int flags) noexcept {
        return EventDescriptor(Unchecked(), sys::eventfd(initval, flags));
    }

    /// Takes the counter of other (left without a descriptor) and its callback.
    EventDescriptor(EventDescriptor&& other) noexcept
        : FileDescriptor(std::move(other)), callback(std::exchange(other.callback, CountCallback())) {}

    /// Closes the counter held, then takes the one of other and its callback.
    EventDescriptor& operator=(EventDescriptor&& other) noexcept {
        FileDescriptor::operator=(std::move(other));
        callback = std::exchange(other.callback, CountCallback());
        return *this;
    }

    /// One read of what is ready: the counter's value is handed to onValue and
    /// returned; 0 (and no call) when it is zero on a non-blocking descriptor.
    /// Prints nothing and does not call the member-function callback.
    uint64_t readValue(const std::function<void(uint64_t)>& onValue) { return readCounted(onValue); }

    /// Sets the member function each read()/write() hands its value to.
    void setCallback(CommonObject* object, Notified method) { callback.set(object, method); }

    /// Calls the callback with value (nothing when unset).
    virtual void callCallback(uint64_t& value) { callback.call(value); }

    using FileDescriptor::read;
    using FileDescriptor::write;

    /// Reads the counter, hands it to the callback; returns 8.
    ssize_t read(uint64_t& value) {
        if (FileDescriptor::read(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            sys::fail(errno, VELK_HERE, "Failed to read: ");
        }
        callCallback(value);
        return sizeof(value);
    }

    /// Adds value to the counter, hands it to the callback; returns 8.
    ssize_t write(uint64_t& value) {
        if (FileDescriptor::write(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            sys::fail(errno, VELK_HERE, "Failed to write: ");
        }
        callCallback(value);
        return sizeof(value);
    }

private:
    struct Unchecked {};
    EventDescriptor(Unchecked, int descriptor) noexcept : FileDescriptor(descriptor) {}

    CountCallback callback;
};

} // namespace VELK
