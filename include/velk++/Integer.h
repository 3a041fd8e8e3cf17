// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdio>

namespace VELK {

/// An int with its decimal text, fixed when it is built.
///
/// **Ownership:** owns its text (a CharString).
/// **Errors:** throws nothing, asserts nothing.
/// **Thread safety:** unchanged after construction, so one object may be read
/// from several threads.
class Integer : public CommonObject {
public:
    /// Holds value and makes its text.
    explicit Integer(int value) : _value(value), _string(toCharString()) {}

    /// The decimal text of the value, as a new string.
    CharString toCharString() {
        char text[16];
        snprintf(text, sizeof(text), "%d", _value);
        return CharString(text, true);
    }

    /// The value.
    int getValue() const { return _value; }

    /// The decimal text, owned by the object.
    const char* toString() override { return _string.toString(); }
    /// Prints the value and a newline.
    void display() override { printf("%d\n", _value); }

private:
    int _value;
    CharString _string;
};

} // namespace VELK
