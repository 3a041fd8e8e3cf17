// SPDX-License-Identifier: MIT
// Control groups, their watcher and pressure triggers: the parsers on
// fixtures, the rest against the kernel in a uniquely named child group of
// the v2 mount, removed at the end. ctest-labels: kernel slow

#include <velk++/Cgroup.h>
#include <velk++/CgroupWatcher.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/PressureTrigger.h>

#include "velk_gtest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------
// Parsers

struct MountCase {
    const char* what;
    // Text in the layout of /proc/self/mountinfo: the file system type is the first field after
    // the lone "-", and the number of optional fields before that dash varies from line to line.
    const char* table;
    // The decoded mount point, or empty when the table holds no v2 mount.
    const char* expected;
};

// The doubled backslashes put the characters \040 and \011 into the table, the octal escapes that
// stand for a space and a tab in a path. In the broken escape \04 a digit is missing: that line is
// passed over and the search goes on to /ok, so one bad line does not hide a good mount after it.
TEST(CgroupParse, FindsTheV2MountByItsType) {
    const MountCase cases[] = {
        {"hybrid",
         "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
         "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup/unified"},
        {"pure v2, optional fields", "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 master:1 - cgroup2 cgroup2 rw\n",
         "/sys/fs/cgroup"},
        {"escapes decoded", "50 1 0:50 / /mnt/my\\040groups\\011x rw - cgroup2 none rw\n", "/mnt/my groups\tx"},
        {"last line without a line break", "50 1 0:50 / /cg rw - cgroup2 none rw", "/cg"},
        {"first of two", "50 1 0:50 / /a rw - cgroup2 none rw\n51 1 0:51 / /b rw - cgroup2 none rw\n", "/a"},
        {"v1 only", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", ""},
        {"type in the wrong field", "37 36 0:33 / /cgroup2 rw cgroup2 - tmpfs none rw\n", ""},
        {"too few fields", "50 1 0:50 / /cg - cgroup2\n", ""},
        {"no separator", "50 1 0:50 / /cg rw cgroup2 none rw\n", ""},
        {"broken escape skipped", "50 1 0:50 / /c\\04 rw - cgroup2 none rw\n51 1 0:51 / /ok rw - cgroup2 x rw\n",
         "/ok"},
        {"empty", "", ""},
    };
    for (const MountCase& c : cases) {
        EXPECT_EQ(Cgroup::findMount(c.table), c.expected) << c.what;
    }
}

struct KeyedCase {
    const char* text;
    bool valid;
    const char* pairs; // "key=value;" as visited, for the valid ones
};

// A line is a key, exactly one space and an unsigned decimal number. The largest value taken is
// 2^64 - 1, 18446744073709551615; one more is refused instead of wrapping to 0. The last line may
// lack its line break and an empty text is valid without pairs, but a blank line is an error.
TEST(CgroupParse, FlatKeyedFilesAreReadStrictly) {
    const KeyedCase cases[] = {
        {"populated 1\nfrozen 0\n", true, "populated=1;frozen=0;"},
        {"low 0\nhigh 12\nmax 0\noom 3\noom_kill 18446744073709551615\n", true,
         "low=0;high=12;max=0;oom=3;oom_kill=18446744073709551615;"},
        {"populated 1", true, "populated=1;"},
        {"", true, ""},
        {"populated x\n", false, ""},
        {"populated -1\n", false, ""},
        {"populated  1\n", false, ""},
        {"populated\n", false, ""},
        {" 1\n", false, ""},
        {"oom 18446744073709551616\n", false, ""},
        {"populated 1\n\n", false, ""},
    };
    for (const KeyedCase& c : cases) {
        std::string seen;
        bool valid = Cgroup::parseKeyed(c.text, [&seen](std::string_view key, uint64_t value) {
            seen += std::string(key) + "=" + std::to_string(value) + ";";
        });
        EXPECT_EQ(valid, c.valid) << c.text;
        // For a refused text only the result counts: pairs ahead of the bad line may or may not
        // have been visited.
        if (c.valid) {
            EXPECT_EQ(seen, c.pairs) << c.text;
        }
    }
}

// Each refused name would reach a folder other than a direct child of the group, or name none at
// all.
TEST(CgroupParse, GroupNamesAreOneFolderName) {
    for (const char* bad : {"", ".", "..", "a/b", "/a", "a/"}) {
        try {
            Cgroup::checkName(bad);
            ADD_FAILURE() << "accepted \"" << bad << "\"";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), EINVAL) << bad;
            EXPECT_NE(std::string(e.what()).find("Invalid group or file name"), std::string::npos) << e.what();
        }
    }
    // The explicit length keeps the NUL inside the string. Built from the literal alone it would
    // end at the NUL and become "a", which is a valid name.
    EXPECT_THROW(Cgroup::checkName(std::string("a\0b", 3)), Exception);
    EXPECT_NO_THROW(Cgroup::checkName("job-42.scope"));
    // Three dots have no special meaning in a path, unlike "." and "..".
    EXPECT_NO_THROW(Cgroup::checkName("..."));
}

struct PressureCase {
    const char* what;
    const char* text;
    bool valid;
    double someAvg10;
    uint64_t fullTotal;
    bool hasFull;
};

// The "some" line must come first and the "full" line may follow it, each once, with its four
// fields in fixed order and a line break at the end. Averages need exactly one dot and no sign,
// and the total must fit in 64 bits.
TEST(PressureParse, ReadsTheFiguresStrictly) {
    const PressureCase cases[] = {
        {"both lines",
         "some avg10=1.50 avg60=0.01 avg300=0.00 total=361503\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=42\n", true,
         1.5, 42, true},
        {"some only", "some avg10=100.00 avg60=0.00 avg300=0.00 total=0\n", true, 100.0, 0, false},
        {"no line break at the end", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0", false, 0, 0, false},
        {"empty", "", false, 0, 0, false},
        {"full first", "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", false, 0, 0, false},
        {"some twice",
         "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nsome avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", false, 0,
         0, false},
        {"a third line",
         "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\nx\n", false,
         0, 0, false},
        {"field missing", "some avg10=0.00 avg300=0.00 total=0\n", false, 0, 0, false},
        {"extra field", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0 more=1\n", false, 0, 0, false},
        {"no dot", "some avg10=1 avg60=0.00 avg300=0.00 total=0\n", false, 0, 0, false},
        {"two dots", "some avg10=1.0.0 avg60=0.00 avg300=0.00 total=0\n", false, 0, 0, false},
        {"sign", "some avg10=-1.00 avg60=0.00 avg300=0.00 total=0\n", false, 0, 0, false},
        {"total not a number", "some avg10=0.00 avg60=0.00 avg300=0.00 total=1e3\n", false, 0, 0, false},
        {"total too large", "some avg10=0.00 avg60=0.00 avg300=0.00 total=18446744073709551616\n", false, 0, 0, false},
        {"blank line", "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n\n", false, 0, 0, false},
    };
    for (const PressureCase& c : cases) {
        PressureTrigger::Pressure figures;
        // No accepted text can give -1, since signs are refused. Finding it again after a failed
        // parse shows that this figure was not touched.
        figures.some.avg10 = -1;
        EXPECT_EQ(PressureTrigger::parse(c.text, figures), c.valid) << c.what;
        if (c.valid) {
            EXPECT_DOUBLE_EQ(figures.some.avg10, c.someAvg10) << c.what;
            // With only a "some" line the expected total is 0, so the figures for "full" must read
            // as zero and hasFull tells that they were not in the text.
            EXPECT_EQ(figures.full.total, c.fullTotal) << c.what;
            EXPECT_EQ(figures.hasFull, c.hasFull) << c.what;
        } else {
            EXPECT_EQ(figures.some.avg10, -1) << c.what << ": changed on failure";
        }
    }
}

// Without privilege a window is rounded up to the next multiple of 2 s, and is at least 2 s: 2001
// ms gives 4 s and 11 s gives 12 s. With privilege only the lower bound of 500 ms applies, so 1500
// ms stays as asked.
TEST(PressureParse, WindowsAreRoundedUpToWhatTheCallerMayAsk) {
    struct {
        std::chrono::microseconds asked;
        bool privileged;
        std::chrono::microseconds expected;
    } const cases[] = {
        {1s, false, 2s},      {2s, false, 2s},    {3s, false, 4s},        {2001ms, false, 4s},
        {0us, false, 2s},     {100ms, false, 2s}, {10s, false, 10s},      {11s, false, 12s},
        {100ms, true, 500ms}, {1s, true, 1s},     {1500ms, true, 1500ms}, {0us, true, 500ms},
    };
    for (const auto& c : cases) {
        // Both sides are compared as plain counts of microseconds, so a failure prints readable
        // numbers: for 2001 ms the expected count is 4000000.
        EXPECT_EQ(PressureTrigger::allowedWindow(c.asked, c.privileged).count(), c.expected.count())
            << c.asked.count() << " us, privileged " << c.privileged;
    }
}

// ---------------------------------------------------------------------------
// Against the kernel

// Runs the loop until done() or the time-out; true when done.
bool runUntil(EventLoop& loop, const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    // The condition is tested before the deadline, so one that came true during the last turn
    // still counts as success.
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // Short turns bring control back even when no event arrives, so conditions that change
        // outside the loop and the deadline are both noticed. Exceptions from handlers pass
        // through to the caller.
        loop.runOnce(50);
    }
    return true;
}

// Polls check until it holds or the time-out passes.
bool eventually(const std::function<bool()>& check, std::chrono::seconds limit = 20s) {
    auto deadline = Clock::now() + limit;
    while (!check()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        // This wait does not turn an event loop, so no watcher or trigger handler runs meanwhile.
        // Use runUntil where the condition depends on one.
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A call that is to be refused: its errno and a piece of its message,
// which names the throw site.
struct Refusal {
    const char* what;
    std::function<void()> call;
    int err;
    const char* text;
};

void expectRefusals(const std::vector<Refusal>& cases) {
    for (const Refusal& c : cases) {
        try {
            c.call();
            // A non-fatal failure, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), c.err) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.what << ": " << e.what();
            // The anchor requires the message to begin with the header, line and function of the
            // throw site, not merely to contain them.
            EXPECT_TRUE(std::regex_search(e.what(), std::regex(std::string("^") + velktest::LOCATION))) << e.what();
        }
    }
}

// Children of the test: started by argv or as a busy loop, reaped at the end.
class Children {
public:
    // The fixture destroys this member after TearDown, so the groups are removed while their
    // killed processes may still be zombies. That works because the kernel counts a group that
    // holds only zombies as empty.
    ~Children() {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            int ignored;
            ::waitpid(pid, &ignored, 0);
        }
    }

    // Runs argv in group: the child waits until it has been moved in, so
    // that whatever it starts is in the group too.
    pid_t run(Cgroup& group, std::vector<const char*> argv) {
        // execvp needs a null pointer at the end of the list. The vector is a copy, so the
        // caller's list stays as it was.
        argv.push_back(nullptr);
        int gate[2];
        if (::pipe(gate) != 0) {
            ADD_FAILURE() << "pipe";
            return -1;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            // The child first drops its own copy of the write end. Otherwise the pipe would never
            // reach end of file, and the child would hang in read if the parent died without
            // sending the byte.
            char go;
            ::close(gate[1]);
            if (::read(gate[0], &go, 1) == 1) {
                ::execvp(argv[0], const_cast<char* const*>(argv.data()));
            }
            // Reached when no byte came or execvp failed; 127 is the shell's status for a command
            // that could not be run. _exit keeps the child from running the test program's exit
            // handlers or flushing output buffers copied by the fork.
            _exit(127);
        }
        ::close(gate[0]);
        // The pid is noted before moveIn, so if that throws, the destructor still ends the waiting
        // child.
        pids.push_back(pid);
        group.moveIn(pid);
        // Sent only after the move. A program started earlier could fork children while still
        // outside, and those would stay outside the group.
        EXPECT_EQ(::write(gate[1], "x", 1), 1);
        ::close(gate[1]);
        return pid;
    }

    pid_t spin() {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::alarm(120); // never outlives a broken run by long
            // The volatile counter obliges the compiler to keep the loop, which burns CPU without
            // a system call. It never ends, so the child cannot fall through into the test's code.
            for (volatile unsigned long n = 0;; n++) {
            }
        }
        pids.push_back(pid);
        return pid;
    }

    // The wait status of pid, reaped now.
    int reap(pid_t pid) {
        int status = -1;
        ::waitpid(pid, &status, 0);
        // Once reaped, the number may be given to a new process. It has to leave the list, or the
        // destructor could kill a stranger.
        pids.erase(std::remove(pids.begin(), pids.end(), pid), pids.end());
        return status;
    }

private:
    std::vector<pid_t> pids;
};

// A group of the test's own under the v2 mount, emptied and removed at the
// end however the test went.
class CgroupKernel : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp at once and the test body does not run. TearDown still does,
        // with no group made.
        VELK_SKIP_UNLESS_ROOT();
        std::string mount;
        try {
            mount = Cgroup::mountPoint();
        } catch (const Exception& e) {
            GTEST_SKIP() << "no cgroup v2 mount: " << e.what();
        }
        group = std::make_unique<Cgroup>(Cgroup(mount).create(uniqueName()));
    }

    void TearDown() override {
        // The kernel refuses to remove a group that has child groups, so the newest go first and
        // the test's own group last.
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
            discard(**it);
        }
        if (group) {
            discard(*group);
        }
    }

    // A new child group of the test's group, removed at the end.
    Cgroup& child(const std::string& name) {
        // Held by pointer, so the reference returned stays valid when the vector grows with later
        // children.
        extra.push_back(std::make_unique<Cgroup>(group->create(name)));
        return *extra.back();
    }

    static std::string uniqueName() {
        static int made = 0;
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // For the first group made by process 4711 in KillEndsAWholeTree this gives
        // "velk-test-4711-1-KillEndsAWholeTree". The pid separates runs going on at the same time,
        // the counter separates names within one run.
        return "velk-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + "-" + info->name();
    }

    static void discard(Cgroup& doomed) {
        try {
            if (doomed.populated()) {
                doomed.freeze(false);
                doomed.kill();
                // The kill takes effect a little after the call, and a group with live processes
                // cannot be removed. The result is not checked: if the wait times out, remove()
                // fails and is reported below.
                eventually([&] { return !doomed.populated(); });
            }
            doomed.remove();
        } catch (const Exception& e) {
            // These two mean that the group is already gone, as in tests that remove it
            // themselves. Any other error is a real failure to clean up.
            if (e.getErrno() != ENOENT && e.getErrno() != ENODEV) {
                ADD_FAILURE() << "cleaning up: " << e.what();
            }
        }
    }

    std::unique_ptr<Cgroup> group;
    std::vector<std::unique_ptr<Cgroup>> extra;
    Children children;
    EventLoop loop;
};

TEST_F(CgroupKernel, ProcessesMoveInAndAreListed) {
    EXPECT_TRUE(group->processes().empty());
    EXPECT_FALSE(group->populated());
    pid_t pid = children.run(*group, {"sleep", "30"});
    // No wait is needed: run() returns after the move, and exec keeps the pid, so the child is
    // listed whether or not it has become sleep yet.
    EXPECT_EQ(group->processes(), std::vector<pid_t>{pid});
    EXPECT_TRUE(group->populated());
    EXPECT_FALSE(group->frozen());
    EXPECT_TRUE(Cgroup(group->path()).populated()) << "a second handle by path sees the same group";
}

TEST_F(CgroupKernel, RefusalsAreClearExceptions) {
    // The pid 0x3ffffff0 is 1073741808, far above the kernel's highest possible pid of 4194304, so
    // no process can have it.
    expectRefusals({
        {"outside the v2 mount", [] { Cgroup("/proc"); }, EINVAL, "Not a cgroup v2 group: /proc"},
        {"no such folder", [] { Cgroup("/nonexistent/velk"); }, ENOENT, "Failed to open the group /nonexistent/velk"},
        {"bad child name", [this] { group->create("a/b"); }, EINVAL, "Invalid group or file name \"a/b\""},
        {"dot dot", [this] { group->child(".."); }, EINVAL, "Invalid group or file name \"..\""},
        {"child there already",
         [this] {
             // Made through the fixture, so that TearDown removes it; the second creation is the
             // one meant to fail.
             child("twice");
             group->create("twice");
         },
         EEXIST, "Failed to create the group"},
        {"no such process", [this] { group->moveIn(0x3ffffff0); }, ESRCH, "Failed to write cgroup.procs of"},
        {"not a pid", [this] { group->moveIn(-1); }, EINVAL, "Invalid process id -1"},
        {"not empty",
         [this] {
             children.run(*group, {"sleep", "30"});
             group->remove();
         },
         EBUSY, "Failed to remove the group"},
        {"watcher outside the v2 mount", [] { CgroupWatcher("/tmp", [](const CgroupEvent&) {}); }, EINVAL,
         "Not a cgroup v2 group: /tmp"},
    });
}

// The events of a watcher, one text each: "populated=1", "frozen=0", "removed".
struct Recorder {
    std::vector<std::string> seen;
    CgroupWatcher::Handler handler() {
        // The handler keeps a pointer to this recorder, which must therefore outlive the watcher.
        // The tests declare the recorder first, so it is destroyed last.
        return [this](const CgroupEvent& event) {
            // One event can carry several changes. Each adds its own text, in the order populated,
            // frozen, removed.
            if (event.changed & CgroupEvent::POPULATED) {
                seen.push_back(std::string("populated=") + (event.populated ? "1" : "0"));
            }
            if (event.changed & CgroupEvent::FROZEN) {
                seen.push_back(std::string("frozen=") + (event.frozen ? "1" : "0"));
            }
            if (event.changed & CgroupEvent::REMOVED) {
                EXPECT_TRUE(event.removed);
                seen.push_back("removed");
            }
            EXPECT_EQ(event.changed & CgroupEvent::MEMORY, 0u);
        };
    }
    // At least count, not exactly: tests compare the whole list afterwards to catch surplus
    // events.
    bool has(size_t count) const { return seen.size() >= count; }
};

TEST_F(CgroupKernel, WatcherSeesAProcessComeAndGo) {
    Recorder events;
    CgroupWatcher watcher(group->path(), events.handler());
    EXPECT_FALSE(watcher.current().populated);
    watcher.attach(loop);
    // The kernel's events file shows the present state and keeps no history. Half a second of life
    // lets the loop read populated=1 before the process ends; a much shorter one might come and go
    // unseen.
    pid_t pid = children.run(*group, {"sleep", "0.5"});
    ASSERT_TRUE(runUntil(loop, [&] { return events.has(2); })) << ::testing::PrintToString(events.seen);
    EXPECT_EQ(events.seen, (std::vector<std::string>{"populated=1", "populated=0"}));
    // Reaping can wait until here, because the group already counts as empty when its last process
    // is a zombie.
    EXPECT_TRUE(WIFEXITED(children.reap(pid)));
    loop.runOnce(100);
    EXPECT_EQ(events.seen.size(), 2u) << "an event without a change";
}

TEST_F(CgroupKernel, WatcherSeesFreezeAndThaw) {
    Recorder events;
    children.run(*group, {"sleep", "30"});
    // Created after the process moved in, so populated is part of the starting state and the first
    // event is the freeze.
    CgroupWatcher watcher(group->path(), events.handler());
    EXPECT_TRUE(watcher.current().populated);
    watcher.attach(loop);
    group->freeze(true);
    // Freezing completes some time after the request. Thawing without this wait could undo it
    // before the watcher had seen it.
    ASSERT_TRUE(runUntil(loop, [&] { return events.has(1); }));
    EXPECT_TRUE(group->frozen());
    group->freeze(false);
    ASSERT_TRUE(runUntil(loop, [&] { return events.has(2); }));
    EXPECT_EQ(events.seen, (std::vector<std::string>{"frozen=1", "frozen=0"}));
}

TEST_F(CgroupKernel, KillEndsAWholeTree) {
    Recorder events;
    // The shell and its two children: three processes.
    pid_t shell = children.run(*group, {"sh", "-c", "sleep 30 & sleep 30 & wait"});
    // The shell needs time to start its two children. Killing earlier might catch only part of the
    // tree.
    ASSERT_TRUE(eventually([&] { return group->processes().size() == 3; })) << group->processes().size();
    CgroupWatcher watcher(group->path(), events.handler());
    watcher.attach(loop);
    group->kill();
    ASSERT_TRUE(runUntil(loop, [&] { return events.has(1); }));
    EXPECT_EQ(events.seen, std::vector<std::string>{"populated=0"});
    EXPECT_TRUE(group->processes().empty());
    int status = children.reap(shell);
    // Only the shell is a child of the test and can be reaped here. Its wait status tells a death
    // by SIGKILL from an ordinary exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

TEST_F(CgroupKernel, RemovalIsReportedOnceAndEndsTheWatch) {
    Cgroup& doomed = child("doomed");
    Recorder events;
    CgroupWatcher watcher(doomed.path(), events.handler());
    watcher.attach(loop);
    doomed.remove();
    ASSERT_TRUE(runUntil(loop, [&] { return events.has(1); }));
    EXPECT_EQ(events.seen, std::vector<std::string>{"removed"});
    EXPECT_TRUE(watcher.current().removed);
    // A false result means there was nothing to detach: the watcher left the loop by itself when
    // it reported the removal.
    EXPECT_FALSE(watcher.detach()) << "still attached after the removal";
    // A new group of the same name is not the one watched.
    Cgroup again = group->create("doomed");
    // The turn runs while the new group exists at the old path, so a watcher going by the name
    // alone would have a chance to report it.
    loop.runOnce(100);
    again.remove();
    EXPECT_EQ(events.seen.size(), 1u);
    EXPECT_THROW(watcher.attach(loop), Exception);
}

TEST_F(CgroupKernel, SiblingRemovalIsNoEvent) {
    Cgroup& kept = child("kept");
    Cgroup sibling = group->create("sibling");
    Recorder events;
    CgroupWatcher watcher(kept.path(), events.handler());
    watcher.attach(loop);
    // Both groups lie in the same parent folder, so a watch on that folder would see this removal
    // too and must tell the names apart.
    sibling.remove();
    for (int turn = 0; turn < 5; turn++) {
        loop.runOnce(20);
    }
    EXPECT_TRUE(events.seen.empty()) << ::testing::PrintToString(events.seen);
}

TEST_F(CgroupKernel, HandlerMayDestroyTheWatcher) {
    std::unique_ptr<CgroupWatcher> watcher;
    int calls = 0;
    watcher = std::make_unique<CgroupWatcher>(group->path(), [&](const CgroupEvent&) {
        calls++;
        // This destroys the watcher in the middle of its own handler. The count is raised first,
        // because the lambda and its captures may be gone once the call returns.
        watcher.reset();
    });
    watcher->attach(loop);
    children.run(*group, {"sleep", "30"});
    ASSERT_TRUE(runUntil(loop, [&] { return calls == 1; }));
    EXPECT_EQ(watcher, nullptr);
    // A further change of state, which a registration left behind in the loop would turn into a
    // second call.
    group->kill();
    loop.runOnce(100);
    EXPECT_EQ(calls, 1);
}

TEST_F(CgroupKernel, LoopMayGoBeforeTheWatcherAndTrigger) {
    auto early = std::make_unique<EventLoop>();
    CgroupWatcher watcher(group->path(), [](const CgroupEvent&) {});
    PressureTrigger trigger(
        PressureTrigger::Resource::CPU, PressureTrigger::Kind::SOME, 100ms, 2s, [] {}, group->path());
    watcher.attach(*early);
    trigger.attach(*early);
    // Destroying the loop must leave both objects detached, not holding a reference to it; the two
    // results of false below confirm that.
    early.reset();
    EXPECT_FALSE(watcher.detach());
    EXPECT_FALSE(trigger.detach());
    watcher.attach(loop); // and on to another loop
    children.run(*group, {"sleep", "30"});
    EXPECT_TRUE(runUntil(loop, [&] { return watcher.current().populated; }));
}

TEST_F(CgroupKernel, ThrowingHandlerLeavesTheWatcherConsistent) {
    int calls = 0;
    CgroupWatcher watcher(group->path(), [&](const CgroupEvent&) {
        calls++;
        throw std::runtime_error("handler");
    });
    watcher.attach(loop);
    // True once the handler's exception has come out of the loop.
    auto thrownOut = [this] {
        // Every turn inside the try: an event may come on any of them.
        for (auto deadline = Clock::now() + 20s; Clock::now() < deadline;) {
            try {
                // runUntil would let the handler's exception end the test, so this lambda turns
                // the loop itself and reports the exception as its result.
                loop.runOnce(50);
            } catch (const std::runtime_error&) {
                return true;
            }
        }
        return false;
    };
    pid_t pid = children.run(*group, {"sleep", "30"});
    ASSERT_TRUE(thrownOut());
    EXPECT_TRUE(watcher.current().populated) << "the state was updated before the call";
    ::kill(pid, SIGKILL);
    // A second exception shows that the first one did not detach the watcher.
    EXPECT_TRUE(thrownOut());
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(watcher.current().populated);
}

// Median of the times from a change to its event, printed for the record.
double medianMs(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    // With an even count this is the upper of the two middle values: for 20 times, index 10, the
    // eleventh smallest. The list must not be empty.
    return values[values.size() / 2];
}

TEST_F(CgroupKernel, LatencyFromEmptyingOrRemovalToTheEvent) {
    std::vector<double> emptied;
    std::vector<double> removed;
    for (int round = 0; round < 20; round++) {
        Cgroup sub = group->create("round" + std::to_string(round));
        // A second handle to the same group, kept so that TearDown removes it if an assertion ends
        // the round early. After a full round the group is gone already, which discard accepts.
        extra.push_back(std::make_unique<Cgroup>(sub.path()));
        Clock::time_point at{};
        bool seen = false;
        CgroupWatcher watcher(sub.path(), [&](const CgroupEvent& event) {
            // Only emptying and removal stop the clock. The process coming in also changes the
            // populated state, but must not count.
            if (((event.changed & CgroupEvent::POPULATED) && !event.populated) || event.removed) {
                at = Clock::now();
                seen = true;
            }
        });
        pid_t pid = children.run(sub, {"sleep", "30"});
        watcher.refresh();
        watcher.attach(loop);
        // The kernel spaces a file's notifications 10 ms apart: measured
        // from a quiet file, not from the one of the move just made.
        std::this_thread::sleep_for(20ms);
        auto start = Clock::now();
        ::kill(pid, SIGKILL);
        ASSERT_TRUE(runUntil(loop, [&] { return seen; }));
        // The end time is taken inside the handler, so the figure leaves out the rest of the
        // loop's turn. No limit is asserted: the times are only printed and recorded.
        emptied.push_back(std::chrono::duration<double, std::milli>(at - start).count());
        children.reap(pid);
        // Cleared before the clock starts again, or the wait for the removal would end at once on
        // the earlier event.
        seen = false;
        start = Clock::now();
        sub.remove();
        ASSERT_TRUE(runUntil(loop, [&] { return seen; }));
        removed.push_back(std::chrono::duration<double, std::milli>(at - start).count());
    }
    printf("median of 20: emptied -> event %.3f ms, rmdir -> removed %.3f ms\n", medianMs(emptied), medianMs(removed));
    RecordProperty("emptied_median_ms", std::to_string(medianMs(emptied)));
    RecordProperty("removed_median_ms", std::to_string(medianMs(removed)));
}

// ---------------------------------------------------------------------------
// Pressure

using Resource = PressureTrigger::Resource;
using Kind = PressureTrigger::Kind;

TEST_F(CgroupKernel, CpuTriggerFiresUnderLoadInItsGroup) {
    Cgroup& busy = child("busy");
    int fired = 0;
    PressureTrigger trigger(
        Resource::CPU, Kind::SOME, 100ms, 2s, [&] { fired++; }, busy.path());
    EXPECT_EQ(trigger.window(), 2s);
    EXPECT_EQ(trigger.path(), busy.path() + "/cpu.pressure");
    trigger.attach(loop);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    // Two busy processes per core: with 8 cores, 16 of them, so about half are waiting for a CPU
    // at any moment and the 100 ms of stall are soon reached. The maximum covers a failed sysconf,
    // which gives -1.
    for (long n = 0; n < 2 * std::max(cores, 1L); n++) {
        busy.moveIn(children.spin());
    }
    EXPECT_TRUE(runUntil(
        loop, [&] { return fired > 0; }, 60s))
        << "no stall reported under load";
    PressureTrigger::Pressure figures = trigger.current();
    EXPECT_GT(figures.some.total, 0u);
    busy.kill();
}

TEST_F(CgroupKernel, TriggerOfAnIdleGroupStaysQuiet) {
    Cgroup& idle = child("idle");
    int fired = 0;
    PressureTrigger trigger(
        Resource::CPU, Kind::SOME, 50ms, 2s, [&] { fired++; }, idle.path());
    trigger.attach(loop);
    // Two whole windows: no task, so no stall, whatever else the machine runs.
    auto until = Clock::now() + 4500ms;
    while (Clock::now() < until) {
        loop.runOnce(100);
    }
    EXPECT_EQ(fired, 0);
    // A group's figures count only its own tasks, so even on a loaded machine an empty group has
    // no stall at all.
    EXPECT_EQ(trigger.current().some.total, 0u);
}

TEST_F(CgroupKernel, EveryResourceAndKindArms) {
    for (Resource resource : {Resource::CPU, Resource::IO, Resource::MEMORY}) {
        for (Kind kind : {Kind::SOME, Kind::FULL}) {
            PressureTrigger group(
                resource, kind, 100ms, 1s, [] {}, this->group->path());
            // The window asked for is 1 s. Without the capability it must have been rounded to a
            // whole step; with it, 1 s may stand.
            EXPECT_TRUE(group.window() % PressureTrigger::UNPRIVILEGED_STEP == 0us ||
                        PressureTrigger::hasResourceCapability());
            PressureTrigger system(resource, kind, 100ms, 2s, [] {});
            EXPECT_EQ(system.path(), std::string("/proc/pressure/") + PressureTrigger::resourceName(resource));
            // The system-wide CPU file has no "full" line on some kernels, so only that resource
            // may lack it.
            EXPECT_TRUE(system.current().hasFull || resource == Resource::CPU);
        }
    }
}

TEST_F(CgroupKernel, BadTriggersAreClearExceptions) {
    std::string path = group->path();
    auto make = [](Resource resource, Kind kind, std::chrono::microseconds stall, std::chrono::microseconds window,
                   const std::string& where) {
        PressureTrigger(
            resource, kind, stall, window, [] {}, where);
    };
    // The 60 s window is a multiple of 2 s, so rounding leaves it alone and the kernel itself
    // refuses it, its limit being 10 s. The message repeats the text written, in microseconds: 100
    // ms is 100000 and 60 s is 60000000.
    expectRefusals({
        {"no such resource", [&] { make(static_cast<Resource>(7), Kind::SOME, 100ms, 2s, path); }, EINVAL,
         "No such pressure resource: 7"},
        {"group outside the v2 mount", [&] { make(Resource::CPU, Kind::SOME, 100ms, 2s, "/proc"); }, EINVAL,
         "Not a cgroup v2 group: /proc"},
        {"no such group", [&] { make(Resource::IO, Kind::SOME, 100ms, 2s, path + "/none"); }, ENOENT,
         "/none: No such file or directory"},
        {"stall longer than the window", [&] { make(Resource::CPU, Kind::SOME, 3s, 2s, path); }, EINVAL,
         "must be over 0 and at most the window"},
        {"no stall", [&] { make(Resource::CPU, Kind::SOME, 0us, 2s, path); }, EINVAL, "must be over 0"},
        {"window the kernel refuses", [&] { make(Resource::MEMORY, Kind::FULL, 100ms, 60s, path); }, EINVAL,
         "Failed to write the trigger \"full 100000 60000000\" to"},
    });
}

TEST_F(CgroupKernel, TriggerOfARemovedGroupEndsTheRun) {
    Cgroup& doomed = child("doomed");
    int fired = 0;
    PressureTrigger trigger(
        Resource::CPU, Kind::SOME, 100ms, 2s, [&] { fired++; }, doomed.path());
    trigger.attach(loop);
    doomed.remove();
    try {
        // The condition is never true, so the run can end only by the expected exception or, after
        // 5 s, by the time limit, which the next line reports as a failure.
        runUntil(
            loop, [] { return false; }, 5s);
        ADD_FAILURE() << "the run went on";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), ENODEV) << e.what();
        EXPECT_NE(std::string(e.what()).find("is gone"), std::string::npos) << e.what();
    }
    EXPECT_EQ(fired, 0);
    // The trigger had already left the loop when the exception came out, so the loop can be used
    // again without meeting the dead group.
    EXPECT_FALSE(trigger.detach()) << "still attached";
}

TEST_F(CgroupKernel, CallbackMayDestroyTheTrigger) {
    Cgroup& busy = child("busy");
    std::unique_ptr<PressureTrigger> trigger;
    int fired = 0;
    trigger = std::make_unique<PressureTrigger>(
        Resource::CPU, Kind::SOME, 100ms, 2s,
        [&] {
            fired++;
            // The callback is running inside the trigger it destroys here, so nothing after this
            // line may use the trigger.
            trigger.reset();
        },
        busy.path());
    trigger->attach(loop);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    for (long n = 0; n < 2 * std::max(cores, 1L); n++) {
        busy.moveIn(children.spin());
    }
    ASSERT_TRUE(runUntil(
        loop, [&] { return fired > 0; }, 60s));
    EXPECT_EQ(trigger, nullptr);
    busy.kill();
    // One more turn after the trigger is gone: a registration left in the loop could still call
    // back and raise the count.
    loop.runOnce(100);
    EXPECT_EQ(fired, 1);
}

} // namespace
