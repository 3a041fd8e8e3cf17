// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include <velk++/detail/Utf8.h>

namespace VELK {
namespace tool {

/// Text from outside the program (file, link and process names, payloads)
/// made safe to print: a backslash becomes "\\", a line break, tab and
/// carriage return "\n", "\t", "\r", every other control character (C0,
/// DEL and the C1 range U+0080..U+009F) and every byte that is not part of
/// valid UTF-8 "\xHH" per byte. Printable ASCII and valid UTF-8 pass
/// unchanged, so an honest name prints as it is and no name can forge a line
/// or send a terminal sequence.
inline std::string escapeText(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escapeByte = [&out](unsigned char byte) {
        out += "\\x";
        out += hex[byte >> 4];
        out += hex[byte & 0x0f];
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    escapeByte(c);
                } else {
                    out += static_cast<char>(c);
                }
            }
            i++;
            continue;
        }
        unsigned int point = 0;
        size_t length = detail::utf8Sequence(bytes + i, size - i, point);
        if (length == 0) {
            escapeByte(c);
            i++;
            continue;
        }
        if (point >= 0x80 && point <= 0x9f) {
            for (size_t k = 0; k < length; k++) {
                escapeByte(bytes[i + k]);
            }
        } else {
            out.append(reinterpret_cast<const char*>(bytes + i), length);
        }
        i += length;
    }
    return out;
}

/// escapeText over a NUL-terminated text; a null pointer gives "".
inline std::string escapeText(const char* text) {
    return text == nullptr ? std::string() : escapeText(std::string_view(text));
}

/// escapeText over the first length bytes of text (which need no NUL).
inline std::string escapeText(const char* text, size_t length) {
    return text == nullptr ? std::string() : escapeText(std::string_view(text, length));
}

} // namespace tool
} // namespace VELK
