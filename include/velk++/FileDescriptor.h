// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace VELK {

/// Owns one descriptor and closes it.
///
/// Ownership: the descriptor belongs to the object from construction or
/// setFD() until close(), destruction or a move (which leaves the source
/// empty, -1). Not copyable: two owners of one number would close it twice,
/// the second time perhaps someone else's.
/// Errors: setFD() of a negative number and setNonBlocking() on a failed
/// fcntl throw Exception (the latter keeping errno); read() and write()
/// return the system result. Thread-safety: one object is used by one thread
/// at a time.
/// \ingroup watchers
class FileDescriptor : public CommonObject {
public:
    /// Takes over descriptor (-1: none).
    explicit FileDescriptor(int descriptor = -1) : fd(descriptor) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    /// Takes the descriptor of other, which is left without one.
    FileDescriptor(FileDescriptor&& other) noexcept : CommonObject(other), fd(std::exchange(other.fd, -1)) {}

    /// Closes the descriptor held, then takes the one of other.
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            close();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }

    /// Closes the descriptor held.
    ~FileDescriptor() override { close(); }

    /// Hands the descriptor over (to fdopen, say) without closing it; -1 when none.
    int release() noexcept { return std::exchange(fd, -1); }

    /// Closes the descriptor (once) and forgets it: 0, or -1 with errno when
    /// close(2) failed. Linux frees the number even then, so it is never
    /// closed twice.
    int close() {
        int result = 0;
        if (fd != -1) {
            result = sys::close(fd);
            fd = -1;
        }
        return result;
    }

    /// The descriptor, -1 when none.
    int getFD() const { return fd; }

    /// Takes the descriptor over; one held before is closed first.
    void setFD(int descriptor) {
        if (descriptor < 0) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        if (fd != descriptor) {
            close();
        }
        fd = descriptor;
    }

    /// Turns O_NONBLOCK on or off.
    void setNonBlocking(bool on = true) {
        int flags = sys::fcntl(fd, F_GETFL);
        if (flags == -1 || sys::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed fcntl: ");
        }
    }

    /// read(2) on the descriptor; the system result.
    ssize_t read(void* buffer, size_t size) { return sys::read(fd, buffer, size); }
    /// write(2) on the descriptor; the system result.
    ssize_t write(void* buffer, size_t size) { return sys::write(fd, buffer, size); }

protected:
    /// One read of exactly one 8-byte counter. True with value set; false when
    /// nothing is ready on a non-blocking descriptor (EAGAIN); throws otherwise.
    bool readCounter(uint64_t& value) {
        ssize_t got;
        do {
            got = sys::read(fd, &value, sizeof(value));
        } while (got == -1 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof(value))) {
            return true;
        }
        int saved = got == -1 ? errno : EIO;
        if (saved == EAGAIN || saved == EWOULDBLOCK) {
            return false;
        }
        sys::fail(saved, VELK_HERE, "Failed to read: ");
    }

    /// One readCounter() handed to onValue: the value, or 0 (and no call)
    /// when nothing was ready.
    uint64_t readCounted(const std::function<void(uint64_t)>& onValue) {
        uint64_t value = 0;
        if (!readCounter(value)) {
            return 0;
        }
        if (onValue) {
            onValue(value);
        }
        return value;
    }

    /// The owned descriptor, -1 when none.
    int fd;
};

} // namespace VELK
