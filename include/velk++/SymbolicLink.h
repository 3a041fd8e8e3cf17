// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <sys/stat.h>
#include <unistd.h>

namespace VELK {

// A symbolic link that exists, read through readlink(2).
class SymbolicLink : public CommonObject {
public:
    explicit SymbolicLink(const char* path_) {
        struct stat info;
        if (path_ == nullptr || lstat(path_, &info) != 0) {
            throw Exception("%s (%d) %s: Invalid filename %s", VELK_HERE, path_ != nullptr ? path_ : "(null)");
        }
        this->path = path_;
    }

    // The target, cut at 4095 bytes; the length read is returned.
    int readLink(CharString& target) {
        char buffer[4096];
        ssize_t n = readlink(path.toString(), buffer, sizeof(buffer) - 1);
        if (n <= 0) {
            throw Exception("%s (%d) %s: Failed to readlink %s", VELK_HERE, path.toString());
        }
        buffer[n] = '\0';
        target = buffer;
        return static_cast<int>(n);
    }

    // symlink(2) of target at this object's path: 0, or -1 with errno (EEXIST
    // while the path still exists).
    int createLink(const char* target) { return symlink(target, path.toString()); }

    const char* getPath() { return path.toString(); }

private:
    CharString path;
};

} // namespace VELK
