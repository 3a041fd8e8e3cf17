// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/Utf8.h>
#include <velk++/sys/System.h>

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace VELK {
namespace detail {

/// Text as a JSON string, quotes included. A quote and a backslash are
/// escaped, control characters (C0, DEL, C1) become `\u00XX` (or the short
/// forms `\n`, `\t`, `\r`, `\b`, `\f`), valid UTF-8 passes unchanged, and
/// each byte that is not part of valid UTF-8 becomes the lone surrogate
/// `\uDCXX` (XX the byte), so that no byte is lost: a reader that decodes
/// with "surrogateescape" gets the bytes back.
inline std::string jsonString(std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    auto unicode = [&out](unsigned int point) {
        out += "\\u";
        out += hex[(point >> 12) & 0xf];
        out += hex[(point >> 8) & 0xf];
        out += hex[(point >> 4) & 0xf];
        out += hex[point & 0xf];
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        unsigned int point = 0;
        size_t length = utf8Sequence(bytes + i, size - i, point);
        if (length == 0) {
            unicode(0xdc00u | bytes[i]);
            i++;
            continue;
        }
        switch (point) {
        case '"':
            out += "\\\"";
            break;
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
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (point < 0x20 || (point >= 0x7f && point <= 0x9f)) {
                unicode(point);
            } else {
                out.append(text.data() + i, length);
            }
        }
        i += length;
    }
    out += '"';
    return out;
}

/// The current time as a JSON string in UTC with milliseconds:
/// "2026-12-31T09:00:00.123Z".
inline std::string jsonTime() {
    timespec now;
    sys::clock_gettime(CLOCK_REALTIME, &now);
    tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char text[64];
    snprintf(text, sizeof(text), "\"%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ\"", parts.tm_year + 1900, parts.tm_mon + 1,
             parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, now.tv_nsec / 1000000);
    return text;
}

} // namespace detail
} // namespace VELK
