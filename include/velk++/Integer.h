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
/// \ingroup foundation
class Integer : public CommonObject {
public:
    /// Holds value and makes its text.
    explicit Integer(int value) : _value(value), _string(toCharString()) {}

    /// The decimal text of the value, as a new string.
    CharString toCharString() {
        // The "%d" text, written out by hand: a route dump makes one for
        // every number it shows, and a formatted print costs ten times more.
        char text[16];
        char* at = text + sizeof(text);
        *--at = '\0';
        // As unsigned, so that the most negative value has its digits too.
        unsigned magnitude = _value < 0 ? 0u - static_cast<unsigned>(_value) : static_cast<unsigned>(_value);
        do {
            *--at = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (_value < 0) {
            *--at = '-';
        }
        return CharString(at, true);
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
