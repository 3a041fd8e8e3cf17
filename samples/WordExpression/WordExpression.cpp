// SPDX-License-Identifier: MIT
// Expands the one word given on the command line like a shell does
// (patterns, variables, tildes, quoting) and prints the resulting words.
// Command substitution is refused: the word comes from outside.
#include <velk++/Exception.h>
#include <velk++/WordExpression.h>

#include <cstdio>
#include <wordexp.h>

using namespace VELK;

int main(int argc, char* argv[]) {
    if (argc != 2) {
        printf("Ex. %s \"[A-z]*.h\"", argv[0]);
        return 0;
    }
    try {
        WordExpression expression(argv[1], WRDE_NOCMD);
        char** words = expression.getWords();
        for (size_t i = 0; i < expression.getCount(); i++) {
            puts(words[i]);
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
