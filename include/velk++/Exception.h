// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <exception>

// The three leading conversions of a located message ("%s (%d) %s: ...").
#define VELK_HERE __FILE__, __LINE__, __func__

namespace VELK {

/// The one exception type of the library.
///
/// The text is formatted once, cut at MAX_MESSAGE - 1 characters and stored
/// behind "Exception: ". It is also a `std::exception`, so
/// `catch (const std::exception&)` catches it; `what()` gives the text
/// without the prefix. When a system call failed, the `errno` it left is kept
/// (`getErrno()`), 0 otherwise.
///
/// Ownership: the text lives inside the object (no allocation, so building
/// one never throws). Thread-safety: an object is not shared; distinct
/// objects may be used from distinct threads.
/// \ingroup foundation
class Exception : public CommonObject, public std::exception {
public:
    /// Formats the message from a printf format and its arguments.
    [[gnu::format(printf, 2, 3)]] explicit Exception(const char* format, ...) : errnum(0) {
        va_list args;
        va_start(args, format);
        format_message(format, args);
        va_end(args);
    }

    /// Formats the message and keeps the system error number that caused it.
    [[gnu::format(printf, 3, 4)]] Exception(int systemError, const char* format, ...) : errnum(systemError) {
        va_list args;
        va_start(args, format);
        format_message(format, args);
        va_end(args);
    }

    /// The message, beginning with "Exception: ".
    const char* toString() override { return message; }
    /// The message without the "Exception: " prefix.
    const char* what() const noexcept override { return message + PREFIX_LENGTH; }
    /// The message without "Exception: " and without the location of a
    /// located one ("Failed to bind: Address already in use"), for a tool's
    /// end user; what() keeps the location for its developer.
    const char* text() const noexcept { return message + PREFIX_LENGTH + locationLength; }
    /// The errno of the failed system call, or 0 when no system call failed.
    int getErrno() const noexcept { return errnum; }

    /// Prints the message and a line break on standard output.
    ///
    /// Follows the orientation of standard output: after a program has made it
    /// wide, a byte-oriented puts would be dropped and the error lost.
    void display() override {
        if (fwide(stdout, 0) > 0) {
            wprintf(L"%s\n", toString());
        } else {
            puts(toString());
        }
    }

protected:
    /// The longest formatted text kept, with its terminating NUL.
    static const int MAX_MESSAGE = 2048;

private:
    static const size_t PREFIX_LENGTH = sizeof("Exception: ") - 1;

    void format_message(const char* format, va_list args) {
        memset(message, 0, sizeof(message));
        char scratch[MAX_MESSAGE];
        memset(scratch, 0, sizeof(scratch));
        if (format != nullptr) {
            vsnprintf(scratch, sizeof(scratch), format, args);
        }
        snprintf(message, sizeof(message), "Exception: %s", scratch);
        locationLength = format != nullptr ? located(format, scratch) : 0;
    }

    // The length of "FILE (LINE) FUNCTION: " at the start of text when
    // format is located, else 0.
    static size_t located(const char* format, const char* text) {
        static const char LOCATED[] = "%s (%d) %s: ";
        if (strncmp(format, LOCATED, sizeof(LOCATED) - 1) != 0) {
            return 0;
        }
        for (const char* open = strstr(text, " ("); open != nullptr; open = strstr(open + 1, " (")) {
            const char* digits = open + 2;
            const char* end = digits;
            while (*end >= '0' && *end <= '9') {
                end++;
            }
            if (end == digits || end[0] != ')' || end[1] != ' ') {
                continue;
            }
            const char* colon = strstr(end + 2, ": ");
            return colon != nullptr ? static_cast<size_t>(colon + 2 - text) : 0;
        }
        return 0;
    }

    int errnum;
    size_t locationLength = 0;
    char message[MAX_MESSAGE + 256];
};

} // namespace VELK
