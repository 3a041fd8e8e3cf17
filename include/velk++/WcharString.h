// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringT.h>

namespace VELK {

class WcharString : public StringT<wchar_t> {
public:
    WcharString() {}
    WcharString(const wchar_t* string, bool deep = true) : StringT<wchar_t>(string, deep) {}
    WcharString(const WcharString& other) : StringT<wchar_t>(other) {}

    WcharString& operator=(const WcharString& other) {
        StringT<wchar_t>::operator=(other);
        return *this;
    }
    WcharString& operator=(const wchar_t* string) {
        StringT<wchar_t>::operator=(string);
        return *this;
    }
};

} // namespace VELK
