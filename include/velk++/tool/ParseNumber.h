// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace VELK {

namespace detail {
// a < b for any two integers, whatever their signedness (no conversion
// turns a negative number into a large one).
template <typename A, typename B> constexpr bool integerLess(A a, B b) {
    if constexpr (std::is_signed<A>::value == std::is_signed<B>::value) {
        return a < b;
    } else if constexpr (std::is_signed<A>::value) {
        return a < 0 || static_cast<std::make_unsigned_t<A>>(a) < b;
    } else {
        return b >= 0 && a < static_cast<std::make_unsigned_t<B>>(b);
    }
}

// v inside [least, most] and representable as T.
template <typename T, typename V, typename L, typename M> constexpr bool integerWithin(V v, L least, M most) {
    return !integerLess(v, least) && !integerLess(most, v) && !integerLess(v, std::numeric_limits<T>::min()) &&
           !integerLess(std::numeric_limits<T>::max(), v);
}
} // namespace detail

namespace tool {

/// Parses a whole decimal integer argument strictly: optional '-' (only when
/// the range allows negatives), then digits and nothing else — no blanks, no
/// '+', no exponent, no trailing text — and the value inside [least, most].
/// True and value set on success; false and value untouched otherwise.
///
/// The type is the value's; the bounds may be of any integer type (a plain
/// `1` for an `unsigned short` port), and a bound outside the value's type
/// never lets a number in that the type cannot hold.
template <typename T, typename L = T, typename M = T>
inline bool parseNumber(const char* text, T& value, L least = std::numeric_limits<T>::min(),
                        M most = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral<T>::value && std::is_integral<L>::value && std::is_integral<M>::value,
                  "integers only");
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
        if (!detail::integerLess(least, 0)) {
            return false;
        }
        long long parsed = strtoll(text, &end, 10);
        if (errno == ERANGE || *end != '\0' || !detail::integerWithin<T>(parsed, least, most)) {
            return false;
        }
        value = static_cast<T>(parsed);
        return true;
    }
    unsigned long long parsed = strtoull(text, &end, 10);
    if (errno == ERANGE || *end != '\0' || !detail::integerWithin<T>(parsed, least, most)) {
        return false;
    }
    value = static_cast<T>(parsed);
    return true;
}

} // namespace tool
} // namespace VELK
