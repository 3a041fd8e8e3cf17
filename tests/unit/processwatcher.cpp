// SPDX-License-Identifier: MIT
// ProcessWatcher: the end of a process that is not ours (a grandchild) with
// its status, a child of ours without reaping it, a pid that does not exist,
// and a watcher destroyed from its own callback.
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/ProcessWatcher.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace VELK;
using namespace std::chrono_literals;

namespace {

// Runs the loop until the watcher reports, within a generous bound.
std::optional<std::optional<int>> waitFor(pid_t pid, bool destroyInCallback = false) {
    // Declared before the watcher, so it is destroyed after it: the watcher never outlives the
    // loop it is attached to.
    EventLoop loop;
    // Two levels: an empty outer value means the callback never ran, an empty inner one means it
    // ran but had no status to give.
    std::optional<std::optional<int>> got;
    std::optional<ProcessWatcher> watcher;
    watcher.emplace(pid, [&](std::optional<int> status) {
        got = status;
        if (destroyInCallback) {
            watcher.reset();
        }
        loop.stop();
    });
    watcher->attach(loop);
    // Without this guard a report that never comes would hang the test; with it the loop stops and
    // got stays empty, which the callers assert on.
    auto guard = loop.after(30s, [&](uint64_t) { loop.stop(); });
    loop.run();
    loop.cancelTimer(guard);
    return got;
}

// Starts a grandchild that sleeps 0.3 s then exits with 5; its parent (our
// child) has ended and been reaped by the time this returns.
pid_t startGrandchild() {
    int ends[2];
    if (pipe(ends) != 0) {
        return -1;
    }
    // Two forks are needed: once the middle process exits, the sleeper belongs to another parent
    // and the test can no longer wait for it. Its pid comes back through the pipe.
    pid_t child = fork();
    if (child == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) {
            close(ends[0]);
            close(ends[1]);
            usleep(300 * 1000);
            // _exit skips the exit handlers and the stdio buffers that fork copied from the test
            // process.
            _exit(5);
        }
        ssize_t ignored = write(ends[1], &grandchild, sizeof(grandchild));
        (void)ignored;
        _exit(0);
    }
    // With our write end closed, read returns 0 instead of blocking if the child ends without
    // writing.
    close(ends[1]);
    pid_t grandchild = -1;
    // A short read gives -1, as does a failed inner fork, whose -1 travels through the pipe; the
    // test's ASSERT_GT stops on either.
    if (read(ends[0], &grandchild, sizeof(grandchild)) != static_cast<ssize_t>(sizeof(grandchild))) {
        grandchild = -1;
    }
    close(ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return grandchild;
}

TEST(ProcessWatcher, AGrandchildEndsWithItsStatus) {
    pid_t grandchild = startGrandchild();
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(waitpid(grandchild, nullptr, WNOHANG), -1) << "not our child";
    auto got = waitFor(grandchild);
    ASSERT_TRUE(got.has_value()) << "no report within the bound";
    ASSERT_TRUE(got->has_value()) << "no status";
    // A wait status keeps the exit code in its second byte, so exit 5 reads as 5 << 8 = 1280.
    EXPECT_EQ(**got, 5 << 8);
}

TEST(ProcessWatcher, AChildOfOursIsReportedWithoutBeingReaped) {
    struct Case {
        const char* name;
        int exitCode; // -1: killed by SIGKILL
        // The raw wait status, expected from the watcher and from waitpid alike: exit 3 gives 768,
        // while death by a signal puts the signal number in the low bits.
        int status;
    };
    const Case cases[] = {{"exit 3", 3, 3 << 8}, {"SIGKILL", -1, SIGKILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        if (child == 0) {
            if (c.exitCode >= 0) {
                _exit(c.exitCode);
            }
            pause();
            _exit(0);
        }
        ASSERT_GT(child, 0);
        if (c.exitCode < 0) {
            kill(child, SIGKILL);
        }
        // The child may already have ended here. Nobody has reaped it, so its pid is still taken
        // and can be watched.
        auto got = waitFor(child);
        ASSERT_TRUE(got.has_value() && got->has_value());
        EXPECT_EQ(**got, c.status);
        int status = -1;
        // Had the watcher reaped the child, this would return -1 instead of the pid.
        EXPECT_EQ(waitpid(child, &status, 0), child) << "still ours to reap";
        EXPECT_EQ(status, c.status);
    }
}

TEST(ProcessWatcher, DestroyedFromItsOwnCallback) {
    pid_t child = fork();
    if (child == 0) {
        _exit(9);
    }
    ASSERT_GT(child, 0);
    auto got = waitFor(child, true);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, 9 << 8);
    waitpid(child, nullptr, 0);
}

TEST(ProcessWatcher, APidThatDoesNotExistIsAnError) {
    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    // Reaping frees the pid. A child that has ended but was not reaped would still count as
    // existing.
    waitpid(gone, nullptr, 0);
    try {
        ProcessWatcher watcher(gone, [](std::optional<int>) {});
        FAIL() << "no exception (the pid was taken again?)";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), ESRCH);
        EXPECT_EQ(std::string(e.text()), "Failed to pidfd_open: No such process (pid " + std::to_string(gone) + ")");
        EXPECT_TRUE(std::regex_search(e.what(), std::regex(velktest::LOCATION))) << e.what();
    }
    try {
        // Zero is no valid pid, which is a different error from a pid that has no process.
        ProcessWatcher watcher(0, [](std::optional<int>) {});
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EINVAL);
    }
}

} // namespace
