// SPDX-License-Identifier: MIT
// Prints every file under a directory, one line each (type, size, path),
// the contents of a folder before the folder, without following links.
#include <velk++/Exception.h>
#include <velk++/FileTreeWalker.h>
#include <velk++/tool/Usage.h>

#include <clocale>
#include <cstdio>
#include <ftw.h>

using namespace VELK;

static const char USAGE[] = "Usage:%s directory\n";

int main(int argc, char* argv[]) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    if (argc != 2) {
        tool::Usage::print(USAGE, argv[0]);
        return 0;
    }
    setlocale(LC_ALL, "");
    try {
        FileTreeWalker* walker = FileTreeWalker::getInstance(argv[1], FTW_PHYS | FTW_DEPTH, 16);
        if (walker != nullptr) {
            walker->start();
        }
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
