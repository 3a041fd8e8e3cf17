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
/// \ingroup text
class QPEncoder : public CommonObject {
    struct ByteTable {
        unsigned char of[256];
    };

    // 1 for the bytes escaped wherever they stand: controls but tab and line
    // feed, "=" and everything above 126.
    static constexpr ByteTable makeEscaped() {
        ByteTable table{};
        for (int c = 0; c < 256; c++) {
            table.of[c] = (c < 32 && c != '\t' && c != '\n') || c == '=' || c > 126;
        }
        return table;
    }

public:
    /// Encodes len bytes of data into a new NUL-terminated array in
    /// *encoded; returns its length. The caller owns *encoded and releases
    /// it with delete[].
    int encode(const unsigned char* data, int len, char** encoded) {
        assert(encoded);
        assert(len >= 0);
        assert(data != nullptr || len == 0);
        static const char digits[] = "0123456789ABCDEF";
        static constexpr ByteTable escaped = makeEscaped();
        size_t n = static_cast<size_t>(len);
        // Three characters a byte, a soft break per 25 escapes (the most
        // that fill a line), a closing soft break and the terminator.
        size_t capacity = 3 * n + 2 * (n / 25 + 1) + 2 + 1;
        // Not value-initialised: what the text does not use is cleared at
        // the end, so the array ends up as cleared as before.
        char* out = new char[capacity];
        size_t pos = 0;
        size_t lineLength = 0;
        unsigned char previous = 0;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = data[i];
            if (c == '\n') {
                if (previous == ' ' || previous == '\t') {
                    out[pos++] = '=';
                    out[pos++] = '\n';
                }
                out[pos++] = '\n';
                lineLength = 0;
                previous = c;
                continue;
            }
            // Every byte writes three characters and keeps one or all of
            // them, and the choice is arithmetic, not a branch that
            // mispredicts on binary data. In bounds: a byte takes at most
            // three characters (a line feed's guard included) and a soft
            // break comes after 25 bytes at the least, so before byte i
            // pos <= 3i + 2(i / 25) and pos + 3 fits.
            size_t escape = escaped.of[c] | ((c == '.') & (lineLength == 0));
            unsigned char keep = static_cast<unsigned char>(0u - escape);
            out[pos] = static_cast<char>(c ^ ((c ^ '=') & keep));
            out[pos + 1] = digits[c >> 4];
            out[pos + 2] = digits[c & 0x0F];
            size_t width = 1 + 2 * escape;
            pos += width;
            lineLength += width;
            previous = static_cast<unsigned char>(c ^ ((c ^ 'A') & keep));
            if (lineLength > 72) {
                out[pos++] = '=';
                out[pos++] = '\n';
                lineLength = 0;
            }
        }
        if (lineLength > 0) {
            out[pos++] = '=';
            out[pos++] = '\n';
        }
        // The worst case above is what the capacity was sized for.
        assert(pos < capacity);
        memset(out + pos, 0, capacity - pos);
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
