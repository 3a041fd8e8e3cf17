// SPDX-License-Identifier: MIT
// ChildProcess on the loop: exit codes and signals, output as lines, and a
// child that inherits neither the loop's blocked signals nor its descriptors.
#include "velk_gtest.h"

#include <velk++/ChildProcess.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;

namespace {

// Starts real programs through ChildProcess on an EventLoop and checks what comes back. Most tests
// go through runToEnd(), which sets the callbacks, starts the child and turns the loop until the
// exit callback stops it, then hands back the lines and status for the test to compare. The last
// test calls start() directly, because there it throws and the loop never runs.
struct Outcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
    // The raw wait status, to be read with the wait macros: exit code 3 arrives as 0x300.
    int status = -1;
    bool exited = false;
};

// Runs argv to its end on a loop (bounded by a generous guard).
Outcome runToEnd(EventLoop& loop, std::vector<std::string> argv,
                 const std::function<void(ChildProcess&)>& meanwhile = {}) {
    Outcome run;
    ChildProcess child(loop, std::move(argv));
    child.onStdout([&](std::string_view line) { run.out.emplace_back(line); });
    child.onStderr([&](std::string_view line) { run.err.emplace_back(line); });
    child.onExit([&](int status) {
        run.status = status;
        run.exited = true;
        loop.stop();
    });
    child.start();
    EXPECT_GT(child.pid(), 0);
    // Runs after start() and before the loop turns, so the child has a pid and its exit has not
    // been dispatched yet.
    if (meanwhile) {
        meanwhile(child);
    }
    auto guard = loop.after(30s, [&](uint64_t) {
        ADD_FAILURE() << "the child did not end in time";
        loop.stop();
    });
    loop.run();
    // The caller owns the loop, so a guard left armed could stop a later run.
    loop.cancelTimer(guard);
    EXPECT_FALSE(child.running());
    return run;
}

TEST(ChildProcess, ReportsExitCodesAndOutputLines) {
    struct Case {
        std::vector<std::string> argv;
        int code;
        std::vector<std::string> out;
        std::vector<std::string> err;
    };
    // The printf program itself turns each \n into a line break. Its "last" has none after it and
    // must still arrive as a line.
    const Case cases[] = {
        {{"true"}, 0, {}, {}},
        {{"sh", "-c", "exit 3"}, 3, {}, {}},
        {{"printf", "one\\ntwo\\nlast"}, 0, {"one", "two", "last"}, {}},
        {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, {"out"}, {"err"}},
        {{"echo", "$HOME; no shell"}, 0, {"$HOME; no shell"}, {}},
    };
    for (const Case& c : cases) {
        EventLoop loop;
        Outcome run = runToEnd(loop, c.argv);
        ASSERT_TRUE(run.exited) << c.argv[0];
        ASSERT_TRUE(WIFEXITED(run.status)) << c.argv[0];
        EXPECT_EQ(WEXITSTATUS(run.status), c.code) << c.argv.back();
        EXPECT_EQ(run.out, c.out) << c.argv.back();
        EXPECT_EQ(run.err, c.err) << c.argv.back();
    }
}

TEST(ChildProcess, KillEndsItWithTheSignal) {
    EventLoop loop;
    // The sleep outlasts the 30 s guard, so a lost signal shows up as a failure.
    Outcome run = runToEnd(loop, {"sleep", "100"}, [](ChildProcess& child) { EXPECT_TRUE(child.kill(SIGTERM)); });
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
}

TEST(ChildProcess, TheChildHasNoBlockedSignalsAndOnlyTheStandardDescriptors) {
    EventLoop loop;
    // Blocks both signals here; an inherited mask would show as SigBlk 0x4002 (bit 1 for SIGINT,
    // bit 14 for SIGTERM).
    loop.addSignal(SIGINT, [](const signalfd_siginfo&) {});
    loop.addSignal(SIGTERM, [](const signalfd_siginfo&) {});
    // An ignored signal stays ignored across exec unless it is reset; it would show as SigIgn
    // 0x800.
    signal(SIGUSR2, SIG_IGN);
    int stray = open("/dev/null", O_RDONLY); // not close-on-exec: still not inherited
    // Read with builtins only: the shell blocks every signal for a moment
    // around each fork, so a forked reader could see that instead.
    Outcome run =
        runToEnd(loop, {"sh", "-c",
                        "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; "
                        "esac; done < /proc/$$/status; ls /proc/$$/fd"});
    // The disposition is process-wide, so it must not leak into later tests.
    signal(SIGUSR2, SIG_DFL);
    close(stray);
    EXPECT_EQ(run.out,
              (std::vector<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000", "0", "1", "2"}));
}

TEST(ChildProcess, AProgramThatCannotRunIsAnErrorThatNamesIt) {
    EventLoop loop;
    ChildProcess child(loop, {"/nonexistent/velk-program"});
    try {
        child.start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), ENOENT);
        EXPECT_STREQ(e.text(), "Failed to execvp: No such file or directory (/nonexistent/velk-program)");
    }
    // No program was started, so kill() reports false instead of throwing.
    EXPECT_FALSE(child.kill());
}

} // namespace
