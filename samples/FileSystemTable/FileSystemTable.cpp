// SPDX-License-Identifier: MIT
// Prints the static file-system table, then the entries found for one name
// as a device and as a mount point.
#include <velk++/Exception.h>
#include <velk++/FileSystemTable.h>

#include <cstdio>

using namespace VELK;

int main(int argc, char* argv[]) {
    const char* path = argc == 2 ? argv[1] : "/";
    try {
        FileSystemTable table;
        printf("FileSystemTable AllEntries\n");
        table.getEntry();
        printf("----------------------\n");

        printf("FileSystemTable Spec path=%s\n", path);
        table.getSpec(path);
        printf("----------------------\n");

        printf("FileSystemTable File=%s\n", path);
        table.getFile(path);
        printf("----------------------\n");
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
