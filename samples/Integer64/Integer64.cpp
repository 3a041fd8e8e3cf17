// SPDX-License-Identifier: MIT
// Prints 64-bit values near the top of their ranges four ways each: the
// object's own display, its fresh text, its stored text and printf.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/Integer64.h>
#include <velk++/Locale.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/UnsignedInteger64.h>

#include <climits>
#include <cstdint>
#include <cstdio>

using namespace VELK;

// Runs two loops of ten values, signed ones stepping down from LLONG_MAX and unsigned ones
// stepping up from half of it, so the wrapper classes' text can be compared with printf's. An
// Exception in either loop skips all that follows, yet the status stays 0.
int main() {
    VELK::tool::OutputCheck::install();
    try {
        Locale locale;

        for (int i = 0; i < 10; i++) {
            // Stepping down cannot overflow: i = 0 gives LLONG_MAX itself, i = 9 gives
            // 9223372036854675898, which is 99909 less.
            long long value = LLONG_MAX - i * 11101LL;
            Integer64 number(value);
            number.display();
            CharString text = number.toCharString();
            printf("1 cs [%s]\n", text.toString());
            printf("1 string [%s]\n", number.toString());
            printf("array[%2d] = [%lld]\n", i, value);
        }

        for (int j = 0; j < 10; j++) {
            uint64_t value = static_cast<uint64_t>(LLONG_MAX / 2) + static_cast<uint64_t>(j) * 11101u;
            UnsignedInteger64 number(value);
            number.display();
            CharString text = number.toCharString();
            printf("2 cs [%s]\n", text.toString());
            printf("2 string [%s]\n", number.toString());
            // The cast keeps the value, since even the largest, 4611686018427487812 at j = 9, fits
            // a signed long long.
            printf("uarray[%2d] =[%lld]\n", j, static_cast<long long>(value));
        }

        printf("\n");
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
