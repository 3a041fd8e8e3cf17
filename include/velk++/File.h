// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <velk++/detail/CloseHook.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/System.h>

namespace VELK {

/// A named file and its descriptor. The name lives in a fixed buffer, so a
/// name that does not fit is refused whole rather than cut: a truncated name
/// would silently point at some other file.
///
/// Ownership: the name is held by value; the descriptor is the owner's to
/// close(), the destructor leaves it alone. Opening again while open
/// overwrites the descriptor without closing the earlier one.
///
/// Errors: the open calls throw "Failed to open a file(%s); %s" with the
/// system's text; write() and read() return -1 as the system does; a null
/// name or buffer and a length of 0 assert. A name of NAME_SIZE characters
/// or more is reported on standard output and left empty.
///
/// Thread-safety: none; one object serves one thread.
/// \ingroup files
class File : public CommonObject {
public:
    /// The room for the name with its NUL.
    static const size_t NAME_SIZE = 4096;

    /// A file of that name, not yet open (a null name asserts).
    explicit File(const char* name) : fd(-1) {
        assert(name);
        memset(filename, 0, sizeof(filename));
        if (strlen(name) >= sizeof(filename)) {
            // The name stays empty: every call on it fails with ENOENT.
            Exception("Invalid argument").display();
            return;
        }
        snprintf(filename, sizeof(filename), "%s", name);
    }

    /// A file of the name given (a name with a NUL inside throws "Invalid argument").
    explicit File(std::string_view name) : File(detail::cString(name).c_str()) {}

    /// The open descriptor, -1 when the file is not open.
    int getFD() { return fd; }
    /// The name, owned by the object.
    const char* getFilename() { return filename; }
    /// The name as a std::string.
    std::string getFilenameString() const { return filename; }
    /// The name, owned by the object.
    operator const char*() { return filename; }

    /// Opens for writing, creating the file with mode; returns the
    /// descriptor. Writes start at the first byte of an existing file; its
    /// tail stays.
    int create(int mode) { return fd = openChecked(O_WRONLY | O_CREAT, mode, __LINE__, __func__); }

    /// As create(), but a symbolic link in the last place of the name is
    /// refused (ELOOP) and a FIFO without a reader fails (ENXIO) instead of
    /// blocking: for files written where others may have planted a name.
    int createNoFollow(int mode) {
        // Reported as create() reports, so the message reads the same.
        return fd = openChecked(O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode, __LINE__, "create");
    }

    /// open(2) with the O_* flags (mode 0666 when creating); returns the descriptor.
    int open(int flags) { return fd = openChecked(flags, 0666, __LINE__, __func__); }
    /// Opens for reading; returns the descriptor.
    int openReadOnly() { return fd = openChecked(O_RDONLY, 0, __LINE__, __func__); }
    /// Opens for appending, creating the file (0666) when missing; returns the descriptor.
    int openAppend() { return fd = openChecked(O_WRONLY | O_CREAT | O_APPEND, 0666, __LINE__, __func__); }
    /// Opens an existing file for writing; returns the descriptor.
    int openWriteOnly() { return fd = openChecked(O_WRONLY, 0, __LINE__, __func__); }

    /// One write(2) of len bytes; the bytes written or -1. The caller loops
    /// over short writes.
    int write(const unsigned char* bytes, size_t len) {
        assert(bytes);
        assert(len > 0);
        return static_cast<int>(sys::write(fd, bytes, len));
    }

    /// One write(2) of len characters; the characters written or -1.
    int write(const char* bytes, size_t len) {
        assert(bytes);
        assert(len > 0);
        return static_cast<int>(sys::write(fd, bytes, len));
    }

    /// One read(2) of at most len characters; the count read, 0 at the end, or -1.
    int read(char* buffer, size_t len) {
        assert(buffer);
        assert(len > 0);
        return static_cast<int>(sys::read(fd, buffer, len));
    }

    /// One read(2) of at most len bytes; the count read, 0 at the end, or -1.
    int read(unsigned char* buffer, size_t len) {
        assert(buffer);
        assert(len > 0);
        return static_cast<int>(sys::read(fd, buffer, len));
    }

    /// Closes the descriptor if the file is open: 0, or -1 with errno when
    /// close(2) failed (a write-back error the kernel reports only here, on
    /// NFS for one). The descriptor is gone either way; Linux frees it even
    /// when close fails, so it is never retried.
    int close() {
        int result = 0;
        if (fd != -1) {
            detail::CloseHook::closing(fd);
            result = sys::close(fd);
            fd = -1;
        }
        return result;
    }

    /// False only for a missing path (ENOENT); a path that may not be looked
    /// at (EACCES and the like) is reported as existing.
    bool exists() {
        struct stat st;
        return !(sys::stat(filename, &st) == -1 && errno == ENOENT);
    }

    /// unlink(2) of the name: 0, or -1 with errno.
    int unlink() { return ::unlink(filename); }
    /// chmod(2) of the name: 0, or -1 with errno.
    int chmod(int mode) { return ::chmod(filename, static_cast<mode_t>(mode)); }
    /// True when the caller may write the file (access(2)).
    bool isWritable() { return access(filename, W_OK) == 0; }
    /// True when the caller may read the file (access(2)).
    bool isReadable() { return access(filename, R_OK) == 0; }

    /// The size in bytes; -1 when the file cannot be looked at.
    long getFileSize() {
        struct stat st;
        if (sys::stat(filename, &st) == -1) {
            return -1;
        }
        return static_cast<long>(st.st_size);
    }

private:
    int openChecked(int flags, int mode, int line, const char* function) {
        int result = sys::open(filename, flags, static_cast<mode_t>(mode));
        if (result == -1) {
            sys::fail(errno, __FILE__, line, function, "Failed to open a file(%s); ", filename);
        }
        return result;
    }

    int fd;
    char filename[NAME_SIZE];
};

} // namespace VELK
