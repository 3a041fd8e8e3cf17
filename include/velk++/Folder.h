// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/System.h>

namespace VELK {

/// The folder part of a path ("out/html/page.html" -> "out/html/"), able to
/// create every folder along it that is still missing.
///
/// Ownership: the name is held by value. Errors: create() throws "Failed to
/// mkdir %s; %s"; a null path asserts; a path with a NUL inside throws
/// "Invalid argument". Thread-safety: none; one object serves one thread.
/// \ingroup files
class Folder : public CommonObject {
public:
    /// The folder part of path, with its trailing "/"; a path without "/"
    /// stays whole, an empty or too long one leaves the name empty.
    explicit Folder(const char* path) {
        assert(path);
        memset(name, 0, sizeof(name));
        size_t len = strlen(path);
        if (len == 0 || len >= sizeof(name) - 1) {
            return;
        }
        snprintf(name, sizeof(name), "%s", path);
        if (name[len - 1] != '/') {
            char* slash = strrchr(name, '/');
            if (slash != nullptr) {
                slash[1] = '\0';
            }
        }
    }

    /// The folder part of path (a path with a NUL inside throws "Invalid argument").
    explicit Folder(std::string_view path) : Folder(detail::cString(path).c_str()) {}

    /// The folder part, owned by the object.
    const char* getName() { return name; }
    /// The folder part as a std::string.
    std::string getNameString() const { return name; }

    /// False only when the folder is missing (ENOENT).
    bool exists() {
        struct stat st;
        return !(sys::stat(name, &st) == -1 && errno == ENOENT);
    }

    /// Makes every missing folder along the name with mode, printing each
    /// step; true. A leading "/" is not a component; the trailing "/" makes
    /// the last one. Throws "Failed to mkdir %s; %s".
    bool create(unsigned int mode) {
        char work[sizeof(name)];
        snprintf(work, sizeof(work), "%s", name);
        if (work[0] == '\0') {
            return true;
        }
        for (char* slash = strchr(work + 1, '/'); slash != nullptr; slash = strchr(slash + 1, '/')) {
            *slash = '\0';
            puts(work);
            struct stat st;
            if (sys::stat(work, &st) == 0) {
                printf("Dir(%s) alredy exists\n", work);
            } else if (sys::mkdir(work, static_cast<mode_t>(mode)) == -1 && errno != EEXIST) {
                int saved = errno;
                printf("failed to mkdir %s\n", work);
                sys::fail(saved, VELK_HERE, "Failed to mkdir %s; ", work);
            } else {
                printf("Created a folder %s\n", work);
            }
            *slash = '/';
        }
        return true;
    }

private:
    char name[PATH_MAX + 1];
};

} // namespace VELK
