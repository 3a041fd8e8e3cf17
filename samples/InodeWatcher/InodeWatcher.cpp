// SPDX-License-Identifier: MIT
// Watches /etc and /tmp through inotify and prints one line per event, with
// its time, kind, folder and file name, until the process is stopped.
#include <velk++/Exception.h>
#include <velk++/InodeWatcher.h>

#include <cstdio>
#include <sys/inotify.h>

using namespace VELK;

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // Line by line, so that a reader on a pipe sees each event at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        InodeWatcher watcher(0);

        const char* folders[] = {"/etc", "/tmp"};
        for (const char* folder : folders) {
            int wd = watcher.addWatch(folder, IN_ALL_EVENTS);
            printf("watchFD %s = %d\n", folder, wd);
        }

        watcher.start();
        watcher.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
