// SPDX-License-Identifier: MIT
// Prints the statvfs figures of the file system that holds a path ("/" by default).
#include <velk++/Exception.h>
#include <velk++/tool/Usage.h>
#include <velk++/VFileSystemStatistics.h>

using namespace VELK;

int main(int argc, char* argv[]) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, "Usage: %s [path]\n");
    const char* path = argc == 2 ? argv[1] : "/";
    try {
        VFileSystemStatistics statistics(path);
        statistics.display();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
