// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>
#include <string>
#include <string_view>

namespace VELK {

/// The positions a match found: register 0 is the whole match, register k
/// the k-th group; -1 marks a group that took no part.
///
/// Ownership: the C library allocates the arrays during a match; they go
/// back with free in clear() and the destructor. Errors: asking for the
/// shortest substring without registers throws Exception; a null string
/// asserts. Thread-safety: one object serves one thread.
/// \ingroup text
class Registers : public CommonObject {
public:
    /// Empty registers, ready for one match.
    Registers() { memset(&registers, 0, sizeof(registers)); }
    /// Frees the arrays.
    ~Registers() override { clear(); }

    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    /// What RegularPattern::match fills.
    operator re_registers*() { return &registers; }
    /// What RegularPattern::match fills.
    re_registers* get() { return &registers; }

    /// The number of registers.
    unsigned getCount() const { return registers.num_regs; }
    /// The start of register i, -1 when it took no part or does not exist.
    regoff_t getStart(unsigned i) const { return i < registers.num_regs ? registers.start[i] : -1; }
    /// The end of register i, -1 when it took no part or does not exist.
    regoff_t getEnd(unsigned i) const { return i < registers.num_regs ? registers.end[i] : -1; }

    /// Frees the arrays; the registers are empty again.
    void clear() {
        free(registers.start);
        free(registers.end);
        registers.start = nullptr;
        registers.end = nullptr;
        registers.num_regs = 0;
    }

    /// Prints "start=%d,  end=%d" for every register that took part.
    void display() override {
        for (unsigned i = 0; i < registers.num_regs; i++) {
            if (registers.start[i] >= 0 && registers.end[i] >= 0) {
                printf("start=%d,  end=%d\n", static_cast<int>(registers.start[i]), static_cast<int>(registers.end[i]));
            }
        }
    }

    /// The part of a NUL-terminated string covered by the shortest register.
    CharString shortestSubstring(const char* string) {
        assert(string);
        return shortestSubstring(string, strlen(string));
    }

    /// The part of the first length bytes of string covered by the shortest
    /// register; of equal ones the last. Registers of any length count, and
    /// ranges are kept inside the bytes given.
    CharString shortestSubstring(const char* string, size_t length) {
        assert(string);
        regoff_t start = 0;
        regoff_t end = 0;
        shortest(string, length, start, end);
        return substring(string, length, start, end);
    }

    /// shortestSubstring over every byte of text, as a std::string.
    std::string shortestSubstring(std::string_view text) {
        regoff_t start = 0;
        regoff_t end = 0;
        shortest(text.data() != nullptr ? text.data() : "", text.size(), start, end);
        size_t from = 0;
        size_t to = 0;
        range(text.size(), start, end, from, to);
        return std::string(text.substr(from, to - from));
    }

    /// The characters of a NUL-terminated string from start to end; "" for
    /// an empty range.
    static CharString substring(const char* string, regoff_t start, regoff_t end) {
        assert(string);
        return substring(string, strlen(string), start, end);
    }

    /// The characters of the first length bytes of string from start to end
    /// (the end kept inside them); "" for an empty range.
    static CharString substring(const char* string, size_t length, regoff_t start, regoff_t end) {
        assert(string);
        size_t from = 0;
        size_t to = 0;
        range(length, start, end, from, to);
        CharString result("", true);
        if (from < to) {
            result.deepCopy(const_cast<char*>(string + from), static_cast<int>(to - from));
        }
        return result;
    }

private:
    // The shortest register that took part, the later of equal ones; 0..0
    // when none did. Throws when there are no registers at all.
    void shortest(const char* string, size_t length, regoff_t& start, regoff_t& end) const {
        if (registers.num_regs == 0) {
            sys::reject(0, __FILE__, __LINE__, "shortestSubstring", "Didn't match: \"%s\"",
                        tool::escapeText(string, length).c_str());
        }
        bool taken = false;
        for (unsigned i = 0; i < registers.num_regs; i++) {
            regoff_t s = registers.start[i];
            regoff_t e = registers.end[i];
            if (s < 0 || e < 0) {
                continue;
            }
            if (!taken || !(e - s > end - start)) {
                taken = true;
                start = s;
                end = e;
            }
        }
    }

    // A register's range as offsets inside length bytes; from >= to is empty.
    static void range(size_t length, regoff_t start, regoff_t end, size_t& from, size_t& to) {
        from = start > 0 ? static_cast<size_t>(start) : 0;
        to = end > 0 ? static_cast<size_t>(end) : 0;
        if (to > length) {
            to = length;
        }
        if (from > to) {
            from = to;
        }
    }

    re_registers registers;
};

} // namespace VELK
