// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Bytes.h>
#include <velk++/CommonObject.h>

#include <cassert>
#include <cstring>

namespace VELK {

/// Quoted-printable text back to bytes. Bad input never fails: an escape
/// cut off by the end of the text is dropped and a character that is not a
/// hexadecimal digit counts as -1 (so "=G1" gives 0xF1 and "=1G" 0xFF).
/// "=\n" is a soft line break; "=\r" is not one and decodes as an escape.
///
/// Ownership: holds only its flag; decoded arrays go to the caller (or to
/// the Bytes given). Errors: nothing throws but allocation; null result
/// pointers assert. Thread-safety: decode() keeps no state, so one decoder
/// may serve several threads; the digit table is built once, thread-safely.
class QPDecoder : public CommonObject {
public:
    /// A decoder that reads "_" as a space when underscoreToSpace_ is true.
    explicit QPDecoder(bool underscoreToSpace_) : underscoreToSpace(underscoreToSpace_) {}

    /// Decodes text into a new array in *decoded and its length in
    /// *decodedLen; returns the length. The caller owns *decoded and releases
    /// it with delete[]; the bytes are followed by one zero byte. A null text
    /// gives null and 0.
    int decode(const char* text, unsigned char** decoded, unsigned int* decodedLen) {
        assert(decoded);
        assert(decodedLen);
        *decoded = nullptr;
        *decodedLen = 0;
        if (text == nullptr) {
            return 0;
        }
        size_t n = strlen(text);
        unsigned char* out = new unsigned char[n + 1]();
        size_t count = 0;
        size_t i = 0;
        while (i < n) {
            char c = text[i];
            if (c == '_') {
                out[count++] = underscoreToSpace ? ' ' : '_';
                i += 1;
            } else if (c == '=') {
                if (i + 1 < n && text[i + 1] == '\n') {
                    i += 2;
                } else if (i + 2 >= n) {
                    break;
                } else {
                    // Unsigned, so a bad digit's -1 shifts without overflow.
                    unsigned high = static_cast<unsigned>(toInteger(text[i + 1]));
                    unsigned low = static_cast<unsigned>(toInteger(text[i + 2]));
                    out[count++] = static_cast<unsigned char>(((high << 4) | low) & 0xFFu);
                    i += 3;
                }
            } else {
                out[count++] = static_cast<unsigned char>(c);
                i += 1;
            }
        }
        *decoded = out;
        *decodedLen = static_cast<unsigned int>(count);
        return static_cast<int>(count);
    }

    /// Decodes text and hands the array to bytes; returns the length. An
    /// empty result leaves bytes as they were.
    int decode(const char* text, Bytes& bytes) {
        unsigned char* decoded = nullptr;
        unsigned int decodedLen = 0;
        decode(text, &decoded, &decodedLen);
        if (decodedLen == 0) {
            delete[] decoded;
            return 0;
        }
        bytes.shallowCopy(decoded, decodedLen);
        return static_cast<int>(decodedLen);
    }

    /// 0 to 15 for a hexadecimal digit of either case, -1 for anything else.
    static int toInteger(char c) {
        // The digit table turned round once, so that every escape digit is
        // one load instead of a scan of up to sixteen compares.
        static const struct Values {
            signed char of[256];
            Values() : of() {
                static const char digits[] = "0123456789ABCDEF";
                memset(of, -1, sizeof(of));
                for (int i = 0; i < 16; i++) {
                    unsigned char digit = static_cast<unsigned char>(digits[i]);
                    of[digit] = static_cast<signed char>(i);
                    if (digit >= 'A' && digit <= 'Z') {
                        of[digit - 'A' + 'a'] = static_cast<signed char>(i); // either case
                    }
                }
            }
        } values;
        return values.of[static_cast<unsigned char>(c)];
    }

    /// Whether "_" decodes to a space.
    bool getUnderscoreToSpace() const { return underscoreToSpace; }

private:
    bool underscoreToSpace;
};

} // namespace VELK
