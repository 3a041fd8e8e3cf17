// SPDX-License-Identifier: MIT
#pragma once

// StringTokenizerT over any text: the first input byte picks the token
// buffer size (2 to 257 characters), the rest is the text.

#include "fuzz_support.h"

#include <velk++/StringTokenizerT.h>

#include <memory>

namespace velkfuzz {

template <typename T> void tokenize(const uint8_t* data, size_t size) {
    static Reach tokens("StringTokenizerT::getToken tokens");
    static Reach cut("StringTokenizerT::getToken a token cut to its buffer");
    if (size == 0) {
        return;
    }
    int tokenSize = 2 + data[0];
    Text<T> text(data + 1, size - 1);
    VELK::StringTokenizerT<T> tokenizer(text.get());
    // One guard cell behind the buffer shows a write past `size`.
    std::unique_ptr<T[]> token(new T[static_cast<size_t>(tokenSize) + 1]);
    const T GUARD = static_cast<T>(0x5a);
    token[static_cast<size_t>(tokenSize)] = GUARD;
    size_t stored = 0;
    size_t calls = 0;
    while (tokenizer.hasMoreToken()) {
        // Every call takes at least one character, so there are never more
        // calls than characters, and one more for a trailing empty token.
        check(calls++ <= text.size(), "a token call that does not move on");
        tokenizer.getToken(token.get(), tokenSize);
        size_t len = 0;
        while (len < static_cast<size_t>(tokenSize) && token[len] != 0) {
            len++;
        }
        check(len < static_cast<size_t>(tokenSize), "a token without its NUL inside the buffer");
        check(token[static_cast<size_t>(tokenSize)] == GUARD, "a write past the token buffer");
        for (size_t i = 0; i < len; i++) {
            check(token[i] != static_cast<T>('"'), "a quote stored in a token");
        }
        stored += len;
        if (len > 0) {
            tokens.hit();
        }
        if (len + 1 == static_cast<size_t>(tokenSize)) {
            cut.hit();
        }
    }
    check(stored <= text.size(), "more token characters than the text has");
    // Once used up, a tokenizer gives empty tokens.
    tokenizer.getToken(token.get(), tokenSize);
    check(token[0] == 0, "a token after the end");
}

} // namespace velkfuzz
