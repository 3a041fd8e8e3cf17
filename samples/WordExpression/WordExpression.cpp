// SPDX-License-Identifier: MIT
// Expands the one word given on the command line like a shell does
// (patterns, variables, tildes, quoting) and prints the resulting words.
// Command substitution is refused: the word comes from outside. So are
// file names: each word is printed escaped, one per line.
#include <velk++/Exception.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Usage.h>
#include <velk++/WordExpression.h>

#include <cstdio>
#include <wordexp.h>

using namespace VELK;

static const char USAGE[] = "Ex. %s \"[A-z]*.h\"";

int main(int argc, char* argv[]) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    if (argc != 2) {
        tool::Usage::print(USAGE, argv[0]);
        return 0;
    }
    try {
        WordExpression expression(argv[1], WRDE_NOCMD);
        for (size_t i = 0; i < expression.getCount(); i++) {
            puts(tool::escapeText(expression.getWords()[i]).c_str());
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
