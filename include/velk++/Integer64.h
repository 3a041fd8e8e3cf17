// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdio>

namespace VELK {

// A signed 64-bit value with its decimal text, fixed when it is built.
class Integer64 : public CommonObject {
public:
    explicit Integer64(long long value) : _value(value), _string(toCharString()) {}

    CharString toCharString() {
        char text[32];
        snprintf(text, sizeof(text), "%lld", _value);
        return CharString(text, true);
    }

    long long getValue() const { return _value; }

    const char* toString() override { return _string.toString(); }
    void display() override { printf("%lld\n", _value); }

private:
    long long _value;
    CharString _string;
};

} // namespace VELK
