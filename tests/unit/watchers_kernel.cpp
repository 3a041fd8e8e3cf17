// SPDX-License-Identifier: MIT
// The fanotify watcher against the real kernel, each case in a child process
// with its own mount namespace and a fresh tmpfs, so nothing of the host is
// watched or touched.
// ctest-labels: kernel
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/FileAccessWatcher.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VELK;
using velktest::runInChild;
using velkthreads::located;
using velkthreads::matches;
using velkthreads::messageOf;

namespace {

// In the child: a private mount namespace with a tmpfs on a new folder,
// unmounted and removed again at the end.
class PrivateTmpfs {
public:
    PrivateTmpfs() {
        alarm(20); // a hang ends the child, and fails the test, instead of the whole run
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            printf("no mount namespace\n");
            _exit(3);
        }
        char name[] = "/tmp/velk-fan-XXXXXX";
        if (mkdtemp(name) == nullptr || mount("velk-tmpfs", name, "tmpfs", 0, nullptr) != 0) {
            printf("no tmpfs\n");
            _exit(3);
        }
        folder = name;
    }
    ~PrivateTmpfs() {
        umount2(folder.c_str(), MNT_DETACH);
        rmdir(folder.c_str());
    }
    const char* path() const { return folder.c_str(); }
    std::string operator/(const char* name) const { return folder + "/" + name; }

private:
    std::string folder;
};

int openDescriptors() {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    while (fds != nullptr && readdir(fds) != nullptr) {
        count++;
    }
    if (fds != nullptr) {
        closedir(fds);
    }
    return count;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(FileAccessWatcher, AllowsEveryOpenAndNumbersTheLines) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        PrivateTmpfs tmpfs;
        for (const char* name : {"a", "b"}) {
            FILE* made = fopen((tmpfs / name).c_str(), "w");
            fclose(made);
        }
        FileAccessWatcher watcher(tmpfs.path());
        watcher.start();
        // Each open waits for its answer, which comes before its line is printed.
        int first = open((tmpfs / "a").c_str(), O_RDONLY);
        int second = open((tmpfs / "b").c_str(), O_RDONLY);
        auto start = std::chrono::steady_clock::now();
        watcher.stop();
        double took = secondsSince(start);
        printf("opened=%d stopped=%d closed=%d\n%s\n", first >= 0 && second >= 0, took < 1.0,
               watcher.getNotifierFD() == -1, tmpfs.path());
        close(first);
        close(second);
    });
    ASSERT_EQ(result.status, 0) << result.out;
    size_t at = result.out.rfind("/tmp/velk-fan-");
    ASSERT_NE(at, std::string::npos) << result.out;
    std::string path = result.out.substr(at, result.out.size() - at - 1);
    EXPECT_EQ(result.out, "         0 FAN_OPEN_PERMISSION   " + path + "/a\n" +     //
                              "         1 FAN_OPEN_PERMISSION   " + path + "/b\n" + //
                              "opened=1 stopped=1 closed=1\n" + path + "\n");
}

// Closing a descriptor does not wake a poll() in another thread, so stop()
// must wake the loop itself; a watcher left idle must not spin either.
TEST(FileAccessWatcher, AnIdleWatcherSleepsAndStopsPromptly) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        PrivateTmpfs tmpfs;
        FileAccessWatcher watcher(tmpfs.path());
        watcher.start();
        clock_t before = clock();
        sleep(1);
        double cpu = static_cast<double>(clock() - before) / CLOCKS_PER_SEC;
        auto start = std::chrono::steady_clock::now();
        watcher.stop();
        double took = secondsSince(start);
        watcher.wait(); // joined by stop already: returns at once
        printf("idle=%d stopped=%d\n", cpu < 0.1, took < 1.0);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "idle=1 stopped=1\n");
}

TEST(FileAccessWatcher, DestroyingAStartedWatcherEndsItsThread) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        PrivateTmpfs tmpfs;
        int before = openDescriptors();
        {
            FileAccessWatcher watcher(tmpfs.path());
            watcher.start();
        }
        printf("descriptors=%d\n", openDescriptors() - before);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "descriptors=0\n");
}

TEST(FileAccessWatcher, AMissingMountPointIsRefusedWithoutALeak) {
    VELK_SKIP_UNLESS_ROOT();
    int before = openDescriptors();
    std::string message = messageOf([] { FileAccessWatcher watcher("/nonexistent/velk"); });
    EXPECT_TRUE(matches(message, located("FileAccessWatcher", "FileAccessWatcher",
                                         "Failed to fanotify_mark: No such file or directory")))
        << message;
    EXPECT_EQ(openDescriptors(), before);
}

TEST(FileAccessWatcher, WithoutPrivilegesTheInitFails) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            printf("cannot drop privileges\n");
            return;
        }
        printf("%s\n", messageOf([] { FileAccessWatcher watcher("/"); }).c_str());
    });
    std::string text = result.out;
    ASSERT_FALSE(text.empty());
    text.pop_back();
    EXPECT_TRUE(matches(text, located("FileAccessWatcher", "FileAccessWatcher",
                                      "Failed to fanotify_init\\. This program should be run as a root user\\. "
                                      "Operation not permitted")))
        << text;
}
