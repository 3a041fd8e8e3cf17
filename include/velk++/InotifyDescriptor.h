// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <sys/inotify.h>
#include <sys/types.h>
#include <type_traits>
#include <utility>

namespace VELK {

/// Owns one inotify instance and the buffer its records are read into.
///
/// One read(2) returns records back to back:
///
///     0       4       8       12      16                16+len
///     +-------+-------+-------+-------+-----------------+---------
///     |  wd   | mask  | cookie|  len  | name, NUL-padded| next ...
///     +-------+-------+-------+-------+-----------------+---------
///
/// The bytes belong to the object's buffer (on the heap, 68 KiB) and stay
/// as they are until the next read. walk() looks at a record only once its
/// header and its len name bytes lie inside what was read; a reader takes a
/// name no further than its first NUL or len bytes.
///
/// Ownership: the descriptor (closed once, by FileDescriptor) and the buffer.
/// Errors: the throwing constructor and readBytes() throw Exception keeping
/// errno; addWatch(), removeWatch() and readOnce() return the system result.
/// Thread-safety: one object is used by one thread at a time.
/// \ingroup watchers
class InotifyDescriptor : public FileDescriptor {
public:
    /// 256 records of a 16-byte header and a name of up to 255 characters with its NUL.
    static constexpr size_t BUF_LEN = 69632;

    /// inotify_init1(flags); throws on failure.
    explicit InotifyDescriptor(int flags = IN_NONBLOCK | IN_CLOEXEC) : buffer(new char[BUF_LEN]) {
        fd = sys::inotify_init1(flags);
        if (fd == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to inotify_init1: ");
        }
    }

    /// inotify_init1(flags) for an owner that reports a failure in its own
    /// words: getFD() is -1 then, with errno as the call left it.
    static InotifyDescriptor tryCreate(int flags) {
        InotifyDescriptor made{Unchecked()};
        made.fd = sys::inotify_init1(flags);
        return made;
    }

    /// Takes other's instance and its buffer.
    InotifyDescriptor(InotifyDescriptor&&) noexcept = default;
    /// Closes this instance, then takes other's.
    InotifyDescriptor& operator=(InotifyDescriptor&&) noexcept = default;

    /// inotify_add_watch(2): the watch descriptor, or -1 with errno.
    int addWatch(const char* path, uint32_t mask) { return sys::inotify_add_watch(fd, path, mask); }

    /// inotify_rm_watch(2): 0, or -1 with errno (EINVAL once the kernel dropped the watch).
    int removeWatch(int wd) { return sys::inotify_rm_watch(fd, wd); }

    /// One read into the buffer: the bytes read, or -1 with errno.
    ssize_t readOnce() { return sys::read(fd, buffer.get(), BUF_LEN); }

    /// One read of what is ready, as bytes in the buffer. Empty when a
    /// non-blocking descriptor has nothing (EAGAIN) or the read was
    /// interrupted; any other failure throws.
    std::string_view readBytes() {
        ssize_t n = readOnce();
        if (n < 0) {
            int saved = errno;
            if (saved == EAGAIN || saved == EINTR) {
                return std::string_view();
            }
            sys::fail(saved, VELK_HERE, "Failed to read: ");
        }
        return std::string_view(buffer.get(), static_cast<size_t>(n));
    }

    /// The buffer the reads go to (BUF_LEN bytes).
    char* data() { return buffer.get(); }

    /// Calls visit(const inotify_event*) for every whole record of the bytes
    /// a read returned and gives back how many bytes those records took. It
    /// stops at the first record that does not fit, or that does not start
    /// on the alignment the kernel always keeps. A visit that returns false
    /// stops the walk before its record.
    template <typename Visit> static size_t walk(const char* bytes, size_t length, Visit visit) {
        using Walker = sys::RecordWalker<sys::InotifyRecord>;
        return Walker(bytes, length).each([&visit](const Walker::Record& record) {
            if (reinterpret_cast<uintptr_t>(record.bytes) % alignof(inotify_event) != 0) {
                return false;
            }
            const auto* event = reinterpret_cast<const inotify_event*>(record.bytes);
            if constexpr (std::is_same_v<decltype(visit(event)), bool>) {
                return visit(event);
            } else {
                visit(event);
                return true;
            }
        });
    }

private:
    struct Unchecked {};
    explicit InotifyDescriptor(Unchecked) : FileDescriptor(-1), buffer(new char[BUF_LEN]) {}

    std::unique_ptr<char[]> buffer;
};

} // namespace VELK
