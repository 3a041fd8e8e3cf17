// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/System.h>

namespace VELK {

/// A path whose link is read through readlink(2) and made through symlink(2).
///
/// Ownership: owns a copy of the path. Errors: the constructor throws
/// "Invalid filename %s" for a null path or one that lstat(2) cannot see;
/// readLink() throws "Failed to readlink %s" (both keep the errno); a
/// string_view with a NUL inside throws "Invalid argument"; createLink()
/// reports through its result. Nothing asserts. Thread-safety: none; one
/// object serves one thread.
/// \ingroup files
class SymbolicLink : public CommonObject {
public:
    /// The link at linkPath, which must exist.
    explicit SymbolicLink(const char* linkPath) {
        struct stat info;
        if (linkPath == nullptr || sys::lstat(linkPath, &info) != 0) {
            sys::reject(linkPath != nullptr ? errno : EINVAL, VELK_HERE, "Invalid filename %s",
                        linkPath != nullptr ? linkPath : "(null)");
        }
        path = linkPath;
    }

    /// A link at path (a path with a NUL inside throws "Invalid argument").
    explicit SymbolicLink(std::string_view linkPath) : SymbolicLink(detail::cString(linkPath).c_str()) {}

    /// Stores the target, cut at 4095 bytes, into target; the length read.
    int readLink(CharString& target) {
        char buffer[4096];
        ssize_t n = sys::readlink(path.toString(), buffer, sizeof(buffer) - 1);
        if (n <= 0) {
            // Kept, so that a caller can say why (a target past 4095 bytes: ENAMETOOLONG).
            sys::reject(n < 0 ? errno : 0, VELK_HERE, "Failed to readlink %s", path.toString());
        }
        buffer[n] = '\0';
        target = buffer;
        return static_cast<int>(n);
    }

    /// symlink(2) of target at this object's path: 0, or -1 with errno
    /// (EEXIST while the path still exists).
    int createLink(const char* target) { return symlink(target, path.toString()); }

    /// symlink(2) of target at this object's path.
    int createLink(std::string_view target) { return createLink(detail::cString(target).c_str()); }

    /// The target as a std::string; throws as readLink(CharString&).
    std::string readLinkString() {
        CharString target;
        readLink(target);
        return target.str();
    }

    /// The path, owned by the object.
    const char* getPath() { return path.toString(); }
    /// The path as a std::string.
    std::string getPathString() { return path.str(); }

private:
    CharString path;
};

} // namespace VELK
