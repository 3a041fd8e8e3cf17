// SPDX-License-Identifier: MIT
// ChildProcess on the loop: exit codes and signals, output as lines, and a
// child that inherits neither the loop's blocked signals nor its descriptors;
// supervision (failed starts, restarts, groups, terminate, environment,
// folder, input, long lines, a parent without standard descriptors, a cgroup
// to start in); children reaped elsewhere; callbacks that destroy or throw.
#include "loop_helpers.h"
#include "velk_gtest.h"

#include <velk++/ChildProcess.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/ProcessWatcher.h>
#include <velk++/sys/System.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;
using sys::Call;
using sys::Faults;
using velktest::openDescriptors;
using velktest::runUntil;

namespace {

struct Outcome {
    std::vector<std::string> out;
    std::vector<std::string> err;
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
    if (meanwhile) {
        meanwhile(child);
    }
    auto guard = loop.after(30s, [&](uint64_t) {
        ADD_FAILURE() << "the child did not end in time";
        loop.stop();
    });
    loop.run();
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
    Outcome run = runToEnd(loop, {"sleep", "100"}, [](ChildProcess& child) { EXPECT_TRUE(child.kill(SIGTERM)); });
    ASSERT_TRUE(WIFSIGNALED(run.status));
    EXPECT_EQ(WTERMSIG(run.status), SIGTERM);
}

TEST(ChildProcess, TheChildHasNoBlockedSignalsAndOnlyTheStandardDescriptors) {
    EventLoop loop;
    loop.addSignal(SIGINT, [](const signalfd_siginfo&) {});
    loop.addSignal(SIGTERM, [](const signalfd_siginfo&) {});
    signal(SIGUSR2, SIG_IGN);
    int stray = open("/dev/null", O_RDONLY); // not close-on-exec: still not inherited
    // Read with builtins only: the shell blocks every signal for a moment
    // around each fork, so a forked reader could see that instead.
    Outcome run =
        runToEnd(loop, {"sh", "-c",
                        "while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' \"$k\" \"$v\";; "
                        "esac; done < /proc/$$/status; ls /proc/$$/fd"});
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
    EXPECT_FALSE(child.kill());
}

TEST(ChildProcess, AFailedStartLeavesItCleanAndReadyForAnotherTry) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        ChildProcess::Options options;
        int error;
        std::string text;
    };
    ChildProcess::Options badFolder;
    badFolder.workingDirectory = "/nonexistent/velk-folder";
    ChildProcess::Options badCgroup;
    badCgroup.cgroup = "/nonexistent/velk-group";
    const Case cases[] = {
        {"no program",
         {"/nonexistent/velk-program"},
         {},
         ENOENT,
         "Failed to execvp: No such file or directory (/nonexistent/velk-program)"},
        {"no folder",
         {"true"},
         badFolder,
         ENOENT,
         "Failed to chdir: No such file or directory (/nonexistent/velk-folder)"},
        {"no cgroup",
         {"true"},
         badCgroup,
         ENOENT,
         "Failed to open the cgroup: No such file or directory (/nonexistent/velk-group)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        int before = openDescriptors();
        ChildProcess child(loop, c.argv, c.options);
        child.onStdout([](std::string_view) {});
        child.onStderr([](std::string_view) {});
        try {
            child.start();
            FAIL() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), c.error);
            EXPECT_EQ(std::string(e.text()), c.text);
        }
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.pid(), 0);
        EXPECT_FALSE(child.kill());
        EXPECT_EQ(openDescriptors(), before);
        EXPECT_EQ(loop.watchCount(), 0u);
    }
    // A start that failed once (the fault seam fails exec in the child) goes the next time.
    EventLoop loop;
    ChildProcess child(loop, {"sh", "-c", "exit 6"});
    int status = -1;
    child.onExit([&](int got) { status = got; });
    Faults::inject(Call::execvp, EACCES);
    EXPECT_THROW(child.start(), Exception);
    Faults::clear();
    EXPECT_FALSE(child.running());
    child.start();
    EXPECT_TRUE(child.running());
    ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
    EXPECT_EQ(child.exitCode(), 6);
}

TEST(ChildProcess, StartsAgainOnceItsExitWasReportedAndNotBefore) {
    EventLoop loop;
    ChildProcess child(loop, {"sh", "-c", "echo run; sleep 0.1"});
    std::vector<std::string> seen;
    child.onStdout([&](std::string_view line) { seen.emplace_back(line); });
    child.onExit([&](int status) { seen.push_back("exit " + std::to_string(WEXITSTATUS(status))); });
    child.start();
    pid_t first = child.pid();
    try {
        child.start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EBUSY);
    }
    ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
    child.start();
    EXPECT_NE(child.pid(), first);
    ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
    EXPECT_EQ(seen, (std::vector<std::string>{"run", "exit 0", "run", "exit 0"}));
}

TEST(ChildProcess, RestartedFromItsOwnExitHandler) {
    EventLoop loop;
    std::optional<ChildProcess> child;
    int runs = 0;
    std::function<void()> launch = [&] {
        child.emplace(loop, std::vector<std::string>{"sh", "-c", "echo " + std::to_string(runs)});
        child->onStdout([&](std::string_view) {});
        child->onExit([&](int) {
            if (++runs < 3) {
                launch(); // destroys the object whose callback this is
            }
        });
        child->start();
    };
    launch();
    ASSERT_TRUE(runUntil(loop, [&] { return runs == 3; }));
}

TEST(ChildProcess, DestroyedFromEachOfItsCallbacks) {
    enum Which { OUT, ERR, EXIT };
    for (Which which : {OUT, ERR, EXIT}) {
        SCOPED_TRACE(which);
        EventLoop loop;
        int before = openDescriptors();
        auto child = std::make_unique<ChildProcess>(
            loop, std::vector<std::string>{"sh", "-c", "echo a; echo b >&2; echo c; sleep 0.2; echo d"});
        child->onStdout([&](std::string_view) {
            if (which == OUT) {
                child.reset();
            }
        });
        child->onStderr([&](std::string_view) {
            if (which == ERR) {
                child.reset();
            }
        });
        child->onExit([&](int) { child.reset(); });
        child->start();
        ASSERT_TRUE(runUntil(loop, [&] { return child == nullptr; }));
        EXPECT_EQ(openDescriptors(), before);
    }
}

TEST(ChildProcess, ThrowingCallbacksLoseNoLineAndReportTheExitOnce) {
    EventLoop loop;
    ChildProcess child(loop, {"printf", "one\ntwo\nthree\n"});
    std::vector<std::string> lines;
    int exits = 0;
    child.onStdout([&](std::string_view line) {
        lines.emplace_back(line);
        throw std::runtime_error("from a line");
    });
    child.onExit([&](int) {
        exits++;
        throw std::runtime_error("from the exit");
    });
    child.start();
    int thrown = 0;
    ASSERT_TRUE(runUntil(
        loop, [&] { return exits == 1; }, &thrown));
    for (int turn = 0; turn < 10; turn++) {
        loop.runOnce(10);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(thrown, 4);
}

TEST(ChildProcess, AChildReapedElsewhereEndsWithAnUnknownStatusOnce) {
    enum How { IGNORED, FOREIGN_WAIT };
    for (How how : {IGNORED, FOREIGN_WAIT}) {
        SCOPED_TRACE(how);
        EventLoop loop;
        if (how == IGNORED) {
            signal(SIGCHLD, SIG_IGN);
        }
        ChildProcess child(loop, {"sh", "-c", "sleep 0.1"});
        int exits = 0;
        int status = 0;
        child.onExit([&](int got) {
            exits++;
            status = got;
        });
        child.start();
        if (how == FOREIGN_WAIT) {
            int ignored;
            EXPECT_EQ(waitpid(child.pid(), &ignored, 0), child.pid());
        }
        ASSERT_TRUE(runUntil(loop, [&] { return exits > 0; }));
        signal(SIGCHLD, SIG_DFL);
        EXPECT_EQ(status, ChildProcess::UNKNOWN_STATUS);
        EXPECT_FALSE(child.statusKnown());
        EXPECT_EQ(child.exitCode(), -1);
        EXPECT_EQ(child.termSignal(), 0);
        // Nothing left that fires: no callback runs on the next turns.
        size_t ran = 0;
        for (int turn = 0; turn < 5; turn++) {
            ran += loop.runOnce(20);
        }
        EXPECT_EQ(ran, 0u);
        EXPECT_EQ(exits, 1);
    }
}

TEST(ChildProcess, WithoutPidfdsEveryChildKeepsItsReport) {
    EventLoop loop;
    Faults::inject(Call::pidfd_open, ENOSYS, 2);
    ChildProcess first(loop, {"sh", "-c", "sleep 0.2; exit 1"});
    ChildProcess second(loop, {"sh", "-c", "exit 2"});
    int firstStatus = -1;
    int secondStatus = -1;
    first.onExit([&](int status) { firstStatus = status; });
    second.onExit([&](int status) { secondStatus = status; });
    first.start();
    second.start();
    Faults::clear();
    ASSERT_TRUE(runUntil(loop, [&] { return firstStatus != -1 && secondStatus != -1; }));
    EXPECT_EQ(WEXITSTATUS(firstStatus), 1);
    EXPECT_EQ(WEXITSTATUS(secondStatus), 2);
}

TEST(ChildProcess, APidfdThatCannotBeOpenedFailsTheStart) {
    EventLoop loop;
    int before = openDescriptors();
    ChildProcess child(loop, {"sleep", "10"});
    Faults::inject(Call::pidfd_open, EMFILE);
    try {
        child.start();
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EMFILE);
        EXPECT_STREQ(e.text(), "Failed to pidfd_open: Too many open files (sleep)");
    }
    Faults::clear();
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), 0);
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ChildProcess, TerminateReachesTheWholeGroupThenKillsWhatIgnoresIt) {
    struct Case {
        const char* name;
        ChildProcess::Group group;
        const char* script;
        int signal; // that ends the shell and its background sleep
    };
    const Case cases[] = {
        {"group", ChildProcess::Group::PROCESS, "sleep 30 & echo $!; wait", SIGTERM},
        {"session", ChildProcess::Group::SESSION, "sleep 30 & echo $!; wait", SIGTERM},
        {"ignoring SIGTERM", ChildProcess::Group::PROCESS, "trap '' TERM; sleep 30 & echo $!; wait; wait", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        ChildProcess::Options options;
        options.group = c.group;
        ChildProcess child(loop, {"sh", "-c", c.script}, options);
        pid_t sleeper = 0;
        child.onStdout([&](std::string_view line) { sleeper = std::stoi(std::string(line)); });
        int status = -1;
        child.onExit([&](int got) { status = got; });
        child.start();
        ASSERT_TRUE(runUntil(loop, [&] { return sleeper > 0; }));
        std::optional<int> sleeperStatus;
        bool sleeperEnded = false;
        ProcessWatcher watcher(sleeper, [&](std::optional<int> got) {
            sleeperStatus = got;
            sleeperEnded = true;
        });
        watcher.attach(loop);
        EXPECT_TRUE(child.terminate(300ms));
        ASSERT_TRUE(runUntil(loop, [&] { return status != -1 && sleeperEnded; }));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), c.signal);
        ASSERT_TRUE(sleeperStatus.has_value());
        ASSERT_TRUE(WIFSIGNALED(*sleeperStatus));
        EXPECT_EQ(WTERMSIG(*sleeperStatus), c.signal);
    }
}

TEST(ChildProcess, TheExitComesWhileAGrandchildKeepsTheOutputOpen) {
    EventLoop loop;
    ChildProcess child(loop, {"sh", "-c", "echo before; (sleep 0.5; echo after) & exit 4"});
    std::vector<std::string> seen;
    child.onStdout([&](std::string_view line) { seen.emplace_back(line); });
    child.onExit([&](int status) { seen.push_back("exit " + std::to_string(WEXITSTATUS(status))); });
    child.start();
    ASSERT_TRUE(runUntil(loop, [&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"before", "exit 4", "after"}));
    // A grandchild that never stops writing does not hold the exit back (its
    // group goes with the object).
    ChildProcess::Options own;
    own.group = ChildProcess::Group::PROCESS;
    ChildProcess noisy(loop, {"sh", "-c", "echo first; yes spam & sleep 0.2; exit 3"}, own);
    std::string firstLine;
    int status = -1;
    noisy.onStdout([&](std::string_view line) {
        if (firstLine.empty()) {
            firstLine = line;
        }
        // A reader slower than the writer: the pipe is never empty.
        for (volatile int spin = 0; spin < 2000; spin = spin + 1) {
        }
    });
    noisy.onExit([&](int got) { status = got; });
    noisy.start();
    ASSERT_TRUE(runUntil(loop, [&] { return status != -1; }));
    EXPECT_EQ(firstLine, "first");
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ChildProcess, LongLinesComeInPartsOfTheMaximum) {
    struct Case {
        const char* output;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"abcdefghijklmnopqrstuvwxyz\n0123456789\nxy", {"abcdefghij", "klmnopqrst", "uvwxyz", "0123456789", "xy"}},
        {"01234567890\n\n", {"0123456789", "0", ""}},
        {"0123456789abcdefghij", {"0123456789", "abcdefghij"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        EventLoop loop;
        ChildProcess::Options options;
        options.maxLine = 10;
        ChildProcess child(loop, {"printf", "%s", c.output}, options);
        std::vector<std::string> lines;
        child.onStdout([&](std::string_view line) { lines.emplace_back(line); });
        child.start();
        ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
        EXPECT_EQ(lines, c.lines);
    }
    // 64 MiB without a line break, in parts of the default maximum.
    EventLoop loop;
    ChildProcess child(loop, {"sh", "-c", "head -c 67108864 /dev/zero"});
    size_t parts = 0;
    size_t bytes = 0;
    size_t longest = 0;
    child.onStdout([&](std::string_view line) {
        parts++;
        bytes += line.size();
        longest = std::max(longest, line.size());
    });
    child.start();
    ASSERT_TRUE(runUntil(
        loop, [&] { return !child.running(); }, nullptr, 120s));
    EXPECT_EQ(bytes, 64u << 20);
    EXPECT_EQ(longest, ChildProcess::DEFAULT_MAX_LINE);
    EXPECT_EQ(parts, (64u << 20) / ChildProcess::DEFAULT_MAX_LINE);
}

TEST(ChildProcess, EnvironmentFolderAndInput) {
    velktest::TempDir dir;
    EventLoop loop;
    ChildProcess::Options options;
    options.environment = std::vector<std::string>{"VELK_A=one two", "PATH=/usr/bin:/bin"};
    options.workingDirectory = dir.path();
    options.input = true;
    ChildProcess child(loop, {"sh", "-c", "echo \"$VELK_A\"; echo ${HOME:-no home}; pwd; cat"}, options);
    std::vector<std::string> lines;
    child.onStdout([&](std::string_view line) { lines.emplace_back(line); });
    child.start();
    EXPECT_TRUE(child.writeInput("hello\n"));
    EXPECT_TRUE(child.writeInput(std::string(300000, 'x') + "\nworld"));
    child.closeInput();
    EXPECT_FALSE(child.writeInput("late"));
    ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "one two");
    EXPECT_EQ(lines[1], "no home");
    EXPECT_EQ(lines[2], dir.path());
    EXPECT_EQ(lines[3], "hello");
    EXPECT_EQ(lines[9], "world");
    EXPECT_EQ(child.inputError(), 0);
    // A child that never reads: its input fails once it has gone.
    ChildProcess::Options withInput;
    withInput.input = true;
    ChildProcess deaf(loop, {"true"}, withInput);
    deaf.start();
    ASSERT_TRUE(runUntil(loop, [&] { return !deaf.running(); }));
    ASSERT_TRUE(runUntil(loop, [&] { return !deaf.writeInput(std::string(65536, 'y')); }));
    EXPECT_EQ(deaf.inputError(), EPIPE);
}

TEST(ChildProcess, StandardDescriptorsAreRightWhenTheParentHasClosedThem) {
    // A helper process closes its 0 and 1, then starts children; what they
    // print comes back through a pipe opened before.
    velktest::Ends ends;
    int made[2];
    ASSERT_EQ(pipe(made), 0);
    ends.read = made[0];
    ends.write = made[1];
    pid_t helper = fork();
    if (helper == 0) {
        close(0);
        close(1);
        std::string report;
        {
            EventLoop loop;
            ChildProcess captured(loop, {"sh", "-c", "echo hi; ls /proc/self/fd"});
            std::string lines;
            captured.onStdout([&](std::string_view line) { lines += std::string(line) + ","; });
            captured.start();
            // Output not captured: the parent's closed 1 is /dev/null, so echo succeeds.
            ChildProcess passed(loop, {"sh", "-c", "echo lost && test -r /dev/stdin"});
            passed.start();
            runUntil(loop, [&] { return !captured.running() && !passed.running(); });
            report = lines + " " + std::to_string(captured.exitCode()) + " " + std::to_string(passed.exitCode());
        }
        ssize_t ignored = write(ends.write, report.data(), report.size());
        (void)ignored;
        _exit(0);
    }
    ASSERT_GT(helper, 0);
    close(ends.write);
    ends.write = -1;
    std::string got;
    char chunk[256];
    for (ssize_t n; (n = read(ends.read, chunk, sizeof(chunk))) > 0;) {
        got.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    waitpid(helper, &status, 0);
    EXPECT_EQ(got, "hi,0,1,2,3, 0 0"); // 3 is the listing's own
}

// The cgroup v2 mount, from the mount table ("" when there is none).
std::string cgroupMount() {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string field;
        std::vector<std::string> words;
        while (fields >> field) {
            words.push_back(field);
        }
        for (size_t k = 0; k + 1 < words.size(); k++) {
            if (words[k] == "-" && words[k + 1] == "cgroup2" && words.size() > 4) {
                return words[4];
            }
        }
    }
    return "";
}

TEST(ChildProcess, StartsInACgroupByPathOrDescriptor) {
    std::string mount = cgroupMount();
    if (mount.empty()) {
        GTEST_SKIP() << "no cgroup v2 mount";
    }
    VELK_SKIP_UNLESS_ROOT();
    std::string name = "velk-proc-test-" + std::to_string(getpid());
    std::string path = mount + "/" + name;
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << strerror(errno);
    struct Remove {
        std::string path;
        ~Remove() { rmdir(path.c_str()); }
    } remove{path};
    int dirfd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd, 0);
    struct Case {
        const char* name;
        bool byDescriptor;
        bool withoutClone3;
    };
    const Case cases[] = {{"path", false, false}, {"descriptor", true, false}, {"moved in before exec", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        ChildProcess::Options options;
        if (c.byDescriptor) {
            options.cgroupFd = dirfd;
        } else {
            options.cgroup = path;
        }
        ChildProcess child(loop, {"cat", "/proc/self/cgroup"}, options);
        std::vector<std::string> lines;
        child.onStdout([&](std::string_view line) { lines.emplace_back(line); });
        if (c.withoutClone3) {
            Faults::inject(Call::clone3, ENOSYS);
        }
        child.start();
        Faults::clear();
        ASSERT_TRUE(runUntil(loop, [&] { return !child.running(); }));
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "0::/" + name), lines.end()) << ::testing::PrintToString(lines);
    }
    close(dirfd);
    // A folder that is no group: clone3 refuses it, or the child cannot move in.
    velktest::TempDir plain;
    for (bool withoutClone3 : {false, true}) {
        SCOPED_TRACE(withoutClone3);
        EventLoop loop;
        ChildProcess::Options options;
        options.cgroup = plain.path();
        ChildProcess child(loop, {"true"}, options);
        if (withoutClone3) {
            Faults::inject(Call::clone3, ENOSYS);
        }
        try {
            child.start();
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            Faults::clear();
            EXPECT_TRUE(
                std::regex_match(e.text(), std::regex(withoutClone3 ? "Failed to move into the cgroup: .* \\(true\\)"
                                                                    : "Failed to clone3: .* \\(true\\)")))
                << e.text();
        }
        EXPECT_FALSE(child.running());
        EXPECT_EQ(child.pid(), 0);
    }
}

} // namespace
