// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the foundation unit tests.

#include "velk_gtest.h"

#include <velk++/CommonObject.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <regex.h>
#include <string>

namespace velktest {

// An object that counts its deletions and prints its name, so ownership
// (deleted once, or not at all) and display order can be checked.
class Counted : public VELK::CommonObject {
public:
    explicit Counted(const char* name, int* deletions) : name(name), deletions(deletions) {}
    ~Counted() override { ++*deletions; }

    int compare(VELK::CommonObject* other) override {
        return strcmp(name.c_str(), static_cast<Counted*>(other)->name.c_str());
    }
    const char* toString() override { return name.c_str(); }
    void display() override { printf("%s\n", name.c_str()); }

private:
    std::string name;
    int* deletions;
};

// Whether message is "Exception: include/velk++/<header>.h (<line>) <function>: <text>",
// compared as plain text (function names such as operator[] hold pattern characters).
inline bool isLocated(const std::string& message, const std::string& header, const std::string& function,
                      const std::string& text) {
    const std::string head = "Exception: include/velk++/" + header + ".h (";
    if (message.compare(0, head.size(), head) != 0) {
        return false;
    }
    size_t at = head.size();
    size_t digits = at;
    while (at < message.size() && isdigit(static_cast<unsigned char>(message[at]))) {
        at++;
    }
    return at > digits && message.substr(at) == ") " + function + ": " + text;
}

// Whether the whole text matches a POSIX extended pattern.
inline bool fullMatch(const std::string& text, const std::string& pattern) {
    regex_t compiled;
    if (regcomp(&compiled, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        return false;
    }
    bool matched = regexec(&compiled, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&compiled);
    return matched;
}

// Orientation is a property of the stream, and a forked child inherits the
// parent's (byte) one; reopening standard output gives a fresh, unoriented
// stream on the same descriptor.
inline bool reopenStdout() {
    fflush(stdout);
    return freopen(nullptr, "w", stdout) != nullptr && fwide(stdout, 0) == 0;
}

} // namespace velktest
