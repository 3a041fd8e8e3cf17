// SPDX-License-Identifier: MIT
// Prints the static file-system table, then the entries found for one name
// as a device and as a mount point.
#include <velk++/detail/Escape.h>
#include <velk++/detail/Usage.h>
#include <velk++/Exception.h>
#include <velk++/FileSystemTable.h>

#include <cstdio>
#include <string>

using namespace VELK;

int main(int argc, char* argv[]) {
    detail::OutputCheck::install();
    detail::Usage::answer(argc, argv, "Usage: %s [path]\n");
    const char* path = argc == 2 ? argv[1] : "/";
    const std::string shown = detail::escapeText(path);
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
