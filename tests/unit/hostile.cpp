// SPDX-License-Identifier: MIT
// Faults found by the fuzz, load and fault runs, each kept as a test so that
// it stays fixed.
// ctest-labels: slow

#include "velk_gtest.h"

#include <velk++/InodeWatcher.h>

#include <cstdio>
#include <ctime>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

using velktest::runInChild;
using velktest::TempDir;

// close() from the owner must end a run() that blocks in read(): the kernel
// answers the removal of the watches with IN_IGNORED, which wakes the read,
// and the loop must then find no watch left. When the count was cleared only
// after the removals, the woken thread could see the old count, read again
// and block for good. Both threads share one processor, so the woken reader
// tends to run before the owner goes on; still a race, hence the rounds. A
// hang ends the child by its alarm and fails the test.
TEST(HostileInodeWatcher, CloseEndsABlockedRunEveryTime) {
    TempDir dir;
    const int rounds = 1000;
    velktest::ChildResult result = runInChild([&] {
        alarm(30);
        FILE* quiet = freopen("/dev/null", "w", stdout);
        (void)quiet;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu() >= 0 ? sched_getcpu() : 0, &one);
        sched_setaffinity(0, sizeof(one), &one);
        // A time budget as well, for slow runs (valgrind).
        time_t until = time(nullptr) + 8;
        int finished = 0;
        for (int i = 0; i < rounds && time(nullptr) < until; i++) {
            VELK::InodeWatcher watcher(0);
            watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
            watcher.start();
            usleep(200); // let run() reach its blocking read
            watcher.close();
            watcher.wait();
            finished++;
        }
        _exit(finished > 0 ? 0 : 1);
    });
    EXPECT_EQ(result.status, 0) << "a close() did not end the watcher's run (128 + 14 is the alarm)";
}
