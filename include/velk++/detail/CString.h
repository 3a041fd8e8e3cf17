// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/sys/Error.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace VELK {
namespace detail {

/// A NUL-terminated copy of text for a C interface. Text with a NUL inside
/// would name something else once cut there, so it throws "Invalid argument"
/// (errno EINVAL) instead.
inline std::string cString(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) {
        sys::reject(EINVAL, VELK_HERE, "Invalid argument");
    }
    return std::string(text);
}

} // namespace detail
} // namespace VELK
