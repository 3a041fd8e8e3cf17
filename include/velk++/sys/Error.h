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
} // namespace detail

/// Throws the located Exception of a failed system call: "file (line)
/// function: " + the formatted text + the system's text for err, keeping err.
/// Called as `sys::fail(errno, VELK_HERE, "Failed to bind: ")`.
[[noreturn, gnu::format(printf, 5, 6)]] inline void fail(int err, const char* file, int line, const char* function,
                                                         const char* format, ...) {
    char text[detail::FAIL_TEXT];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    throw Exception(err, "%s (%d) %s: %s%s", file, line, function, text, strerror(err));
}

/// Throws a located Exception without the system's text: "file (line)
/// function: " + the formatted text, keeping err (0 when no call failed).
[[noreturn, gnu::format(printf, 5, 6)]] inline void reject(int err, const char* file, int line, const char* function,
                                                           const char* format, ...) {
    char text[detail::FAIL_TEXT];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    throw Exception(err, "%s (%d) %s: %s", file, line, function, text);
}

} // namespace VELK::sys
