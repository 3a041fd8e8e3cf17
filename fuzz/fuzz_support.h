// SPDX-License-Identifier: MIT
#pragma once

// What the fuzz targets share: a quiet standard output, input copied into a
// heap block of exactly its size so that AddressSanitizer sees a read of one
// byte too many, and marks that prove a target reaches what it names.
//
// Reach marks. A target that fuzzes nothing still passes every run, so each
// target names the places its inputs must get to, one mark each, and hits a
// mark when an input got there (a parser accepted a record, a check ran):
//
//     static velkfuzz::Reach parsed("NetAddress::parse accepted");
//     static velkfuzz::Reach refused("NetAddress::parse refused");
//     ...
//     (ok ? parsed : refused).hit();
//
// Define marks at namespace scope (or as function statics that every input
// passes), so they exist before the first input. The corpus replay (the test
// fuzz.<target>) fails, naming the mark, when no input of the corpus hit
// one: a target that stops reaching its parser breaks its test, and a
// corpus that lacks an input of some kind has to gain one. Under libFuzzer
// the marks only count (VELK_FUZZ_REACH=1 prints them at exit).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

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

// The value of a hex digit, -1 for any other character.
inline int hexValue(char c) {
    static const char digits[] = "0123456789abcdef";
    const char lower = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    const char* found = lower != '\0' ? strchr(digits, lower) : nullptr;
    return found != nullptr ? static_cast<int>(found - digits) : -1;
}

// For a target that drives several parsers: the first byte picks mode
// (byte % count) and the rest is that mode's input, in an exact block;
// mode(selector byte, bytes, size) runs it. Nothing runs for an empty input.
template <typename Mode> void byFirstByte(const uint8_t* data, size_t size, Mode mode) {
    if (size == 0) {
        return;
    }
    Exact rest(data + 1, size - 1);
    mode(data[0], reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
}

// One place a target must reach (see the top of this file).
class Reach {
public:
    explicit Reach(const char* name) : label(name) {
        all().push_back(this);
        static const bool printing = [] {
            const char* wanted = getenv("VELK_FUZZ_REACH");
            if (wanted != nullptr && wanted[0] == '1') {
                atexit([] { report(stderr, true); });
                return true;
            }
            return false;
        }();
        (void)printing;
    }
    Reach(const Reach&) = delete;
    Reach& operator=(const Reach&) = delete;

    void hit() { count++; }
    const char* name() const { return label; }
    unsigned long long hits() const { return count; }

    // Every mark of the program, in the order they were made.
    static std::vector<Reach*>& all() {
        static std::vector<Reach*> marks;
        return marks;
    }

    // Prints each mark with its hits to stream; the number never hit.
    static size_t report(FILE* stream, bool all_marks) {
        size_t missed = 0;
        for (const Reach* mark : all()) {
            if (mark->count == 0) {
                missed++;
            }
            if (all_marks || mark->count == 0) {
                fprintf(stream, "reach: %-48s %llu\n", mark->label, mark->count);
            }
        }
        return missed;
    }

private:
    const char* label;
    unsigned long long count = 0;
};

} // namespace velkfuzz
