// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace VELK {
namespace detail {

/// Lines put together in a buffer of N bytes on the stack and written to
/// a stream with fwrite when it fills and when the object goes: a display
/// of many short fields, run for every message of a dump, then costs a copy
/// per field instead of a formatted print. The bytes are those printf would
/// write for "%s", "%d" and "%u", and a write failure shows on the stream
/// (ferror) as it would for printf.
///
/// Ownership: the stream is the caller's. Errors: nothing throws.
/// Thread-safety: one object belongs to one thread.
template <size_t N> class TextOut {
public:
    explicit TextOut(FILE* stream = stdout) : fp(stream) {}
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    ~TextOut() { flush(); }

    TextOut& put(const char* text, size_t size) {
        // used <= N always; said again for the compiler's bounds warning.
        if (used <= N && size <= N - used) {
            memcpy(buffer + used, text, size);
            used += size;
            return *this;
        }
        flush();
        if (size <= N) {
            memcpy(buffer, text, size);
            used = size;
        } else {
            fwrite(text, 1, size, fp);
        }
        return *this;
    }

    /// A text, the empty one for null (as the displays print a missing name).
    TextOut& put(const char* text) { return text != nullptr ? put(text, strlen(text)) : *this; }

    TextOut& put(char c) { return put(&c, 1); }

    /// "%u"
    TextOut& number(unsigned long long value) {
        // Written in place: a copy from a local digit buffer trips gcc's
        // bounds warning under some sanitizer builds.
        size_t length = 1;
        for (unsigned long long rest = value; rest >= 10; rest /= 10) {
            length++;
        }
        if (used > N || N - used < length) {
            flush();
            if (length > N) {
                char digits[24];
                char* end = digits + sizeof(digits);
                char* first = end;
                do {
                    *--first = static_cast<char>('0' + value % 10);
                    value /= 10;
                } while (value != 0);
                fwrite(first, 1, static_cast<size_t>(end - first), fp);
                return *this;
            }
        }
        char* at = buffer + used + length;
        do {
            *--at = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        used += length;
        return *this;
    }

    /// "%d"
    TextOut& number(long long value) {
        if (value < 0) {
            put('-');
            // Negated as unsigned, so the most negative value has its digits too.
            return number(0ull - static_cast<unsigned long long>(value));
        }
        return number(static_cast<unsigned long long>(value));
    }

    TextOut& number(unsigned value) { return number(static_cast<unsigned long long>(value)); }
    TextOut& number(int value) { return number(static_cast<long long>(value)); }

    /// Writes what is buffered.
    void flush() {
        if (used > 0) {
            fwrite(buffer, 1, used, fp);
            used = 0;
        }
    }

private:
    FILE* fp;
    size_t used = 0;
    char buffer[N];
};

} // namespace detail
} // namespace VELK
