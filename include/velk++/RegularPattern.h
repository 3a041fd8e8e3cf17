// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <climits>
#include <cstring>
#include <regex.h>
#include <string>
#include <string_view>

namespace VELK {

/// A compiled GNU regular pattern, matched from the first character of a
/// string. The object is the re_pattern_buffer itself, so its address goes
/// straight to the C library. The syntax comes from re_syntax_options as it
/// stands when the pattern is compiled.
///
/// Ownership: the compiled buffer is allocated by the C library and released
/// by the destructor (regfree). Errors: a null or invalid pattern, a null
/// string, a negative length, no match and an internal error throw
/// Exception. Thread-safety: re_syntax_options is process-wide; compile on
/// one thread; a pattern is not shared while it is matched.
/// \ingroup text
class RegularPattern : public re_pattern_buffer {
public:
    /// Compiles a NUL-terminated pattern.
    explicit RegularPattern(const char* pattern) {
        // Cleared, so the C library allocates (and owns) the compiled buffer.
        memset(static_cast<re_pattern_buffer*>(this), 0, sizeof(re_pattern_buffer));
        if (pattern == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. pattern is NULL");
        }
        if (re_compile_pattern(pattern, strlen(pattern), this) != nullptr) {
            // No destructor runs for a constructor that throws.
            regfree(this);
            sys::reject(0, VELK_HERE, "Failed to re_compile_pattern for pattern:\"%s\"", pattern);
        }
    }

    /// Compiles the bytes of pattern (which need no NUL).
    explicit RegularPattern(std::string_view pattern) : RegularPattern(std::string(pattern).c_str()) {}

    /// Releases the compiled buffer.
    ~RegularPattern() { regfree(this); }

    RegularPattern(const RegularPattern&) = delete;
    RegularPattern& operator=(const RegularPattern&) = delete;

    /// The number of characters matched from position 0 of the first length
    /// bytes of string (0 is a match too; no NUL is needed). registers should
    /// be empty: the C library allocates their arrays.
    int match(const char* string, int length, re_registers* registers) {
        if (string == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument: string1 is NULL");
        }
        if (length < 0) {
            sys::reject(0, VELK_HERE, "Invalid argument: length %d", length);
        }
        regoff_t rc = re_match(this, string, length, 0, registers);
        if (rc == -1) {
            // Only the bytes given are shown, escaped.
            sys::reject(0, VELK_HERE, "Didn't match: \"%s\"",
                        tool::escapeText(string, static_cast<size_t>(length)).c_str());
        }
        if (rc == -2) {
            sys::reject(0, VELK_HERE, "Internal error");
        }
        return static_cast<int>(rc);
    }

    /// match over every byte of text (at most INT_MAX of them).
    int match(std::string_view text, re_registers* registers) {
        if (text.size() > static_cast<size_t>(INT_MAX)) {
            sys::reject(0, VELK_HERE, "Invalid argument: length %zu", text.size());
        }
        return match(text.data() != nullptr ? text.data() : "", static_cast<int>(text.size()), registers);
    }
};

} // namespace VELK
