// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdio>

namespace VELK {

// An int with its decimal text, fixed when it is built.
class Integer : public CommonObject {
public:
    explicit Integer(int value) : _value(value), _string(toCharString()) {}

    CharString toCharString() {
        char text[16];
        snprintf(text, sizeof(text), "%d", _value);
        return CharString(text, true);
    }

    int getValue() const { return _value; }

    const char* toString() override { return _string.toString(); }
    void display() override { printf("%d\n", _value); }

private:
    int _value;
    CharString _string;
};

} // namespace VELK
