// SPDX-License-Identifier: MIT
// demo-network-interface-list: every network interface, in alphabetical
// order, with what the interface ioctls tell about it. The first interface
// that cannot answer (one without an IPv4 address) ends the listing.

#include <velk++/DirectoryScanner.h>
#include <velk++/DirEntryList.h>
#include <velk++/Exception.h>
#include <velk++/NetworkInterface.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        DirectoryScanner scanner("/sys/class/net");
        DirEntryList entries;
        scanner.scan("*", entries);
        for (int i = 0; i < entries.getCount(); i++) {
            printf("IfName: %s\n", tool::escapeText(entries.getName(i)).c_str());
            NetworkInterface interface(entries.getName(i));
            interface.display();
            printf("\n");
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
