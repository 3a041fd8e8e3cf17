// SPDX-License-Identifier: MIT
// Every run loop returns within 100 ms of stop() (or close()), whatever its
// kernel object is doing: blocked in a read, sleeping between polls, waiting
// for a far expiry or a signal, or left without the folder it watched. Each
// row runs in a child process of its own (signal masks, mount namespace).
// ctest-labels: kernel threads
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/FileAccessWatcher.h>
#include <velk++/InodeWatcher.h>
#include <velk++/Signal.h>
#include <velk++/SignalSet.h>
#include <velk++/Thread.h>
#include <velk++/TimerWatcher.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VELK;
using velktest::runInChild;
using velktest::TempDir;
using velkthreads::othersAsleep;

namespace {

// Prints "ok" when ending the loop (end) made it return (wait) within 100 ms.
void measure(const std::function<void()>& end, const std::function<void()>& wait) {
    if (!othersAsleep()) {
        printf("never blocked\n");
    }
    auto start = std::chrono::steady_clock::now();
    end();
    wait();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    printf(ms < 100 ? "ok\n" : "took %.1f ms\n", ms);
}

// A receiver thread on the library's stoppable signal wait.
class Receiver : public Thread {
public:
    Receiver() : signal(SIGUSR1) {}
    void run() override {
        siginfo_t info;
        while (signal.waitUnlessStopped(info) > 0) {
        }
    }
    Signal signal;
};

struct Row {
    const char* what;
    bool needsRoot;
    std::function<void()> body;
};

} // namespace

TEST(StopWithin100ms, EveryLoopReturnsAtOnce) {
    Row rows[] = {
        {"inode watcher blocked in its read, stop()", false,
         [] {
             TempDir dir;
             InodeWatcher watcher(0);
             watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
             watcher.start();
             measure([&] { watcher.stop(); }, [&] { watcher.wait(); });
         }},
        {"inode watcher blocked in its read, close()", false,
         [] {
             TempDir dir;
             InodeWatcher watcher(0);
             watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
             watcher.start();
             measure([&] { watcher.close(); }, [&] { watcher.wait(); });
         }},
        {"inode watcher sleeping between polls of 5 s", false,
         [] {
             TempDir dir;
             InodeWatcher watcher(IN_NONBLOCK);
             watcher.setSleepMilliSec(5000);
             watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
             watcher.start();
             measure([&] { watcher.stop(); }, [&] { watcher.wait(); });
         }},
        {"inode watcher whose folder was deleted, close()", false,
         [] {
             TempDir dir;
             mkdir((dir / "gone").c_str(), 0755);
             InodeWatcher watcher(0);
             watcher.addWatch((dir / "gone").c_str(), IN_ALL_EVENTS);
             watcher.addWatch(dir.path().c_str(), IN_CREATE);
             watcher.start();
             rmdir((dir / "gone").c_str());
             auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             while (watcher.getWatchCount() != 1 && std::chrono::steady_clock::now() < deadline) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(2));
             }
             measure([&] { watcher.close(); }, [&] { watcher.wait(); });
         }},
        {"timer watcher between expiries 5 s apart", false,
         [] {
             TimerWatcher watcher(CLOCK_MONOTONIC, 5, 0);
             watcher.start();
             measure([&] { watcher.stop(); }, [&] { watcher.wait(); });
         }},
        {"signal receiver waiting for a signal", false,
         [] {
             SignalSet set;
             set.add(SIGUSR1);
             Thread::block(set);
             Receiver receiver;
             receiver.start();
             measure([&] { receiver.signal.stop(); }, [&] { receiver.wait(); });
         }},
        {"file access watcher idle on a private tmpfs", true,
         [] {
             if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                 printf("no mount namespace\n");
                 return;
             }
             TempDir dir;
             if (mount("velk-tmpfs", dir.path().c_str(), "tmpfs", 0, nullptr) != 0) {
                 printf("no tmpfs\n");
                 return;
             }
             {
                 FileAccessWatcher watcher(dir.path().c_str());
                 watcher.start();
                 measure([&] { watcher.stop(); }, [&] { watcher.wait(); });
             }
             umount2(dir.path().c_str(), MNT_DETACH);
         }},
    };
    bool skipped = false;
    for (const Row& row : rows) {
        if (row.needsRoot && geteuid() != 0) {
            skipped = true;
            continue;
        }
        auto result = runInChild([&] {
            alarm(30); // a hang fails this row instead of the whole run
            row.body();
        });
        EXPECT_EQ(result.status, 0) << row.what;
        // The loops print their own start and end lines before the verdict.
        EXPECT_TRUE(velkthreads::matches(result.out, "(^|\n)ok\n$")) << row.what << "\n" << result.out;
        EXPECT_EQ(result.out.find("never blocked"), std::string::npos) << row.what;
    }
    if (skipped) {
        GTEST_SKIP() << "the fanotify row needs root";
    }
}
