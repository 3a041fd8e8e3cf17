// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cassert>
#include <cstring>
#include <string>
#include <string_view>

namespace VELK {

/// Replaces "&", "<", ">", "'", the double quote and the space by
/// character entities; every other byte (NUL included, in the length-aware
/// form) is copied as it is.
///
/// Ownership: holds nothing; the char* result belongs to the caller
/// (delete[]). Errors: a null text asserts; allocation failure throws
/// std::bad_alloc. Thread-safety: stateless, any thread.
/// \ingroup text
class HTMLEncoder : public CommonObject {
public:
    /// The encoded copy of a NUL-terminated text; the caller owns the result
    /// and releases it with delete[].
    char* encode(const char* text) {
        assert(text);
        std::string encoded = encode(std::string_view(text));
        char* out = new char[encoded.size() + 1];
        memcpy(out, encoded.c_str(), encoded.size() + 1);
        return out;
    }

    /// The encoded copy of every byte of text.
    std::string encode(std::string_view text) {
        static const char* const entities[] = {"&amp;", "&lt;", "&gt;", "&#039;", "&quot;", "&nbsp;"};
        static const char specials[] = "&<>'\" ";
        std::string out;
        out.reserve(text.size());
        for (char c : text) {
            const char* special = c != '\0' ? strchr(specials, c) : nullptr;
            if (special != nullptr) {
                out += entities[special - specials];
            } else {
                out += c;
            }
        }
        return out;
    }
};

} // namespace VELK
