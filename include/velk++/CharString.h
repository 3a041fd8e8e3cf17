#pragma once

#include <velk++/StringT.h>

#include <string>
#include <string_view>

namespace VELK {

// The type in which the library returns text.
class CharString : public StringT<char> {
public:
    CharString() {}
    CharString(const char* string, bool deep = true) : StringT<char>(string, deep) {}
    CharString(const CharString& other) : StringT<char>(other) {}
    /// A deep copy of view (empty text for an empty view); the view need not be terminated.
    explicit CharString(std::string_view view) {
        std::string copy(view);
        deepCopy(copy.data(), static_cast<int>(copy.size()));
        if (view.empty()) {
            StringT<char>::operator=("");
        }
    }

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
