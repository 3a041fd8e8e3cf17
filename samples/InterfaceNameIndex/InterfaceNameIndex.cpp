// SPDX-License-Identifier: MIT
// demo-interface-name-index: the interface names of the indexes 0 to 9 and
// back, then the refusal of a name too long for an interface.

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/InterfaceNameIndex.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/OutputCheck.h>

#include <clocale>
#include <cstdio>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    setlocale(LC_ALL, "");
    try {
        InterfaceNameIndex interfaces;
        for (int i = 0; i < 10; i++) {
            try {
                CharString name = interfaces.name(i);
                printf("%d name = %s", i, tool::escapeText(name.getContents()).c_str());
                printf(" index = %d\n", interfaces.index(name));
            } catch (Exception& e) {
                e.display();
            }
        }
        try {
            printf("index %d\n", interfaces.index("Virtual_Bridge_Device_Interface"));
        } catch (Exception& e) {
            e.display();
        }
    } catch (Exception& e) {
        // Without a socket there is nothing to ask.
        e.display();
    }
    return 0;
}
