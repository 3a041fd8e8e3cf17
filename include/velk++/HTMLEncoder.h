// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cassert>
#include <cstring>

namespace VELK {

// Replaces "&", "<", ">", "'", the double quote and the space by
// character entities; every other byte is copied as it is.
class HTMLEncoder : public CommonObject {
public:
    // The caller owns the result and releases it with delete[].
    char* encode(const char* text) {
        assert(text);
        static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&#039;", "&quot;", "&nbsp;"};
        static const char specials[] = "&<>'\" ";
        size_t n = strlen(text);
        // The longest entity is six characters.
        char* out = new char[6 * n + 1]();
        size_t pos = 0;
        for (size_t i = 0; i < n; i++) {
            const char* special = text[i] != '\0' ? strchr(specials, text[i]) : nullptr;
            if (special != nullptr) {
                const char* entity = entities[special - specials];
                size_t len = strlen(entity);
                memcpy(out + pos, entity, len);
                pos += len;
            } else {
                out[pos++] = text[i];
            }
        }
        out[pos] = '\0';
        return out;
    }
};

} // namespace VELK
