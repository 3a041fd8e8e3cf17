// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>

#include <cstdint>
#include <cstdio>

namespace VELK {

// An unsigned 64-bit value with its decimal text, fixed when it is built.
class UnsignedInteger64 : public CommonObject {
public:
    explicit UnsignedInteger64(uint64_t value) : _value(value), _string(toCharString()) {}

    CharString toCharString() {
        char text[32];
        snprintf(text, sizeof(text), "%llu", static_cast<unsigned long long>(_value));
        return CharString(text, true);
    }

    uint64_t getValue() const { return _value; }

    const char* toString() override { return _string.toString(); }
    void display() override { printf("%llu\n", static_cast<unsigned long long>(_value)); }

private:
    uint64_t _value;
    CharString _string;
};

} // namespace VELK
