// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Exception.h>

#include <cstring>
#include <regex.h>

namespace VELK {

// A compiled GNU regular pattern, matched from the first character of a
// string. The object is the re_pattern_buffer itself, so its address goes
// straight to the C library. The syntax comes from re_syntax_options as it
// stands when the pattern is compiled.
class RegularPattern : public re_pattern_buffer {
public:
    explicit RegularPattern(const char* pattern) {
        // Cleared, so the C library allocates (and owns) the compiled buffer.
        memset(static_cast<re_pattern_buffer*>(this), 0, sizeof(re_pattern_buffer));
        if (pattern == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument. pattern is NULL", VELK_HERE);
        }
        if (re_compile_pattern(pattern, strlen(pattern), this) != nullptr) {
            // No destructor runs for a constructor that throws.
            regfree(this);
            throw Exception("%s (%d) %s: Failed to re_compile_pattern for pattern:\"%s\"", VELK_HERE, pattern);
        }
    }

    ~RegularPattern() { regfree(this); }

    RegularPattern(const RegularPattern&) = delete;
    RegularPattern& operator=(const RegularPattern&) = delete;

    // The number of characters matched from position 0 (0 is a match too).
    // registers should be empty: the C library allocates their arrays.
    int match(const char* string, int length, re_registers* registers) {
        if (string == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument: string1 is NULL", VELK_HERE);
        }
        regoff_t rc = re_match(this, string, length, 0, registers);
        if (rc == -1) {
            throw Exception("%s (%d) %s: Didn't match: \"%s\"", VELK_HERE, string);
        }
        if (rc == -2) {
            throw Exception("%s (%d) %s: Internal error", VELK_HERE);
        }
        return static_cast<int>(rc);
    }
};

} // namespace VELK
