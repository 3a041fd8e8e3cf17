// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Utf8.h>
#include <velk++/sys/System.h>

#include <cassert>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

namespace VELK {
namespace tool {

/// Appends text to out as a JSON string, quotes included. A quote and a
/// backslash are escaped, control characters (C0, DEL, C1) become `\u00XX`
/// (or the short forms `\n`, `\t`, `\r`, `\b`, `\f`), valid UTF-8 passes
/// unchanged, and each byte that is not part of valid UTF-8 becomes U+FFFD,
/// so that the line stays valid UTF-8 JSON. False when such a byte was
/// replaced: the caller then has the exact bytes to give separately.
inline bool appendJsonString(std::string& out, std::string_view text) {
    static const char hex[] = "0123456789abcdef";
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    // Most text is plain ASCII with nothing to escape: one copy.
    size_t plain = 0;
    while (plain < size && bytes[plain] >= 0x20 && bytes[plain] < 0x7f && bytes[plain] != '"' && bytes[plain] != '\\') {
        plain++;
    }
    char piece[64];
    if (plain == size && size + 2 <= sizeof(piece)) {
        // A short plain string, the usual case: one append for the quotes and the text.
        piece[0] = '"';
        memcpy(piece + 1, text.data(), size);
        piece[size + 1] = '"';
        out.append(piece, size + 2);
        return true;
    }
    out.reserve(out.size() + size + 2);
    out += '"';
    out.append(text.data(), plain);
    bool valid = true;
    size_t i = plain;
    while (i < size) {
        unsigned int point = 0;
        size_t length = detail::utf8Sequence(bytes + i, size - i, point);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            valid = false;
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
                out += "\\u00";
                out += hex[(point >> 4) & 0xf];
                out += hex[point & 0xf];
            } else {
                out.append(text.data() + i, length);
            }
        }
        i += length;
    }
    out += '"';
    return valid;
}

/// text as a JSON string (see appendJsonString).
inline std::string jsonString(std::string_view text) {
    std::string out;
    appendJsonString(out, text);
    return out;
}

/// Appends the current time as a JSON string in UTC with milliseconds:
/// "2026-12-31T09:00:00.123Z".
inline void appendJsonTime(std::string& out) {
    timespec now;
    sys::clock_gettime(CLOCK_REALTIME, &now);
    // gmtime_r and snprintf cost more than the rest of a line: the text up
    // to the second is made once a second.
    thread_local time_t second = -1;
    thread_local char prefix[64];
    thread_local size_t prefixLength = 0;
    if (now.tv_sec != second || prefixLength == 0) {
        tm parts;
        gmtime_r(&now.tv_sec, &parts);
        int length = snprintf(prefix, sizeof(prefix), "\"%04d-%02d-%02dT%02d:%02d:%02d.", parts.tm_year + 1900,
                              parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        prefixLength = length > 0 && static_cast<size_t>(length) < sizeof(prefix) ? static_cast<size_t>(length) : 0;
        second = now.tv_sec;
    }
    const long millis = now.tv_nsec / 1000000; // 0..999
    const char tail[] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                         static_cast<char>('0' + millis % 10), 'Z', '"'};
    out.append(prefix, prefixLength);
    out.append(tail, sizeof(tail));
}

/// The current time as a JSON string (see appendJsonTime).
inline std::string jsonTime() {
    std::string out;
    appendJsonTime(out);
    return out;
}

/// Writes one JSON document (a JSON line, say) into a caller's buffer as it
/// goes: members and elements are appended in order, containers are opened
/// and closed around them, and nothing is built twice.
///
/// ```
/// std::string line;
/// tool::JsonWriter json(line);
/// json.beginObject().time().text("event", "create").text("path", path).boolean("dir", false);
/// output.write(json.done()); // {"time":"…","event":"create","path":"…","dir":false}
/// ```
///
/// A member takes its name; an element of an array (or the document
/// itself) takes nullptr. Every string from outside goes through text():
/// when it is not valid UTF-8 it is written with U+FFFD for each bad byte
/// and, in an object, followed by the member `<name>_bytes`, the array of
/// its exact byte values (`"path":"A\ufffd","path_bytes":[65,255]`), so a
/// reader both gets valid UTF-8 and loses no byte.
///
/// A large document need not be held whole: with a sink, whenever the
/// buffer holds piece bytes or more it is handed to the sink and emptied.
/// What is left after done() is the document's tail, still in the buffer,
/// for the caller to write with the line end (LineOutput::part() and
/// LineOutput::write() fit).
///
/// Ownership: writes into the buffer it was given, which must outlive it.
/// Errors: misuse (a member without a name, end() with nothing open) is an
/// assertion. Thread-safety: one thread at a time.
/// \ingroup tools
class JsonWriter : public CommonObject {
public:
    /// Receives the document in pieces, in order.
    using Sink = std::function<void(std::string_view piece)>;

    /// Bytes held before the sink gets them, by default.
    static const size_t DEFAULT_PIECE = 64u * 1024u;

    /// Writes into out (appended to what it holds); pieces go to sink, if any.
    explicit JsonWriter(std::string& out, Sink sink = Sink(), size_t piece = DEFAULT_PIECE)
        : buffer(out), pieces(std::move(sink)), pieceSize(piece > 0 ? piece : 1) {}

    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    /// Opens an object (as member name, or as an element when nullptr).
    JsonWriter& beginObject(const char* name = nullptr) { return open(name, '{'); }

    /// Opens an array (as member name, or as an element when nullptr).
    JsonWriter& beginArray(const char* name = nullptr) { return open(name, '['); }

    /// Closes the innermost open object or array.
    JsonWriter& end() {
        assert(!nesting.empty());
        buffer += nesting.back() == '{' ? '}' : ']';
        nesting.pop_back();
        first = false;
        return spill();
    }

    /// Closes whatever is still open and gives the buffer, which holds the
    /// document (its tail, when a sink took pieces).
    std::string& done() {
        while (!nesting.empty()) {
            end();
        }
        return buffer;
    }

    /// A string from outside (see the class text for bytes that are not UTF-8).
    JsonWriter& text(const char* name, std::string_view value) {
        separate(name);
        if (!appendJsonString(buffer, value) && name != nullptr) {
            separate((std::string(name) + "_bytes").c_str());
            buffer += '[';
            for (size_t i = 0; i < value.size(); i++) {
                if (i > 0) {
                    buffer += ',';
                }
                buffer += std::to_string(static_cast<unsigned char>(value[i]));
            }
            buffer += ']';
        }
        return spill();
    }

    /// A whole number.
    template <typename T, typename = typename std::enable_if<std::is_integral<T>::value>::type>
    JsonWriter& number(const char* name, T value) {
        separate(name);
        if (std::is_same<T, bool>::value) {
            buffer += value ? "true" : "false";
        } else {
            buffer += std::to_string(value);
        }
        return spill();
    }

    /// true or false.
    JsonWriter& boolean(const char* name, bool value) {
        separate(name);
        buffer += value ? "true" : "false";
        return spill();
    }

    /// null.
    JsonWriter& null(const char* name) { return raw(name, "null"); }

    /// JSON text written as it stands (the caller vouches for it).
    JsonWriter& raw(const char* name, std::string_view json) {
        separate(name);
        buffer.append(json.data(), json.size());
        return spill();
    }

    /// The current time (see appendJsonTime), as member "time" by default.
    JsonWriter& time(const char* name = "time") {
        separate(name);
        appendJsonTime(buffer);
        return spill();
    }

    /// Objects and arrays open now.
    size_t depth() const { return nesting.size(); }

private:
    JsonWriter& open(const char* name, char kind) {
        separate(name);
        buffer += kind;
        nesting += kind;
        first = true;
        return *this;
    }

    // The comma before a value and, in an object, its name.
    void separate(const char* name) {
        const bool member = !nesting.empty() && nesting.back() == '{';
        assert(member == (name != nullptr));
        (void)member;
        const bool comma = !first;
        first = false;
        if (name == nullptr) {
            if (comma) {
                buffer += ',';
            }
            return;
        }
        // Member names are nearly always plain words: written at once.
        size_t length = 0;
        while (name[length] >= 0x20 && name[length] < 0x7f && name[length] != '"' && name[length] != '\\') {
            length++;
        }
        char piece[64];
        if (name[length] == '\0' && length + 4 <= sizeof(piece)) {
            // One append for the comma, the quoted name and the colon.
            char* to = piece;
            if (comma) {
                *to++ = ',';
            }
            *to++ = '"';
            memcpy(to, name, length);
            to += length;
            *to++ = '"';
            *to++ = ':';
            buffer.append(piece, static_cast<size_t>(to - piece));
            return;
        }
        if (name[length] == '\0') {
            buffer.append(comma ? ",\"" : "\"", comma ? 2 : 1).append(name, length).append("\":", 2);
            return;
        }
        if (comma) {
            buffer += ',';
        }
        appendJsonString(buffer, name);
        buffer += ':';
    }

    JsonWriter& spill() {
        if (pieces && buffer.size() >= pieceSize) {
            pieces(buffer);
            buffer.clear();
        }
        return *this;
    }

    std::string& buffer;
    Sink pieces;
    size_t pieceSize;
    std::string nesting;
    bool first = true;
};

} // namespace tool
} // namespace VELK
