// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringT.h>

#include <string>
#include <string_view>
#include <utility>

namespace VELK {

/// An owned NUL-terminated byte string: the type in which the library returns text.
///
/// **Ownership:** owns its characters (see StringT); copies are deep.
/// **Errors:** as StringT: a null source asserts; an assignment that cannot
/// allocate throws Exception.
/// **Thread safety:** none; one object is used by one thread at a time.
/// \ingroup text
class CharString : public StringT<char> {
public:
    /// A string without text (getContents() is null).
    CharString() {}
    /// Copies string, or with deep false takes over an array that came from new[].
    CharString(const char* string, bool deep = true) : StringT<char>(string, deep) {}
    /// A deep copy of other.
    CharString(const CharString& other) : StringT<char>(other) {}
    /// Takes other's text (a returned string need not be copied); other is left without text.
    CharString(CharString&& other) noexcept : StringT<char>(std::move(other)) {}
    /// A deep copy of view (empty text for an empty view); the view need not be terminated.
    explicit CharString(std::string_view view) {
        std::string copy(view);
        deepCopy(copy.data(), static_cast<int>(copy.size()));
        if (view.empty()) {
            StringT<char>::operator=("");
        }
    }

    /// Replaces the text with a deep copy of other's.
    CharString& operator=(const CharString& other) {
        StringT<char>::operator=(other);
        return *this;
    }
    /// Replaces the text with a copy of string; null clears it.
    CharString& operator=(const char* string) {
        StringT<char>::operator=(string);
        return *this;
    }

    /// The text, owned by the string; null when it has none.
    const char* toString() override { return text; }
};

} // namespace VELK
