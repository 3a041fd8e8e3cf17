// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <netdb.h>

/// The one way a failure becomes a located Exception, and errno becomes text.
///
/// Both helpers take the throw site's location (VELK_HERE spells it), so a
/// message names the caller's line and function, never the helper's.
namespace VELK::sys {

/// The system's text for an error number.
inline const char* errorText(int err) { return strerror(err); }

/// The text of a getaddrinfo/getnameinfo return code.
inline const char* addressInfoText(int code) { return gai_strerror(code); }

namespace detail {
// Long enough that Exception, not this buffer, decides where a long text is cut.
constexpr size_t FAIL_TEXT = 2048;

// A header's path from its last "include/velk++/" on, however the compiler
// found it (-I/usr/include, a pkg-config ".../share/pkgconfig/../../include",
// a source tree elsewhere); any other file's path as it stands.
inline const char* locatedPath(const char* file) {
    if (file == nullptr) {
        return "";
    }
    const char* found = file;
    for (const char* at = strstr(file, "include/velk++/"); at != nullptr; at = strstr(at + 1, "include/velk++/")) {
        found = at;
    }
    return found;
}

// The one place a located failure is put together: "file (line) function: "
// + the caller's text + the system's text (empty for none).
[[noreturn]] inline void throwLocated(int err, const char* file, int line, const char* function, const char* system,
                                      const char* format, va_list args) {
    char text[FAIL_TEXT];
    vsnprintf(text, sizeof(text), format, args);
    throw Exception(err, "%s (%d) %s: %s%s", locatedPath(file), line, function, text, system);
}

// Ends the caller's va_list as the exception leaves it.
struct VaEnd {
    va_list& args;
    ~VaEnd() { va_end(args); }
};
} // namespace detail

/// Throws the located Exception of a failed system call: "file (line)
/// function: " + the formatted text + the system's text for err, keeping err.
/// Called as `sys::fail(errno, VELK_HERE, "Failed to bind: ")`.
[[noreturn, gnu::format(printf, 5, 6)]] inline void fail(int err, const char* file, int line, const char* function,
                                                         const char* format, ...) {
    va_list args;
    va_start(args, format);
    detail::VaEnd end{args};
    detail::throwLocated(err, file, line, function, strerror(err), format, args);
}

/// Throws a located Exception without the system's text: "file (line)
/// function: " + the formatted text, keeping err (0 when no call failed).
[[noreturn, gnu::format(printf, 5, 6)]] inline void reject(int err, const char* file, int line, const char* function,
                                                           const char* format, ...) {
    va_list args;
    va_start(args, format);
    detail::VaEnd end{args};
    detail::throwLocated(err, file, line, function, "", format, args);
}

} // namespace VELK::sys
