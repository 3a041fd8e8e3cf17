// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cassert>

namespace VELK {

/// Splits a string of T (char or wchar_t) into tokens.
///
/// Tokens are separated by runs of spaces, tabs and commas; double quotes keep
/// separators inside a token.
///
/// **Ownership:** the string is the caller's: it is neither copied nor owned and
/// must outlive the tokenizer.
/// **Errors:** throws nothing; a null token buffer or a size below 2 asserts.
/// **Thread safety:** none; one tokenizer is used by one thread at a time.
/// \ingroup text
template <typename T> class StringTokenizerT : public CommonObject {
public:
    /// A tokenizer at the start of string (null gives no tokens).
    explicit StringTokenizerT(const T* string) : position(string) {}

    /// True while text is left to split.
    bool hasMoreToken() const { return position != nullptr && *position != 0; }

    /// Writes the next token into token: at most size - 1 characters and a NUL; a
    /// longer word goes on in the next token.
    void getToken(T* token, int size) {
        assert(token);
        // Room for at least one character, or a long word would never move on.
        assert(size > 1);
        token[0] = 0;
        if (position == nullptr) {
            return;
        }
        if (*position == 0) {
            position = nullptr;
            return;
        }
        while (*position != 0 && isSeparator(*position)) {
            position++;
        }
        int stored = 0;
        int quotes = 0;
        while (*position != 0 && stored < size - 1) {
            T ch = *position;
            if (ch == QUOTE) {
                if (position[1] == QUOTE) {
                    position += 2;
                    break;
                }
                position++;
                quotes++;
                continue;
            }
            if (isSeparator(ch) && (quotes == 0 || quotes == 2)) {
                break;
            }
            token[stored++] = ch;
            position++;
        }
        token[stored] = 0;
    }

private:
    static constexpr T QUOTE = static_cast<T>('"');

    static bool isSeparator(T ch) {
        return ch == static_cast<T>(' ') || ch == static_cast<T>('\t') || ch == static_cast<T>(',');
    }

    const T* position;
};

} // namespace VELK
