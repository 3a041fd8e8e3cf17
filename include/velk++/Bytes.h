// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/ArrayT.h>
#include <velk++/CharString.h>
#include <velk++/MbStringBuffer.h>

#include <cstddef>
#include <cstdio>

namespace VELK {

// A copied byte string and its hexadecimal text ("00:1a:2b").
class Bytes : public ArrayT<unsigned char> {
public:
    Bytes(unsigned char* data, size_t size_, char delim)
        : ArrayT<unsigned char>(data, size_), string(toCharString(delim)) {}

    CharString toCharString(char delim) {
        MbStringBuffer text(1024, 128);
        for (size_t i = 0; i < size; i++) {
            if (i > 0) {
                text.append(delim);
            }
            // "%02x" of the byte, without a formatted print for each byte.
            static const char digits[] = "0123456789abcdef";
            text.append(digits[array[i] >> 4]);
            text.append(digits[array[i] & 0x0F]);
        }
        return CharString(text.getBuffer(), true);
    }

    const char* toString() override { return string.toString(); }
    void display() override { dump(getArray(), getSize()); }
    void dump() override { dump(getArray(), getSize()); }

    // "Size = n(Bytes)", then the bytes in hexadecimal, 16 to a line.
    static void dump(const unsigned char* data, size_t size) {
        char format[128];
        snprintf(format, sizeof(format), "%%0%dx ", 2);
        printf("Size = %d(Bytes)\n", static_cast<int>(size));
        for (size_t i = 0; data != nullptr && i < size; i++) {
            if (i > 0 && i % 16 == 0) {
                putchar('\n');
            }
            printf(format, data[i]);
        }
        putchar('\n');
    }

private:
    CharString string;
};

} // namespace VELK
