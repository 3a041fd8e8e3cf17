// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>
#include <wordexp.h>

namespace VELK {

/// One word expanded like a shell does (patterns, variables, tildes,
/// quoting) into its list of words, through wordexp(3).
///
/// Pass WRDE_NOCMD unless the word is trusted, or a "$(...)" in it runs.
/// The "${name?}" and "${name:?}" forms (with or without a message) are
/// refused before wordexp sees them: this C library dereferences a null
/// pointer on them, or writes to standard error and expands to nothing.
///
/// Ownership: the words belong to the object (wordexp allocates them,
/// wordfree in the destructor releases them). Errors: a null word or a
/// failed expansion throws Exception. Thread-safety: wordexp reads the
/// environment; an object is not shared between threads.
/// \ingroup text
class WordExpression : public CommonObject {
public:
    /// Expands word with the wordexp flags given.
    WordExpression(const char* word, int flags) {
        memset(&expression, 0, sizeof(expression));
        if (word == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument. word is NULL.");
        }
        expand(word, flags);
    }

    /// Expands the bytes of word (which need no NUL) with the flags given.
    WordExpression(std::string_view word, int flags) {
        memset(&expression, 0, sizeof(expression));
        expand(std::string(word).c_str(), flags);
    }

    /// Releases the words.
    ~WordExpression() override { wordfree(&expression); }

    WordExpression(const WordExpression&) = delete;
    WordExpression& operator=(const WordExpression&) = delete;

    /// The name of a wordexp error code, "" for any other value.
    static const char* getError(int error) {
        static const Pair<int, const char*> errors[] = {
            {WRDE_BADCHAR, "WRDE_BADCHAR"}, {WRDE_BADVAL, "WRDE_BADVAL"}, {WRDE_CMDSUB, "WRDE_CMDSUB"},
            {WRDE_NOSPACE, "WRDE_NOSPACE"}, {WRDE_SYNTAX, "WRDE_SYNTAX"},
        };
        KeyNamePairs<int> names(errors, sizeof(errors) / sizeof(errors[0]));
        return names.match(error);
    }

    /// True when word holds a "${name?...}" or "${name:?...}" expansion that
    /// wordexp could act on. Single quotes protect only before the first
    /// "${": inside one, this C library does not honour them, so from there
    /// on every such form counts (a refusal too many is harmless).
    static bool hasErrorExpansion(std::string_view word) {
        bool braces = false;
        bool inDouble = false;
        for (size_t i = 0; i < word.size(); i++) {
            char c = word[i];
            if (c == '\\') {
                i++;
            } else if (!braces && c == '"') {
                inDouble = !inDouble;
            } else if (!braces && !inDouble && c == '\'') {
                size_t close = word.find('\'', i + 1);
                if (close == std::string_view::npos) {
                    return false;
                }
                i = close;
            } else if (c == '$' && i + 1 < word.size() && word[i + 1] == '{') {
                braces = true;
                size_t k = i + 2;
                if (k < word.size() && word[k] == '#') {
                    k++;
                }
                if (k < word.size() && word[k] != '\0' && strchr("@*#$!?-", word[k]) != nullptr) {
                    k++;
                } else {
                    while (k < word.size() && (isalnum(static_cast<unsigned char>(word[k])) || word[k] == '_')) {
                        k++;
                    }
                }
                if (k < word.size() && word[k] == ':') {
                    k++;
                }
                if (k < word.size() && word[k] == '?') {
                    return true;
                }
                i++;
            }
        }
        return false;
    }

    /// The number of words.
    size_t getCount() { return expression.we_wordc; }
    /// The words, getCount() of them, owned by this object.
    char** getWords() { return expression.we_wordv; }
    /// A copy of word index, "" when there is no such word.
    std::string getWord(size_t index) const {
        return index < expression.we_wordc ? std::string(expression.we_wordv[index]) : std::string();
    }

private:
    void expand(const char* word, int flags) {
        int rc = hasErrorExpansion(word) ? WRDE_SYNTAX : wordexp(word, &expression, flags);
        if (rc != 0) {
            // After WRDE_NOSPACE a part may be allocated; after the other
            // errors the cleared structure comes back. No destructor runs.
            wordfree(&expression);
            memset(&expression, 0, sizeof(expression));
            sys::reject(0, __FILE__, __LINE__, "WordExpression", "Failed to wordexp for %s: error:%s",
                        tool::escapeText(word).c_str(), getError(rc));
        }
    }

    wordexp_t expression;
};

} // namespace VELK
