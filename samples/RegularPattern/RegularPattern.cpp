// SPDX-License-Identifier: MIT
// Compiles three patterns in POSIX egrep syntax and matches sample strings
// against each from their first character, printing the match length and
// the shortest matched substring, or every register.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/Registers.h>
#include <velk++/RegularPattern.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <cstring>
#include <regex.h>

using namespace VELK;

// A text to print; one without contents prints as "". The temporary it
// points into lives until the end of the printf that uses it.
static const char* orEmpty(const CharString& text) { return text.getContents() != nullptr ? text.getContents() : ""; }

// What a section prints for a string that matched.
enum Report { SHORTEST, SHORTESTS, REGISTERS };

static void section(const char* pattern, const char* const strings[4], Report report) {
    printf("Pattern : \"%s\"\n", pattern);
    try {
        RegularPattern regularPattern(pattern);
        for (int i = 0; i < 4; i++) {
            const char* string = strings[i];
            Registers registers;
            try {
                int rc = regularPattern.match(string, static_cast<int>(strlen(string)), registers);
                printf("String \"%s\" matched rc=%d\n", string, rc);
                if (report == SHORTEST) {
                    printf("ShortestSubstring=\"%s\"", orEmpty(registers.shortestSubstring(string)));
                } else if (report == SHORTESTS) {
                    printf("ShortestsSubstring=\"%s\"", orEmpty(registers.shortestSubstring(string)));
                } else {
                    for (unsigned r = 0; r < registers.getCount(); r++) {
                        regoff_t start = registers.getStart(r);
                        regoff_t end = registers.getEnd(r);
                        if (start >= 0 && end >= 0) {
                            printf("start=%d,  end=%d  substring=\"%s\"\n", static_cast<int>(start),
                                   static_cast<int>(end), orEmpty(Registers::substring(string, start, end)));
                        }
                    }
                }
            } catch (Exception& e) {
                e.display();
            }
            registers.clear();
            printf("\n");
        }
    } catch (Exception& e) {
        e.display();
    }
}

// POSIX egrep syntax (0x20bb1c), spelled out: the C library's own
// RE_SYNTAX_POSIX_EGREP has changed between versions (0x23ba5c in glibc 2.36).
static const reg_syntax_t EGREP_SYNTAX = RE_CHAR_CLASSES | RE_CONTEXT_INDEP_ANCHORS | RE_CONTEXT_INDEP_OPS |
                                         RE_HAT_LISTS_NOT_NEWLINE | RE_INTERVALS | RE_NEWLINE_ALT | RE_NO_BK_BRACES |
                                         RE_NO_BK_PARENS | RE_NO_BK_VBAR | RE_INVALID_INTERVAL_ORD;

int main() {
    VELK::tool::OutputCheck::install();
    re_syntax_options = EGREP_SYNTAX;

    static const char* const names[4] = {
        "Adam was a vegetarian.",
        "Was Eve also a vegetarian?",
        "Did they eat forbidden fruit in the garden of Eden?",
        "The end of immortality.",
    };
    section(".*?(Adam|Eve|Eden|fruit).*?", names, SHORTEST);
    printf("----------\n");

    // Four consecutive pieces of one sentence.
    static const char* const sentence[4] = {
        "Behold every tree that groweth in this garden",
        ": yet the hallowed tree of the knowledge which",
        "standeth alone thou shalt not touch, nor taste",
        "thereof, lest thy days wither as the grass doth.",
    };
    section(".*(every tree|tree of the knowledge)", sentence, SHORTESTS);
    printf("----------\n");

    static const char* const numbers[4] = {"23331", "2316", "2016", "20000116"};
    section("2[^3]*1*6", numbers, REGISTERS);
    return 0;
}
