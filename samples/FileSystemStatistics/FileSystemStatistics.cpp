// SPDX-License-Identifier: MIT
// Prints the statfs figures of the file system that holds a path ("/" by default).
#include <velk++/detail/Usage.h>
#include <velk++/Exception.h>
#include <velk++/FileSystemStatistics.h>

using namespace VELK;

int main(int argc, char* argv[]) {
    detail::OutputCheck::install();
    detail::Usage::answer(argc, argv, "Usage: %s [path]\n");
    const char* path = argc == 2 ? argv[1] : "/";
    try {
        FileSystemStatistics statistics(path);
        statistics.display();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
