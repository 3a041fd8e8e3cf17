// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/StringT.h>

namespace VELK {

/// An owned NUL-terminated wide string.
///
/// **Ownership:** owns its characters (see StringT); copies are deep.
/// **Errors:** as StringT: a null source asserts; an assignment that cannot
/// allocate throws Exception.
/// **Thread safety:** none; one object is used by one thread at a time.
/// \ingroup text
class WcharString : public StringT<wchar_t> {
public:
    /// A string without text (getContents() is null).
    WcharString() {}
    /// Copies string, or with deep false takes over an array that came from new[].
    WcharString(const wchar_t* string, bool deep = true) : StringT<wchar_t>(string, deep) {}
    /// A deep copy of other.
    WcharString(const WcharString& other) : StringT<wchar_t>(other) {}

    /// Replaces the text with a deep copy of other's.
    WcharString& operator=(const WcharString& other) {
        StringT<wchar_t>::operator=(other);
        return *this;
    }
    /// Replaces the text with a copy of string; null clears it.
    WcharString& operator=(const wchar_t* string) {
        StringT<wchar_t>::operator=(string);
        return *this;
    }
};

} // namespace VELK
