// SPDX-License-Identifier: MIT
#pragma once

// What the fuzz targets share: a quiet standard output, and input copied
// into a heap block of exactly its size so that AddressSanitizer sees a read
// of one byte too many.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace velkfuzz {

// The targets print what they parse, as the programs do; the text goes to
// /dev/null so that the fuzzer's own report on stderr stays readable.
inline void quiet() {
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    // VELK_FUZZ_VERBOSE=1 keeps the text, to look at what one input does.
    const char* verbose = getenv("VELK_FUZZ_VERBOSE");
    if (verbose != nullptr && verbose[0] == '1') {
        return;
    }
    fflush(stdout);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

// A failed property: reported on stderr and ended with abort(), which both
// libFuzzer and the replay main count as a finding.
[[noreturn]] inline void fail(const char* what) {
    fprintf(stderr, "fuzz property failed: %s\n", what);
    fflush(stderr);
    abort();
}

inline void check(bool holds, const char* what) {
    if (!holds) {
        fail(what);
    }
}

// new[] gives storage aligned for any fundamental type, as a receive buffer is.
class Exact {
public:
    Exact(const uint8_t* data, size_t size) : bytes(new char[size > 0 ? size : 1]), count(size) {
        if (size > 0) {
            memcpy(bytes.get(), data, size);
        }
    }
    char* data() { return bytes.get(); }
    size_t size() const { return count; }

private:
    std::unique_ptr<char[]> bytes;
    size_t count;
};

// The input as a NUL-terminated text of T: the bytes up to the first NUL
// character, in an allocation that ends right after the terminator.
template <typename T> class Text {
public:
    Text(const uint8_t* data, size_t size) {
        size_t n = size / sizeof(T);
        std::unique_ptr<T[]> from(new T[n + 1]);
        if (n > 0) {
            memcpy(from.get(), data, n * sizeof(T));
        }
        from[n] = 0;
        length = 0;
        while (length < n && from[length] != 0) {
            length++;
        }
        chars.reset(new T[length + 1]);
        memcpy(chars.get(), from.get(), length * sizeof(T));
        chars[length] = 0;
    }
    const T* get() const { return chars.get(); }
    T* get() { return chars.get(); }
    size_t size() const { return length; }

private:
    std::unique_ptr<T[]> chars;
    size_t length;
};

} // namespace velkfuzz
