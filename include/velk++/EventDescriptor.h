// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Callback.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>

#include <cstdint>
#include <sys/eventfd.h>

namespace VELK {

// An eventfd: writes add to the kernel's 8-byte counter, a read takes the sum
// and resets it. Every value moved is handed to the callback.
class EventDescriptor : public FileDescriptor {
public:
    explicit EventDescriptor(unsigned int initval = 0, int flags = 0) {
        int created = eventfd(initval, flags);
        if (created == -1) {
            throw Exception("%s (%d) %s: Failed eventfd :%s", VELK_HERE, error());
        }
        setFD(created);
    }

    // Another owner of a descriptor already made, for example after fork().
    explicit EventDescriptor(int fd_) { setFD(fd_); }

    void setCallback(CommonObject* object, Notified method) { callback.set(object, method); }

    virtual void callCallback(uint64_t& value) { callback.call(value); }

    using FileDescriptor::read;
    using FileDescriptor::write;

    ssize_t read(uint64_t& value) {
        if (FileDescriptor::read(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            throw Exception("%s (%d) %s: Failed to read: %s", VELK_HERE, error());
        }
        callCallback(value);
        return sizeof(value);
    }

    ssize_t write(uint64_t& value) {
        if (FileDescriptor::write(&value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
            throw Exception("%s (%d) %s: Failed to write: %s", VELK_HERE, error());
        }
        callCallback(value);
        return sizeof(value);
    }

private:
    CountCallback callback;
};

} // namespace VELK
