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
/// pointer on them, or writes to standard error and expands to nothing. So
/// is "$@" inside another expansion ("${x-$@}", "${x#${@}}", "$[$@]") and
/// an arithmetic expansion that may be empty ("$(())", "$[$x]"), on which
/// it crashes, and a length expansion with an operator ("${#x-}"), on
/// which it aborts.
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
    /// wordexp could act on. Single quotes protect only outside double
    /// quotes and before the first expansion: inside one, this C library
    /// does not honour them, so from there on every such form counts (a
    /// refusal too many is harmless).
    static bool hasErrorExpansion(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t) {
            if (word.compare(i, 2, "${") != 0) {
                return false;
            }
            size_t k = i + 2 < word.size() && word[i + 2] == '#' ? i + 3 : i + 2;
            k = parameterEnd(word, k);
            if (k < word.size() && word[k] == ':') {
                k++;
            }
            return k < word.size() && word[k] == '?';
        });
    }

    /// True when word holds a length expansion with an operator after its
    /// parameter ("${#x-}", "${#HOME+$y}"): this C library aborts on one
    /// whose word comes out empty. Quotes count as for hasErrorExpansion().
    static bool hasLengthWithOperator(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t) {
            if (word.compare(i, 3, "${#") != 0 || i + 3 >= word.size() || word[i + 3] == '}') {
                return false;
            }
            const size_t k = parameterEnd(word, i + 3);
            return k < word.size() && word[k] != '}';
        });
    }

    /// True when word holds "$@" or "${@" inside another expansion
    /// ("${x-$@}", "$[$@]", where this C library crashes on it). Quotes count
    /// as for hasErrorExpansion().
    static bool hasNestedArguments(std::string_view word) {
        return scanExpansions(word, [word](size_t i, size_t depth) {
            return depth > 0 && (word.compare(i, 2, "$@") == 0 || word.compare(i, 3, "${@") == 0);
        });
    }

    /// True when word holds an arithmetic expansion ("$((...))", "$[...]")
    /// that may expand to nothing: one with nothing inside but other
    /// expansions and line continuations ("$(())", "$[$x]", "$[\<newline>]"), on which this C library
    /// crashes when they are empty. Quotes and escapes protect nothing here:
    /// glob brackets change how this C library reads them, and a crash is
    /// worse than a refusal too many.
    static bool hasEmptyArithmetic(std::string_view word) {
        auto emptyAt = [word](size_t i) {
            const bool doubled = word.compare(i, 3, "$((") == 0;
            if (!doubled && word.compare(i, 2, "$[") != 0) {
                return false;
            }
            const size_t end = expansionEnd(word, i);
            if (end > word.size()) {
                return false; // never closed: a syntax error to wordexp
            }
            for (size_t k = i + (doubled ? 3 : 2); k < end - (doubled ? 2 : 1);) {
                if (word.compare(k, 2, "\\\n") == 0) {
                    k += 2; // a line continuation: no character
                    continue;
                }
                const size_t next = word[k] == '$' ? expansionEnd(word, k) : k;
                if (next <= k || next > word.size()) {
                    return false; // a character of its own: never empty
                }
                k = next;
            }
            return true;
        };
        for (size_t i = word.find('$'); i != std::string_view::npos; i = word.find('$', i + 1)) {
            if (emptyAt(i)) {
                return true;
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
    // Calls found(i, depth) at each '$' that is not escaped, with the number
    // of expansions ("${", "$[", "$(") and brackets open around it; true as
    // soon as found() is. Single quotes
    // protect only outside double quotes and before the first "${", "$[",
    // "$(" or unquoted '[': inside those this C library does not honour
    // them, so from there on every '$' counts.
    template <typename Found> static bool scanExpansions(std::string_view word, Found found) {
        // The closing characters of the expansions (and their brackets) open here.
        std::string closers;
        bool opened = false;
        bool inDouble = false;
        for (size_t i = 0; i < word.size(); i++) {
            const char c = word[i];
            const char next = i + 1 < word.size() ? word[i + 1] : '\0';
            if (c == '\\') {
                i++;
            } else if (!opened && c == '"') {
                inDouble = !inDouble;
            } else if (!opened && !inDouble && c == '\'') {
                size_t close = word.find('\'', i + 1);
                if (close == std::string_view::npos) {
                    return false;
                }
                i = close;
            } else if (c == '$') {
                if (found(i, closers.size())) {
                    return true;
                }
                if (next == '{' || next == '[' || next == '(') {
                    opened = true;
                    closers += next == '{' ? '}' : next == '[' ? ']' : ')';
                    i++;
                }
            } else if (!opened && !inDouble && c == '[') {
                // A glob bracket: inside and after it this C library reads
                // quotes its own way ("'[$'['x$[]'" crashed it), so from
                // here on every '$' counts too.
                opened = true;
            } else if (!closers.empty() && c == closers.back()) {
                closers.pop_back();
            } else if (!closers.empty() && (c == '{' || c == '[' || c == '(')) {
                closers += c == '{' ? '}' : c == '[' ? ']' : ')';
            }
        }
        return false;
    }

    // The end (one past) of the parameter's name (or special character)
    // that starts at word[at] inside "${".
    static size_t parameterEnd(std::string_view word, size_t at) {
        if (at < word.size() && word[at] != '\0' && strchr("@*#$!?-", word[at]) != nullptr) {
            return at + 1;
        }
        while (at < word.size() && (isalnum(static_cast<unsigned char>(word[at])) || word[at] == '_')) {
            at++;
        }
        return at;
    }

    // The end (one past) of the expansion at word[at] == '$': a name or one
    // special character, or brackets matched; at itself for a lone '$', more
    // than word.size() when a bracket is never closed.
    static size_t expansionEnd(std::string_view word, size_t at) {
        const char open = at + 1 < word.size() ? word[at + 1] : '\0';
        if (open == '{' || open == '[' || open == '(') {
            const char close = open == '{' ? '}' : open == '[' ? ']' : ')';
            size_t depth = 0;
            for (size_t k = at + 1; k < word.size(); k++) {
                if (word[k] == '\\') {
                    k++;
                } else if (word[k] == open) {
                    depth++;
                } else if (word[k] == close && --depth == 0) {
                    return k + 1;
                }
            }
            return word.size() + 1;
        }
        if (open != '\0' && strchr("@*#?$!-0123456789", open) != nullptr) {
            return at + 2;
        }
        size_t k = at + 1;
        while (k < word.size() && (isalnum(static_cast<unsigned char>(word[k])) || word[k] == '_')) {
            k++;
        }
        return k > at + 1 ? k : at;
    }

    void expand(const char* word, int flags) {
        const bool refused = hasErrorExpansion(word) || hasNestedArguments(word) || hasEmptyArithmetic(word) ||
                             hasLengthWithOperator(word);
        int rc = refused ? WRDE_SYNTAX : wordexp(word, &expression, flags);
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
