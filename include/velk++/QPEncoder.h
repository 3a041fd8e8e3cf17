// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cassert>
#include <cstddef>
#include <cstring>

namespace VELK {

/// Bytes to quoted-printable text: control characters (but tab and line
/// feed), "=", bytes above 126 and a full stop that opens a line become
/// "=XX"; a line is broken with a soft "=\n" once it passes 72 characters,
/// so no line exceeds 76; white space before a line feed is protected by a
/// soft break; text that does not end with a line feed ends with "=\n".
///
/// Ownership: holds nothing; encoded arrays go to the caller. Errors: the
/// CharString form throws when the text cannot be copied; a null result
/// pointer, a negative length or null data with a length assert.
/// Thread-safety: no state, so one encoder may serve several threads.
class QPEncoder : public CommonObject {
public:
    /// Encodes len bytes of data into a new NUL-terminated array in
    /// *encoded; returns its length. The caller owns *encoded and releases
    /// it with delete[].
    int encode(const unsigned char* data, int len, char** encoded) {
        assert(encoded);
        assert(len >= 0);
        assert(data != nullptr || len == 0);
        static const char digits[] = "0123456789ABCDEF";
        size_t n = static_cast<size_t>(len);
        // Three characters a byte, a soft break per 25 escapes (the most
        // that fill a line), a closing soft break and the terminator.
        size_t capacity = 3 * n + 2 * (n / 25 + 1) + 2 + 1;
        char* out = new char[capacity]();
        size_t pos = 0;
        size_t lineLength = 0;
        unsigned char previous = 0;
        auto put = [&](char ch) {
            assert(pos + 1 < capacity);
            out[pos++] = ch;
        };
        for (size_t i = 0; i < n; i++) {
            unsigned char c = data[i];
            bool escape = (c < 32 && c != '\t' && c != '\n') || c == '=' || c > 126 || (c == '.' && lineLength == 0);
            if (escape) {
                put('=');
                put(digits[c >> 4]);
                put(digits[c & 0x0F]);
                lineLength += 3;
                previous = 'A';
            } else if (c == '\n') {
                if (previous == ' ' || previous == '\t') {
                    put('=');
                    put('\n');
                }
                put('\n');
                lineLength = 0;
                previous = c;
                continue;
            } else {
                put(static_cast<char>(c));
                lineLength += 1;
                previous = c;
            }
            if (lineLength > 72) {
                put('=');
                put('\n');
                lineLength = 0;
            }
        }
        if (lineLength > 0) {
            put('=');
            put('\n');
        }
        out[pos] = '\0';
        *encoded = out;
        return static_cast<int>(pos);
    }

    /// Encodes bytes into encoded; returns the length. An empty Bytes
    /// encodes to nothing and leaves encoded as it was.
    int encode(Bytes& bytes, CharString& encoded) {
        if (bytes.getSize() < 1 || bytes.getArray() == nullptr) {
            return 0;
        }
        char* text = nullptr;
        int count = encode(bytes.getArray(), static_cast<int>(bytes.getSize()), &text);
        try {
            encoded = text;
        } catch (...) {
            delete[] text;
            throw;
        }
        delete[] text;
        return count;
    }
};

} // namespace VELK
