// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>

#include <cstring>
#include <wordexp.h>

namespace VELK {

// One word expanded like a shell does (patterns, variables, tildes,
// quoting) into its list of words. The flags are those of wordexp(3);
// pass WRDE_NOCMD unless the word is trusted, or a "$(...)" in it runs.
class WordExpression : public CommonObject {
public:
    WordExpression(const char* word, int flags) {
        memset(&expression, 0, sizeof(expression));
        if (word == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument. word is NULL.", VELK_HERE);
        }
        int rc = wordexp(word, &expression, flags);
        if (rc != 0) {
            // After WRDE_NOSPACE a part may be allocated; after the other
            // errors the cleared structure comes back. No destructor runs.
            wordfree(&expression);
            memset(&expression, 0, sizeof(expression));
            throw Exception("%s (%d) %s: Failed to wordexp for %s: error:%s", VELK_HERE, word, getError(rc));
        }
    }

    ~WordExpression() override { wordfree(&expression); }

    WordExpression(const WordExpression&) = delete;
    WordExpression& operator=(const WordExpression&) = delete;

    static const char* getError(int error) {
        static const Pair<int, const char*> errors[] = {
            {WRDE_BADCHAR, "WRDE_BADCHAR"}, {WRDE_BADVAL, "WRDE_BADVAL"}, {WRDE_CMDSUB, "WRDE_CMDSUB"},
            {WRDE_NOSPACE, "WRDE_NOSPACE"}, {WRDE_SYNTAX, "WRDE_SYNTAX"},
        };
        KeyNamePairs<int> names(errors, sizeof(errors) / sizeof(errors[0]));
        return names.match(error);
    }

    size_t getCount() { return expression.we_wordc; }
    char** getWords() { return expression.we_wordv; }

private:
    wordexp_t expression;
};

} // namespace VELK
