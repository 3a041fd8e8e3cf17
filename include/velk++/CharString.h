// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringT.h>

namespace VELK {

// The type in which the library returns text.
class CharString : public StringT<char> {
public:
    CharString() {}
    CharString(const char* string, bool deep = true) : StringT<char>(string, deep) {}
    CharString(const CharString& other) : StringT<char>(other) {}

    CharString& operator=(const CharString& other) {
        StringT<char>::operator=(other);
        return *this;
    }
    CharString& operator=(const char* string) {
        StringT<char>::operator=(string);
        return *this;
    }

    const char* toString() override { return text; }
};

} // namespace VELK
