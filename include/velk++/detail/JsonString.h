// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

namespace VELK {
namespace detail {

/// Text as a JSON string literal, quotes included: '"' and '\' escaped,
/// control characters as \n, \t, \r or \u00XX; other bytes pass unchanged.
inline std::string jsonString(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

} // namespace detail
} // namespace VELK
