// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex.h>

namespace VELK {

// The positions a match found: register 0 is the whole match, register k
// the k-th group; -1 marks a group that took no part. The C library
// allocates the arrays during a match; they go back with free.
class Registers : public CommonObject {
public:
    Registers() { memset(&registers, 0, sizeof(registers)); }
    ~Registers() override { clear(); }

    Registers(const Registers&) = delete;
    Registers& operator=(const Registers&) = delete;

    // What RegularPattern::match fills.
    operator re_registers*() { return &registers; }
    re_registers* get() { return &registers; }

    unsigned getCount() const { return registers.num_regs; }
    regoff_t getStart(unsigned i) const { return i < registers.num_regs ? registers.start[i] : -1; }
    regoff_t getEnd(unsigned i) const { return i < registers.num_regs ? registers.end[i] : -1; }

    void clear() {
        free(registers.start);
        free(registers.end);
        registers.start = nullptr;
        registers.end = nullptr;
        registers.num_regs = 0;
    }

    void display() override {
        for (unsigned i = 0; i < registers.num_regs; i++) {
            if (registers.start[i] >= 0 && registers.end[i] >= 0) {
                printf("start=%d,  end=%d\n", static_cast<int>(registers.start[i]), static_cast<int>(registers.end[i]));
            }
        }
    }

    // The part of string covered by the shortest register; of equal ones
    // the last. Ranges are kept inside the string.
    CharString shortestSubstring(const char* string) {
        assert(string);
        if (registers.num_regs == 0) {
            throw Exception("%s (%d) %s: Didn't match: \"%s\"", VELK_HERE, string);
        }
        regoff_t bound = 0x100000;
        regoff_t start = 0;
        regoff_t end = 0;
        for (unsigned i = 0; i < registers.num_regs; i++) {
            regoff_t s = registers.start[i];
            regoff_t e = registers.end[i];
            if (s < 0 || e < 0) {
                continue;
            }
            if (!(e - s > bound)) {
                bound = e - s;
                start = s;
                end = e;
            }
        }
        return substring(string, start, end);
    }

    // The characters of string from start to end; "" for an empty range.
    static CharString substring(const char* string, regoff_t start, regoff_t end) {
        assert(string);
        size_t length = strlen(string);
        size_t from = start > 0 ? static_cast<size_t>(start) : 0;
        size_t to = end > 0 ? static_cast<size_t>(end) : 0;
        if (to > length) {
            to = length;
        }
        CharString result("", true);
        if (from < to) {
            result.deepCopy(const_cast<char*>(string + from), static_cast<int>(to - from));
        }
        return result;
    }

private:
    re_registers registers;
};

} // namespace VELK
