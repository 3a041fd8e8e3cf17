// SPDX-License-Identifier: MIT
// Fills a smart array past its first 100 slots and prints the strings it
// holds; the gap it grew over stays empty.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/SmartArray.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <cwchar>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        // Only asks; standard output stays byte-oriented.
        fwide(stdout, 0);

        SmartArray<CharString*> strings(100);
        char text[128];
        for (int i = 0; i < 100; i++) {
            snprintf(text, sizeof(text), "Hello world. こんちは世界 %d", i);
            strings[i] = new CharString(text, true);
        }
        for (int j = 200; j < 300; j++) {
            snprintf(text, sizeof(text), "Goodbye world. さよなら世界 %d", j);
            strings[j] = new CharString(text, true);
        }
        for (int k = 0; k < 300; k++) {
            if (strings[k] != nullptr) {
                strings[k]->display();
            }
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
