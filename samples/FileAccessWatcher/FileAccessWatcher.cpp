// SPDX-License-Identifier: MIT
// Watches every file of one mount (the argument, "/" by default) through
// fanotify, allows every open and prints a numbered line per event until the
// process is stopped. Needs administrator rights.
#include <velk++/Exception.h>
#include <velk++/FileAccessWatcher.h>

#include <cstdio>

using namespace VELK;

#include <velk++/tool/Usage.h>

int main(int argc, char** argv) {
    VELK::tool::OutputCheck::install();
    VELK::tool::Usage::answer(argc, argv, "Usage: %s [mount-point]\n");
    // Line by line, so that a reader on a pipe sees each event at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const char* mountPoint = argc == 2 ? argv[1] : "/";
    try {
        FileAccessWatcher watcher(mountPoint);
        watcher.start();
        watcher.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
