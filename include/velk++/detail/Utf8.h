// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

namespace VELK {
namespace detail {

/// The length of the well-formed UTF-8 sequence at bytes (left bytes
/// remain), 0 when there is none; point receives its code point. Overlong
/// forms, surrogates and points past U+10FFFF are not UTF-8. Reads no byte
/// at or past bytes + left.
inline size_t utf8Sequence(const unsigned char* bytes, size_t left, unsigned int& point) {
    if (left == 0) {
        return 0;
    }
    unsigned char c = bytes[0];
    size_t length = 0;
    if (c < 0x80) {
        point = c;
        return 1;
    } else if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        point = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        point = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        point = c & 0x07u;
    }
    if (length == 0 || left < length) {
        return 0;
    }
    for (size_t k = 1; k < length; k++) {
        unsigned char next = bytes[k];
        if ((next & 0xc0) != 0x80) {
            return 0;
        }
        point = (point << 6) | (next & 0x3fu);
    }
    static const unsigned int least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || (point >= 0xd800 && point <= 0xdfff) || point > 0x10ffff) {
        return 0;
    }
    return length;
}

} // namespace detail
} // namespace VELK
