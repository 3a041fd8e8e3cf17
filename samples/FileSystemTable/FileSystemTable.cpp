// SPDX-License-Identifier: MIT
// Prints the static file-system table, then the entries found for one name
// as a device and as a mount point.
#include <velk++/Exception.h>
#include <velk++/FileSystemTable.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Usage.h>

#include <cstdio>
#include <string>

using namespace VELK;

int main(int argc, char* argv[]) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, "Usage: %s [path]\n");
    const char* path = argc == 2 ? argv[1] : "/";
    const std::string shown = tool::escapeText(path);
    try {
        FileSystemTable table;
        printf("FileSystemTable AllEntries\n");
        table.getEntry();
        printf("----------------------\n");

        printf("FileSystemTable Spec path=%s\n", shown.c_str());
        table.getSpec(path);
        printf("----------------------\n");

        printf("FileSystemTable File=%s\n", shown.c_str());
        table.getFile(path);
        printf("----------------------\n");
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
