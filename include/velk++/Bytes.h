// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/ArrayT.h>
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/sys/Error.h>

#include <climits>
#include <cstddef>
#include <cstdio>

namespace VELK {

/// A copied byte string and its hexadecimal text ("00:1a:2b").
///
/// Ownership: owns its copy of the bytes (as an `ArrayT`) and the text made
/// of them at construction; `toString()` lends that text for the object's
/// life.
///
/// Errors: zero bytes are a programming error (assertion of the copy); a
/// byte string whose text would pass INT_MAX characters (more than some
/// 715 million bytes) throws "Invalid argument".
///
/// Thread-safety: none; after construction the text is only read, so
/// concurrent `toString()` calls are safe.
/// \ingroup foundation
class Bytes : public ArrayT<unsigned char> {
public:
    /// A copy of the `count` bytes at `data`, with its text joined by `delim`.
    Bytes(unsigned char* data, size_t count, char delim)
        : ArrayT<unsigned char>(data, count), string(toCharString(delim)) {}

    /// Each byte as "%02x", joined by `delim` (none before the first).
    CharString toCharString(char delim) {
        if (size == 0 || array == nullptr) {
            return CharString("", true);
        }
        // Sized once: two digits and a delimiter per byte, less the last
        // delimiter. Growing a buffer as it fills copies the text over and
        // over (a megabyte of bytes took seconds).
        if (size > (static_cast<size_t>(INT_MAX) + 1) / 3) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        size_t length = size * 3 - 1;
        char* text = new char[length + 1];
        static const char digits[] = "0123456789abcdef";
        char* out = text;
        for (size_t i = 0; i < size; i++) {
            if (i > 0) {
                *out++ = delim;
            }
            *out++ = digits[array[i] >> 4];
            *out++ = digits[array[i] & 0x0F];
        }
        *out = '\0';
        return CharString(text, false);
    }

    /// The hexadecimal text made at construction.
    const char* toString() override { return string.toString(); }
    /// The same as `dump()`.
    void display() override { dump(getArray(), getSize()); }
    /// Prints the bytes as the static `dump` does.
    void dump() override { dump(getArray(), getSize()); }

    /// Prints "Size = n(Bytes)", then the bytes in hexadecimal, 16 to a line.
    static void dump(const unsigned char* data, size_t count) {
        char format[128];
        snprintf(format, sizeof(format), "%%0%dx ", 2);
        printf("Size = %d(Bytes)\n", static_cast<int>(count));
        for (size_t i = 0; data != nullptr && i < count; i++) {
            if (i > 0 && i % 16 == 0) {
                putchar('\n');
            }
            printf(format, data[i]);
        }
        putchar('\n');
    }

private:
    CharString string;
};

} // namespace VELK
