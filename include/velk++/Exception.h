// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

// The three leading conversions of a located message ("%s (%d) %s: ...").
#define VELK_HERE __FILE__, __LINE__, __func__

namespace VELK {

// The one exception type of the library. The text is formatted once, cut at
// MAX_MESSAGE - 1 characters and stored behind "Exception: ".
class Exception : public CommonObject {
public:
    __attribute__((format(printf, 2, 3))) explicit Exception(const char* format, ...) {
        memset(message, 0, sizeof(message));
        char scratch[MAX_MESSAGE];
        memset(scratch, 0, sizeof(scratch));
        if (format != nullptr) {
            va_list args;
            va_start(args, format);
            vsnprintf(scratch, sizeof(scratch), format, args);
            va_end(args);
        }
        snprintf(message, sizeof(message), "Exception: %s", scratch);
    }

    const char* toString() override { return message; }
    // Follows the orientation of standard output: after a program has made it
    // wide, a byte-oriented puts would be dropped and the error lost.
    void display() override {
        if (fwide(stdout, 0) > 0) {
            wprintf(L"%s\n", toString());
        } else {
            puts(toString());
        }
    }

protected:
    static const int MAX_MESSAGE = 2048;

private:
    char message[MAX_MESSAGE + 256];
};

} // namespace VELK
