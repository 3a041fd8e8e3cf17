// SPDX-License-Identifier: MIT
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/File.h>

#include <cstdio>
#include <string>

int main() {
    try {
        throw VELK::Exception("velk++ %s", "works");
    } catch (VELK::Exception& e) {
        VELK::CharString text(e.toString());
        printf("consumer: %s\n", text.toString());
    }
    // A located failure names the header from include/velk++/ on, however
    // this build found the headers.
    try {
        VELK::File file("/nonexistent/velk-consumer/reply.bin");
        file.create(0600);
    } catch (const VELK::Exception& e) {
        std::string what = e.what();
        printf("consumer: located in %s\n", what.substr(0, what.find(" (")).c_str());
    }
    return 0;
}
