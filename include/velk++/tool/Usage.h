// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/tool/Escape.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace VELK {
namespace tool {

/// The usage text of a program, printed on request (--help, -h) or after a
/// wrong command line.
///
/// A usage text is a printf-like template in which every "%s" stands for the
/// program's name; no other conversion is taken. The name comes from outside
/// (argv[0] can be anything), so it is printed escaped.
///
/// Ownership: nothing is held. Errors: none thrown; a failed write shows in
/// the exit status through OutputCheck. Thread-safety: for main, before any
/// thread starts.
/// \ingroup tools
class Usage {
public:
    /// The text with every "%s" replaced by the escaped program name.
    static std::string format(const char* text, const char* program) {
        std::string out;
        if (text == nullptr) {
            return out;
        }
        const std::string name = escapeText(program);
        for (const char* p = text; *p != '\0'; p++) {
            if (p[0] == '%' && p[1] == 's') {
                out += name;
                p++;
            } else {
                out += *p;
            }
        }
        return out;
    }

    /// Prints the text on standard output, the program name filled in.
    static void print(const char* text, const char* program) { fputs(format(text, program).c_str(), stdout); }

    /// True when the first argument is "--help" or "-h".
    static bool asked(int argc, char** argv) {
        return argc >= 2 && argv != nullptr && argv[1] != nullptr &&
               (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
    }

    /// When the command line asks for help, prints the usage text (with a
    /// line break after it if it has none) and ends the program with status 0.
    static void answer(int argc, char** argv, const char* text) {
        if (!asked(argc, argv)) {
            return;
        }
        std::string out = format(text, argv[0]);
        if (out.empty() || out.back() != '\n') {
            out += '\n';
        }
        fputs(out.c_str(), stdout);
        exit(EXIT_SUCCESS);
    }

    /// The wrong-arguments path: prints the usage text (with a line break
    /// after it if it has none) on standard error, where it cannot mix with
    /// the output a script reads, and ends the program with status 2.
    [[noreturn]] static void wrongArguments(const char* text, const char* program) {
        std::string out = format(text, program);
        if (out.empty() || out.back() != '\n') {
            out += '\n';
        }
        fputs(out.c_str(), stderr);
        exit(2);
    }

    /// The whole argument check of a main in one call: answers --help and -h
    /// (status 0), then takes the wrong-arguments path unless `valid` holds.
    /// `valid` is the program's own test of its arguments, as in
    /// `Usage::check(argc, argv, "Usage: %s PORT\n", argc == 2 && parseNumber(argv[1], port, 1))`.
    static void check(int argc, char** argv, const char* text, bool valid) {
        answer(argc, argv, text);
        if (!valid) {
            wrongArguments(text, argc >= 1 && argv != nullptr ? argv[0] : nullptr);
        }
    }
};

} // namespace tool
} // namespace VELK
