// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdio>

namespace VELK {

/// A signed 64-bit value with its decimal text, fixed when it is built.
///
/// **Ownership:** owns its text (a CharString).
/// **Errors:** throws nothing, asserts nothing.
/// **Thread safety:** unchanged after construction, so one object may be read
/// from several threads.
/// \ingroup foundation
class Integer64 : public CommonObject {
public:
    /// Holds value and makes its text.
    explicit Integer64(long long value) : _value(value), _string(toCharString()) {}

    /// The decimal text of the value, as a new string.
    CharString toCharString() {
        char text[32];
        snprintf(text, sizeof(text), "%lld", _value);
        return CharString(text, true);
    }

    /// The value.
    long long getValue() const { return _value; }

    /// The decimal text, owned by the object.
    const char* toString() override { return _string.toString(); }
    /// Prints the value and a newline.
    void display() override { printf("%lld\n", _value); }

private:
    long long _value;
    CharString _string;
};

} // namespace VELK
