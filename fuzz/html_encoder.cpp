// SPDX-License-Identifier: MIT
// Any text through HTMLEncoder: undoing the six entities gives the text
// back, and no special character is left bare.
#include "fuzz_support.h"

#include <velk++/HTMLEncoder.h>

#include <cstring>
#include <string>

static velkfuzz::Reach entities("HTMLEncoder::encode an entity");

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The text stops at the first NUL, so later checks use text.size() and not size.
    velkfuzz::Text<char> text(data, size);
    VELK::HTMLEncoder encoder;
    char* encoded = encoder.encode(text.get());
    size_t n = strlen(encoded);
    // This must come before the table below, which is also called entities and hides the mark from
    // there on.
    if (strchr(encoded, '&') != nullptr) {
        entities.hit();
    }
    // The longest entities have six characters, so three quotes give at most 18.
    velkfuzz::check(n <= 6 * text.size(), "longer than six characters a character");

    static const struct {
        const char* entity;
        char plain;
    } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#039;", '\''}, {"&quot;", '"'}, {"&nbsp;", ' '}};
    std::string back;
    // The step depends on what is found: for "a&lt;" i goes 0, 1, 5 and back becomes "a<".
    for (size_t i = 0; i < n;) {
        char c = encoded[i];
        velkfuzz::check(c != '<' && c != '>' && c != '\'' && c != '"' && c != ' ', "a special character left bare");
        if (c != '&') {
            back += c;
            i++;
            continue;
        }
        bool found = false;
        for (const auto& e : entities) {
            size_t len = strlen(e.entity);
            if (strncmp(encoded + i, e.entity, len) == 0) {
                back += e.plain;
                i += len;
                found = true;
                break;
            }
        }
        // Without a match i has not moved, so going on would loop forever; check aborts instead.
        velkfuzz::check(found, "an ampersand that opens no entity");
    }
    velkfuzz::check(back == std::string(text.get(), text.size()), "the entities do not give the text back");
    // The encoded array belongs to the caller and is released after its last use.
    delete[] encoded;
    return 0;
}
