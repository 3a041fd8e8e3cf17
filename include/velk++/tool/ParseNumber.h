// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace VELK {
namespace tool {

/// Parses a whole decimal integer argument strictly: optional '-' (only when
/// the range allows negatives), then digits and nothing else — no blanks, no
/// '+', no exponent, no trailing text — and the value inside [least, most].
/// True and value set on success; false and value untouched otherwise.
template <typename T>
inline bool parseNumber(const char* text, T& value, T least = std::numeric_limits<T>::min(),
                        T most = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral<T>::value, "integers only");
    if (text == nullptr) {
        return false;
    }
    const char* digits = text[0] == '-' ? text + 1 : text;
    if (*digits == '\0') {
        return false;
    }
    for (const char* p = digits; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') {
        if (least >= 0) {
            return false;
        }
        long long parsed = strtoll(text, &end, 10);
        if (errno == ERANGE || *end != '\0' || parsed < static_cast<long long>(least) ||
            parsed > static_cast<long long>(most)) {
            return false;
        }
        value = static_cast<T>(parsed);
        return true;
    }
    unsigned long long parsed = strtoull(text, &end, 10);
    if (errno == ERANGE || *end != '\0') {
        return false;
    }
    if (most < 0 || parsed > static_cast<unsigned long long>(most)) {
        return false;
    }
    if (least > 0 && parsed < static_cast<unsigned long long>(least)) {
        return false;
    }
    value = static_cast<T>(parsed);
    return true;
}

} // namespace tool
} // namespace VELK
