// SPDX-License-Identifier: MIT
#include <velk++/CharString.h>
#include <velk++/Exception.h>

#include <cstdio>

int main() {
    try {
        throw VELK::Exception("velk++ %s", "works");
    } catch (VELK::Exception& e) {
        VELK::CharString text(e.toString());
        printf("consumer: %s\n", text.toString());
    }
    return 0;
}
