// SPDX-License-Identifier: MIT
// A consumer on a newer standard than the library's minimum: velk.pc must not
// force -std=c++17, or std::span would not exist here.
#include <velk++/CharString.h>
#include <velk++/Exception.h>

#include <cstdio>
#include <span>

static int sum(std::span<const int> values) {
    int total = 0;
    for (int value : values) {
        total += value;
    }
    return total;
}

int main() {
    const int values[] = {1, 2, 3};
    try {
        throw VELK::Exception("velk++ %s with span %d", "works", sum(values));
    } catch (VELK::Exception& e) {
        VELK::CharString text(e.toString());
        printf("consumer: %s\n", text.toString());
    }
    return 0;
}
