// SPDX-License-Identifier: MIT
// The file access watcher's parts that keep the answers apart from the
// output (the bounded line queue and its printing thread, the line and the
// reports), and its typed adapter against the real kernel, each kernel case
// in a child process with its own mount namespace and a fresh tmpfs.
// ctest-labels: kernel
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/detail/BoundedLineQueue.h>
#include <velk++/detail/LinePrinter.h>
#include <velk++/FileAccessEventMetaData.h>
#include <velk++/FileAccessWatcher.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::runInChild;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What a consumer makes of the queue: each line, with "<n dropped>" where lines went missing.
std::vector<std::string> drain(detail::BoundedLineQueue& queue) {
    std::vector<std::string> seen;
    detail::BoundedLineQueue::Item item;
    while (queue.pop(item)) {
        if (item.droppedBefore > 0) {
            seen.push_back("<" + std::to_string(item.droppedBefore) + " dropped>");
        }
        seen.push_back(item.text);
    }
    if (uint64_t dropped = queue.takeDropped()) {
        seen.push_back("<" + std::to_string(dropped) + " dropped>");
    }
    return seen;
}

} // namespace

TEST(BoundedLineQueue, AFullQueueDropsAndCountsWhereTheLinesWentMissing) {
    struct Case {
        const char* what;
        size_t capacity;
        std::vector<std::string> steps; // a line to push; "<" pops one line, "|" drains the queue
        std::vector<std::string> seen;
    } cases[] = {
        {"room for all", 4, {"a", "b", "c"}, {"a", "b", "c"}},
        {"dropped at the end", 2, {"a", "b", "c", "d"}, {"a", "b", "<2 dropped>"}},
        {"the count rides on the next line in", 2, {"a", "b", "c", "<", "d"}, {"a", "b", "<1 dropped>", "d"}},
        {"an empty queue gives the count up", 2, {"a", "b", "c", "|", "d"}, {"a", "b", "<1 dropped>", "d"}},
        {"a capacity of 0 holds one", 0, {"a", "b"}, {"a", "<1 dropped>"}},
    };
    for (const Case& c : cases) {
        detail::BoundedLineQueue queue(c.capacity);
        std::vector<std::string> seen;
        for (const std::string& step : c.steps) {
            detail::BoundedLineQueue::Item item;
            if (step == "<" && queue.pop(item)) {
                seen.push_back(item.text);
            } else if (step == "|") {
                for (const std::string& line : drain(queue)) {
                    seen.push_back(line);
                }
            } else if (step != "<") {
                queue.push(1, step);
            }
        }
        for (const std::string& line : drain(queue)) {
            seen.push_back(line);
        }
        EXPECT_EQ(seen, c.seen) << c.what;
        EXPECT_EQ(queue.size(), 0u) << c.what;
    }
}

// One producer that never waits, one consumer that sleeps when idle: every
// line is either seen, in order, or counted.
TEST(BoundedLineQueue, EveryLineIsSeenInOrderOrCountedAcrossThreads) {
    const int total = 200000;
    detail::BoundedLineQueue queue(64);
    std::atomic<bool> done(false);
    uint64_t seen = 0;
    uint64_t dropped = 0;
    long last = -1;
    bool ordered = true;
    std::thread consumer([&] {
        for (;;) {
            // Read before popping: once it is true, every line is in the queue.
            bool finished = done;
            uint32_t sequence = queue.sequence();
            detail::BoundedLineQueue::Item item;
            if (queue.pop(item)) {
                dropped += item.droppedBefore;
                long number = std::stol(item.text);
                ordered = ordered && number > last;
                last = number;
                seen++;
                continue;
            }
            dropped += queue.takeDropped();
            if (finished) {
                break;
            }
            queue.waitForMore(sequence, 1000);
        }
        dropped += queue.takeDropped();
    });
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; i++) {
        queue.push(1, std::to_string(i));
    }
    double pushing = secondsSince(start);
    done = true;
    queue.wake();
    consumer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(seen + dropped, static_cast<uint64_t>(total));
    EXPECT_LT(pushing, 30.0);
}

// Standard output on a pipe nobody reads: posting never waits, finish()
// returns promptly once the owner's wake-up counter rings, and what output
// took is there in order.
TEST(LinePrinter, ABlockedOutputNeverHoldsThePosterAndFinishEndsPromptly) {
    auto result = runInChild([] {
        alarm(20);
        int out[2];
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pipe2(out, O_CLOEXEC) != 0 || wake < 0) {
            printf("no pipe\n");
            return;
        }
        int saved = dup(STDOUT_FILENO);
        dup2(out[1], STDOUT_FILENO);
        double posting = 0;
        double finishing = 0;
        size_t accepted = 0;
        {
            detail::LinePrinter printer(wake, 16);
            printer.begin();
            std::string line(200, 'x');
            auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 5000; i++) {
                accepted += printer.post(1, std::to_string(i) + line) ? 1 : 0;
            }
            posting = secondsSince(start);
            uint64_t one = 1;
            EXPECT_EQ(write(wake, &one, sizeof(one)), 8);
            start = std::chrono::steady_clock::now();
            printer.finish();
            finishing = secondsSince(start);
        }
        dup2(saved, STDOUT_FILENO);
        close(out[1]);
        std::string text;
        char chunk[65536];
        for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
        printf("posting=%d finishing=%d dropped=%d first=%d whole=%d\n", posting < 5.0, finishing < 1.0,
               accepted < 5000, text.compare(0, 4, "0xxx") == 0, !text.empty() && text.back() == '\n');
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "posting=1 finishing=1 dropped=1 first=1 whole=1\n");
}

// Standard output on a full pipe nobody reads, its queue full: a warning
// for standard error still arrives at once, and on finish() standard error
// says how many lines standard output lost.
TEST(LinePrinter, StandardErrorNeverWaitsBehindABlockedStandardOutput) {
    auto result = runInChild([] {
        alarm(20);
        int out[2];
        int err[2];
        int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || wake < 0) {
            printf("no pipe\n");
            return;
        }
        int savedOut = dup(STDOUT_FILENO);
        int savedErr = dup(STDERR_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::string warned;
        std::string text;
        {
            detail::LinePrinter printer(wake, 16);
            printer.begin();
            // A page per line: the pipe fills whole, so not even the short
            // count fits in behind the last one.
            std::string line(PIPE_BUF - 1, 'x');
            for (int i = 0; i < 200; i++) {
                printer.post(1, line);
            }
            printer.post(2, "warning");
            char chunk[256];
            pollfd ready = {err[0], POLLIN, 0};
            while (warned.find('\n') == std::string::npos && poll(&ready, 1, 15000) > 0) {
                ssize_t n = read(err[0], chunk, sizeof(chunk));
                if (n <= 0) {
                    break;
                }
                warned.append(chunk, static_cast<size_t>(n));
            }
            uint64_t one = 1;
            EXPECT_EQ(write(wake, &one, sizeof(one)), 8);
            printer.finish();
        }
        dup2(savedOut, STDOUT_FILENO);
        dup2(savedErr, STDERR_FILENO);
        close(err[1]);
        char chunk[4096];
        for (ssize_t n; (n = read(err[0], chunk, sizeof(chunk))) > 0;) {
            text.append(chunk, static_cast<size_t>(n));
        }
        close(out[1]);
        size_t shown = 0;
        for (ssize_t n; (n = read(out[0], chunk, sizeof(chunk))) > 0;) {
            shown += static_cast<size_t>(n);
        }
        // Every line is either in the pipe or counted, notices included.
        bool counted = shown % PIPE_BUF == 0 && text == std::to_string(200 - shown / PIPE_BUF) + " lines dropped\n";
        printf("warned=%s counted=%d\n", warned.c_str(), counted);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "warned=warning\n counted=1\n");
}

TEST(LinePrinter, WritesEveryLineToItsStreamAndSaysWhatWasDropped) {
    CapturedStdout out;
    {
        detail::LinePrinter printer(-1, 2);
        // Queued before the thread runs: the third line has no room.
        printer.post(1, "one");
        printer.post(1, "two");
        printer.post(1, "three");
        printer.begin();
        printer.finish();
    }
    EXPECT_EQ(out.text(), "one\ntwo\n1 lines dropped\n");
}

TEST(FileAccessEventMetaData, LinesEscapeNamesAndReportsSayWhatIsMissing) {
    struct Case {
        const char* path;
        const char* line;
    } cases[] = {
        {"/m/plain", "         3 FAN_OPEN_PERMISSION   /m/plain"},
        {"/m/a\nb", "         3 FAN_OPEN_PERMISSION   /m/a\\nb"},
        {"/m/\x1b[2J", "         3 FAN_OPEN_PERMISSION   /m/\\x1b[2J"},
        {"/m/x\n         9 FAN_OPEN_PERMISSION   /etc/shadow",
         "         3 FAN_OPEN_PERMISSION   /m/x\\n         9 FAN_OPEN_PERMISSION   /etc/shadow"},
        {"/m/caf\xc3\xa9", "         3 FAN_OPEN_PERMISSION   /m/caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FileAccessEventMetaData::formatLine(3, "FAN_OPEN_PERMISSION  ", c.path), c.line);
    }

    fanotify_event_metadata record = {};
    record.event_len = sizeof(record);
    record.vers = FANOTIFY_METADATA_VERSION;
    record.mask = FAN_Q_OVERFLOW;
    record.fd = FAN_NOFD;
    FileAccessEventMetaData::Description overflow = FileAccessEventMetaData::describe(record);
    EXPECT_FALSE(overflow.needsAnswer);
    EXPECT_EQ(FileAccessEventMetaData::missingDescriptor(overflow),
              "fanotify: the event queue overflowed: events were lost");
    record.mask = FAN_OPEN_PERM;
    record.pid = 42;
    FileAccessEventMetaData::Description open = FileAccessEventMetaData::describe(record);
    EXPECT_TRUE(open.needsAnswer);
    EXPECT_STREQ(open.kind, "FAN_OPEN_PERMISSION  ");
    EXPECT_EQ(FileAccessEventMetaData::missingDescriptor(open),
              "fanotify: an event without a descriptor (mask 0x10000, pid 42): it could not be answered");
}

namespace {

// In the child: a private mount namespace with a tmpfs on a new folder.
std::string privateTmpfs() {
    alarm(20); // a hang ends the child, and fails the test, instead of the whole run
    char name[] = "/tmp/velk-fanad-XXXXXX";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mkdtemp(name) == nullptr || mount("velk-tmpfs", name, "tmpfs", 0, nullptr) != 0) {
        printf("no private tmpfs\n");
        _exit(3);
    }
    for (const char* file : {"allowed", "denied"}) {
        close(open((std::string(name) + "/" + file).c_str(), O_CREAT | O_WRONLY, 0644));
    }
    return name;
}

// Calls readEvents until `events` events were handed on (at most 10 s).
size_t readUntil(FileAccessWatcher& watcher, size_t events, const FileAccessWatcher::Decide& decide,
                 const FileAccessWatcher::Receive& receive) {
    size_t count = 0;
    auto start = std::chrono::steady_clock::now();
    while (count < events && secondsSince(start) < 10) {
        pollfd ready = {watcher.getNotifierFD(), POLLIN, 0};
        if (poll(&ready, 1, 100) > 0) {
            count += watcher.readEvents(decide, receive);
        }
    }
    return count;
}

} // namespace

// The decision comes first, without a path; the path, pid and mask follow.
TEST(FileAccessWatcher, ReadEventsAnswersByTheDecisionThenHandsTypedEventsOn) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        std::string folder = privateTmpfs();
        FileAccessWatcher watcher{std::string_view(folder)};
        size_t nothing = watcher.readEvents(nullptr, nullptr); // nothing ready: at once
        std::atomic<int> deniedErrno(0);
        std::atomic<int> allowedFd(-1);
        std::thread opener([&] {
            int fd = open((folder + "/denied").c_str(), O_RDONLY);
            deniedErrno = fd < 0 ? errno : 0;
            allowedFd = open((folder + "/allowed").c_str(), O_RDONLY);
        });
        std::vector<std::string> decided;
        std::vector<std::string> received;
        auto decide = [&](const FileAccessWatcher::Event& event) {
            // Only the descriptor is there yet: decide by what it is.
            struct stat info;
            struct stat denied;
            bool isDenied = fstat(event.fd, &info) == 0 && stat((folder + "/denied").c_str(), &denied) == 0 &&
                            info.st_ino == denied.st_ino;
            decided.push_back(event.path + (isDenied ? "deny" : "allow"));
            return isDenied ? FileAccessWatcher::Decision::DENY : FileAccessWatcher::Decision::ALLOW;
        };
        auto receive = [&](const FileAccessWatcher::Event& event) {
            received.push_back(event.path.substr(folder.size()) + " " +
                               std::to_string((event.mask & FAN_OPEN_PERM) != 0) + " " +
                               std::to_string(event.pid == getpid()));
        };
        size_t count = readUntil(watcher, 2, decide, receive);
        opener.join();
        printf("nothing=%zu count=%zu denied=%s allowed=%d\n", nothing, count, strerror(deniedErrno), allowedFd >= 0);
        for (const std::string& text : decided) {
            printf("decided %s\n", text.c_str());
        }
        for (const std::string& text : received) {
            printf("received %s\n", text.c_str());
        }
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "nothing=0 count=2 denied=Operation not permitted allowed=1\n"
                          "decided deny\ndecided allow\n"
                          "received /denied 1 1\nreceived /allowed 1 1\n");
}

// A callback that throws leaves no open unanswered and no descriptor open;
// a moved watcher goes on with the descriptor.
TEST(FileAccessWatcher, AThrowingCallbackStillAnswersAndAMovedWatcherGoesOn) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        std::string folder = privateTmpfs();
        FileAccessWatcher first(folder.c_str());
        int descriptor = first.getNotifierFD();
        FileAccessWatcher watcher(std::move(first));
        struct stat before;
        stat("/proc/self/fd", &before);
        std::atomic<int> opened(-1);
        std::thread opener([&] { opened = open((folder + "/allowed").c_str(), O_RDONLY); });
        std::string message;
        auto start = std::chrono::steady_clock::now();
        while (message.empty() && secondsSince(start) < 10) {
            pollfd ready = {watcher.getNotifierFD(), POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                try {
                    watcher.readEvents(
                        [](const FileAccessWatcher::Event&) -> FileAccessWatcher::Decision {
                            throw std::runtime_error("no decision");
                        },
                        nullptr);
                } catch (const std::exception& e) {
                    message = e.what();
                }
            }
        }
        opener.join();
        struct stat after;
        stat("/proc/self/fd", &after);
        printf("moved=%d from=%d message=%s opened=%d leaked=%lld\n", watcher.getNotifierFD() == descriptor,
               first.getNotifierFD(), message.c_str(), opened >= 0,
               static_cast<long long>(after.st_size - before.st_size - 1)); // less the open file
        close(opened);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "moved=1 from=-1 message=no decision opened=1 leaked=0\n");
}

// Assignment closes the target's own descriptors and takes over those of an
// idle watcher, which goes on answering; a running watcher refuses.
TEST(FileAccessWatcher, MoveAssignmentTakesOverAndARunningWatcherRefuses) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        std::string folder = privateTmpfs();
        FileAccessWatcher source(folder.c_str());
        FileAccessWatcher target(folder.c_str());
        int taken = source.getNotifierFD();
        int replaced = target.getNotifierFD();
        target = std::move(source);
        bool closed = fcntl(replaced, F_GETFD) == -1;
        bool tookOver = target.getNotifierFD() == taken;
        std::atomic<int> opened(-1);
        std::thread opener([&] { opened = open((folder + "/allowed").c_str(), O_RDONLY | O_CREAT, 0644); });
        auto start = std::chrono::steady_clock::now();
        size_t events = 0;
        while (events == 0 && secondsSince(start) < 10) {
            pollfd ready = {target.getNotifierFD(), POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                events += target.readEvents(nullptr, nullptr);
            }
        }
        opener.join();
        close(opened);
        target.start();
        FileAccessWatcher idle(folder.c_str());
        int idleFd = idle.getNotifierFD();
        bool refused = false;
        try {
            idle = std::move(target);
        } catch (const Exception&) {
            refused = true;
        }
        target.stop();
        target.wait();
        printf("closed=%d taken=%d from=%d answered=%d refused=%d idle=%d\n", closed, tookOver, source.getNotifierFD(),
               opened >= 0, refused, idle.getNotifierFD() == idleFd);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "closed=1 taken=1 from=-1 answered=1 refused=1 idle=1\n");
}

// The receive callback may destroy the watcher: the read returns touching
// nothing of it (ASan tells), the rest of the batch is still handed on, and
// the opener waiting on its answer goes on.
TEST(FileAccessWatcher, DestroyedFromItsReceiveCallback) {
    VELK_SKIP_UNLESS_ROOT();
    auto result = runInChild([] {
        std::string folder = privateTmpfs();
        auto watcher = std::make_unique<FileAccessWatcher>(std::string_view(folder));
        int watched = watcher->getNotifierFD();
        std::thread opener([&] {
            for (const char* file : {"allowed", "denied"}) {
                close(open((folder + "/" + file).c_str(), O_RDONLY));
            }
        });
        size_t calls = 0;
        size_t read = 0;
        auto start = std::chrono::steady_clock::now();
        while (watcher && secondsSince(start) < 10) {
            pollfd ready = {watched, POLLIN, 0};
            if (poll(&ready, 1, 100) > 0) {
                read = watcher->readEvents(nullptr, [&](const FileAccessWatcher::Event&) {
                    calls++;
                    watcher.reset();
                });
            }
        }
        opener.join();
        printf("gone=%d read=%d calls=%d\n", !watcher, read >= 1, calls == read);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, "gone=1 read=1 calls=1\n");
}
