// SPDX-License-Identifier: MIT
// The event loop: descriptors, timers, signals, stopping, and the typed
// adapters of the timer, event and signal descriptors.
#include "velk_gtest.h"

#include <velk++/EventDescriptor.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/TimerDescriptor.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using namespace std::chrono_literals;
using velktest::runInChild;

namespace {

// A pipe whose ends close with the object.
struct Pipe : velktest::Ends {
    Pipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    void put(const char* text) { ASSERT_GT(::write(write, text, strlen(text)), 0); }
};

// Stops the loop after a generous bound, so that a test that goes wrong ends.
void guard(EventLoop& loop, std::chrono::milliseconds bound = 10s) {
    loop.after(bound, [&loop](uint64_t) {
        ADD_FAILURE() << "the loop was not stopped in time";
        loop.stop();
    });
}

} // namespace

TEST(EventLoop, OneShotTimerFiresOnceWithOneExpiry) {
    EventLoop loop;
    std::vector<uint64_t> seen;
    loop.after(5ms, [&](uint64_t count) { seen.push_back(count); });
    loop.after(60ms, [&](uint64_t) { loop.stop(); });
    guard(loop);
    loop.run();
    EXPECT_EQ(seen, std::vector<uint64_t>{1});
    EXPECT_EQ(loop.timerCount(), 1u); // only the guard is left
}

TEST(EventLoop, PeriodicTimerCancelledFromItsOwnCallback) {
    EventLoop loop;
    int calls = 0;
    uint64_t expirations = 0;
    EventLoop::TimerId id = 0;
    id = loop.every(2ms, [&](uint64_t count) {
        expirations += count;
        if (++calls == 3) {
            EXPECT_TRUE(loop.cancelTimer(id));
            EXPECT_FALSE(loop.cancelTimer(id));
            loop.after(20ms, [&](uint64_t) { loop.stop(); });
        }
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(calls, 3);
    EXPECT_GE(expirations, 3u);
}

TEST(EventLoop, CancelledTimerNeverFires) {
    EventLoop loop;
    bool fired = false;
    EventLoop::TimerId id = loop.after(1ms, [&](uint64_t) { fired = true; });
    EXPECT_TRUE(loop.cancelTimer(id));
    loop.after(40ms, [&](uint64_t) { loop.stop(); });
    loop.run();
    EXPECT_FALSE(fired);
    EXPECT_THROW(loop.addTimer(-1ms, 0ms, [](uint64_t) {}), Exception);
    EXPECT_THROW(loop.every(0ms, [](uint64_t) {}), Exception);
}

TEST(EventLoop, ZeroDelayTimerFiresAtTheNextTurn) {
    EventLoop loop;
    bool fired = false;
    loop.after(0ms, [&](uint64_t) {
        fired = true;
        loop.stop();
    });
    guard(loop);
    loop.run();
    EXPECT_TRUE(fired);
}

TEST(EventLoop, ReadableAndWritableCallbacksAndModify) {
    EventLoop loop;
    Pipe p;
    std::string got;
    int writable = 0;
    loop.watch(p.read, EventLoop::READABLE, [&](uint32_t events) {
        EXPECT_TRUE(events & EventLoop::READABLE);
        char buffer[16];
        ssize_t n = ::read(p.read, buffer, sizeof(buffer));
        if (n > 0) {
            got.append(buffer, static_cast<size_t>(n));
        }
        if (got == "hello") {
            loop.stop();
        }
    });
    loop.watch(p.write, EventLoop::WRITABLE, [&](uint32_t events) {
        EXPECT_TRUE(events & EventLoop::WRITABLE);
        writable++;
        p.put("hello");
        loop.modify(p.write, 0); // write once, then stay quiet
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(writable, 1);
    EXPECT_EQ(loop.watchCount(), 2u);
    EXPECT_TRUE(loop.unwatch(p.write));
    EXPECT_FALSE(loop.unwatch(p.write));
    EXPECT_FALSE(loop.isWatched(p.write));
}

TEST(EventLoop, WatchErrorsKeepTheErrno) {
    EventLoop loop;
    try {
        loop.modify(12345, EventLoop::READABLE);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), ENOENT);
    }
    try {
        loop.watch(12345, EventLoop::READABLE, [](uint32_t) {});
        FAIL() << "no exception";
    } catch (const std::exception& e) {
        EXPECT_EQ(dynamic_cast<const Exception&>(e).getErrno(), EBADF);
        EXPECT_NE(std::string(e.what()).find("epoll_ctl"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(loop.isWatched(12345));
}

// A callback unwatches the other descriptor that is ready in the same turn,
// closes it and watches a new one under the same number: the event still
// queued for the old watch must reach neither.
TEST(EventLoop, UnwatchAndRewatchInsideACallback) {
    EventLoop loop;
    Pipe pipes[2];
    pipes[0].put("a");
    pipes[1].put("b");
    int calls[2] = {0, 0};
    int freshCalls = 0;
    std::unique_ptr<Pipe> fresh;
    for (int i = 0; i < 2; i++) {
        loop.watch(pipes[i].read, EventLoop::READABLE, [&, i](uint32_t) {
            calls[i]++;
            Pipe& other = pipes[1 - i];
            int number = other.read;
            EXPECT_TRUE(loop.unwatch(number));
            other.closeRead();
            fresh = std::make_unique<Pipe>();
            if (fresh->read != number) {
                ASSERT_EQ(dup3(fresh->read, number, O_CLOEXEC), number);
                ::close(fresh->read);
                fresh->read = number;
            }
            loop.watch(number, EventLoop::READABLE, [&](uint32_t) { freshCalls++; });
            EXPECT_TRUE(loop.unwatch(pipes[i].read)); // itself, while it runs
            loop.after(30ms, [&](uint64_t) { loop.stop(); });
        });
    }
    guard(loop);
    loop.run();
    EXPECT_EQ(calls[0] + calls[1], 1);
    EXPECT_EQ(freshCalls, 0);
}

// What a dropped callback holds lives through its own call when it unwatches
// itself, goes by the next turn when an earlier callback of its batch
// unwatches it (it never runs), and goes at once with an unwatch() made
// once the batch is done. ASan sees a batch that reaches a released watch.
TEST(EventLoop, ADroppedCallbackIsReleasedOnceNoBatchPointsAtIt) {
    enum Who { ITSELF, AN_EARLIER_ONE, AFTER_THE_BATCH };
    for (Who who : {ITSELF, AN_EARLIER_ONE, AFTER_THE_BATCH}) {
        SCOPED_TRACE(who);
        EventLoop loop;
        Pipe pipes[2]; // both ready: one batch
        std::weak_ptr<int> life[2];
        bool ran[2] = {false, false};
        bool aliveInside[2] = {false, false};
        for (int i = 0; i < 2; i++) {
            pipes[i].put("x");
            auto held = std::make_shared<int>(i);
            life[i] = held;
            loop.watch(pipes[i].read, EventLoop::READABLE, [&, i, held](uint32_t) {
                char byte;
                EXPECT_EQ(::read(pipes[i].read, &byte, 1), 1);
                ran[i] = true;
                int other = 1 - i;
                if (who == ITSELF) {
                    EXPECT_TRUE(loop.unwatch(pipes[i].read));
                    aliveInside[i] = *held == i && !life[i].expired();
                } else if (who == AN_EARLIER_ONE && !ran[other]) {
                    EXPECT_TRUE(loop.unwatch(pipes[other].read));
                }
            });
        }
        EXPECT_EQ(loop.runOnce(1000), who == AN_EARLIER_ONE ? 1u : 2u);
        int first = ran[0] ? 0 : 1;
        int dropped = who == AN_EARLIER_ONE ? 1 - first : first;
        EXPECT_EQ(aliveInside[dropped], who == ITSELF) << "released while it ran";
        EXPECT_EQ(ran[dropped], who != AN_EARLIER_ONE);
        if (who == AFTER_THE_BATCH) {
            EXPECT_FALSE(life[dropped].expired());
            EXPECT_TRUE(loop.unwatch(pipes[dropped].read)); // released at once
        } else {
            loop.runOnce(0);
        }
        EXPECT_TRUE(life[dropped].expired());
        EXPECT_EQ(life[1 - dropped].expired(), who == ITSELF);
    }
}

TEST(EventLoop, StopFromAnotherThreadReturnsAtOnce) {
    EventLoop loop;
    std::atomic<bool> entered{false};
    loop.after(0ms, [&](uint64_t) { entered = true; });
    std::chrono::steady_clock::time_point asked;
    std::thread stopper([&] {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!entered && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        asked = std::chrono::steady_clock::now();
        loop.stop();
    });
    loop.run();
    auto took = std::chrono::steady_clock::now() - asked;
    stopper.join();
    EXPECT_TRUE(entered);
    EXPECT_LT(took, 2s);
}

TEST(EventLoop, StopBeforeRunMakesItReturnAndIsConsumed) {
    EventLoop loop;
    loop.stop();
    loop.run(); // returns at once
    int fired = 0;
    loop.after(1ms, [&](uint64_t) {
        fired++;
        loop.stop();
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(fired, 1);
}

TEST(EventLoop, StopInACallbackLeavesTheRestForLater) {
    EventLoop loop;
    Pipe a, b;
    a.put("x");
    b.put("y");
    int calls = 0;
    auto stopper = [&](uint32_t) {
        calls++;
        loop.stop();
    };
    loop.watch(a.read, EventLoop::READABLE, stopper);
    loop.watch(b.read, EventLoop::READABLE, stopper);
    loop.run();
    EXPECT_EQ(calls, 1);
    loop.run();
    EXPECT_EQ(calls, 2);
}

// Turns the loop for a while, as a caller that keeps going after an
// exception would; a loop that spins shows up as a large number of turns.
struct Driven {
    size_t turns = 0;
    std::vector<std::string> errors;
};

Driven drive(EventLoop& loop, std::chrono::milliseconds window = 300ms) {
    Driven driven;
    auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        try {
            loop.runOnce(20);
        } catch (const Exception& e) {
            driven.errors.push_back(e.what());
        }
        driven.turns++;
    }
    return driven;
}

// Gives a fresh pipe the number of a closed one, as a later open would.
void reuse(Pipe& fresh, int number) {
    if (fresh.read != number) {
        ASSERT_EQ(dup3(fresh.read, number, O_CLOEXEC), number);
        ::close(fresh.read);
        fresh.read = number;
    }
}

// A watched pipe with data pending is closed without unwatch() while a
// duplicate keeps it alive (or not); then each caller goes on differently.
// Whatever the order, the loop must settle (a quiet loop turns about 15 times
// in the window, a spinning one hundreds of thousands), the old callback
// never runs after unwatch() or a new watch() of the number, and the outcome
// is the documented one. A number closed behind the loop's back while a
// duplicate lives is only found by its firing: its callback may run on a few
// turns.
TEST(EventLoop, MisuseOrdersNeverSpin) {
    enum Then { UNWATCH, REUSE_AND_WATCH, REUSE_ONLY, NOTHING };
    struct Case {
        const char* name;
        bool duplicated;
        Then then;
        bool throws; // run() names the descriptor
        bool listed; // isWatched() afterwards
    } cases[] = {
        {"close, then unwatch", true, UNWATCH, false, false},
        {"close, reuse the number, watch again", true, REUSE_AND_WATCH, false, true},
        {"close, reuse the number, do not watch", true, REUSE_ONLY, true, false},
        {"close, do not unwatch", true, NOTHING, true, false},
        // The kernel forgets these by itself; the number stays listed, firing
        // nothing, until unwatch() or a new watch() of it.
        {"close the last reference, do not unwatch", false, NOTHING, false, true},
        {"close the last reference, reuse the number, do not watch", false, REUSE_ONLY, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        Pipe watched, fresh;
        watched.put("pending");
        fresh.put("other");
        int number = watched.read;
        int oldCalls = 0, newCalls = 0;
        bool closed = false;
        loop.watch(number, EventLoop::READABLE, [&](uint32_t) {
            oldCalls++;
            EXPECT_FALSE(closed && !c.duplicated) << "called for a file that is gone";
        });
        EXPECT_EQ(loop.runOnce(1000), 1u);
        int copy = c.duplicated ? dup(number) : -1;
        watched.closeRead();
        closed = true;
        if (c.then == REUSE_AND_WATCH || c.then == REUSE_ONLY) {
            reuse(fresh, number);
        }
        if (c.then == UNWATCH) {
            EXPECT_TRUE(loop.unwatch(number));
        } else if (c.then == REUSE_AND_WATCH) {
            loop.watch(number, EventLoop::READABLE, [&](uint32_t) {
                char buffer[16];
                EXPECT_EQ(::read(number, buffer, sizeof(buffer)), 5);
                newCalls++;
            });
        }
        int before = oldCalls;
        Driven driven = drive(loop);
        EXPECT_LT(driven.turns, 200u);
        if (c.throws) {
            ASSERT_EQ(driven.errors.size(), 1u);
            EXPECT_NE(driven.errors[0].find("Descriptor " + std::to_string(number) + " was closed while watched"),
                      std::string::npos)
                << driven.errors[0];
            EXPECT_LE(oldCalls - before, 3); // the turns before its number is checked
        } else {
            EXPECT_TRUE(driven.errors.empty()) << driven.errors[0];
            EXPECT_EQ(oldCalls, before);
        }
        EXPECT_EQ(newCalls, c.then == REUSE_AND_WATCH ? 1 : 0);
        EXPECT_EQ(loop.isWatched(number), c.listed);
        if (copy != -1) {
            ::close(copy);
        }
    }
}

// An owner of a copy of a descriptor, watched, as a class holds one: the
// descriptor declared first, the registration after it.
struct Owner {
    FileDescriptor fd;
    EventLoop::Registration readable;
};

std::unique_ptr<Owner> watchCopy(EventLoop& loop, int fd, EventLoop::Handler handler) {
    auto owner = std::make_unique<Owner>();
    owner->fd = FileDescriptor(dup(fd));
    owner->readable = loop.io(owner->fd.getFD(), EventLoop::READABLE, std::move(handler));
    return owner;
}

// An owner declares its descriptor before its registration, so the
// registration goes first: no stale registration, whoever else still holds
// the file (a duplicate keeps it, and its data, alive).
TEST(EventLoop, AnOwnersRegistrationGoesBeforeItsDescriptorCloses) {
    EventLoop loop;
    Pipe p;
    p.put("pending");
    int calls = 0;
    auto owner = watchCopy(loop, p.read, [&](uint32_t) { calls++; });
    int number = owner->fd.getFD();
    EXPECT_EQ(loop.runOnce(1000), 1u);
    owner.reset();
    EXPECT_FALSE(loop.isWatched(number));
    Driven driven = drive(loop, 100ms);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(driven.errors.empty());
    EXPECT_LT(driven.turns, 100u);
}

// Another thread that wants an owner gone posts its destruction to the
// loop's thread (TSan checks the hand-over).
TEST(EventLoop, OwnerDestroyedForAnotherThread) {
    EventLoop loop;
    Pipe p;
    auto owner = watchCopy(loop, p.read, [](uint32_t) {});
    int number = owner->fd.getFD();
    guard(loop); // before the number is freed, or its timer could take it
    std::thread closer([&] {
        loop.post([&] {
            owner.reset();
            p.put("x");
            loop.stop();
        });
    });
    loop.run();
    closer.join();
    EXPECT_FALSE(loop.isWatched(number));
    EXPECT_EQ(loop.runOnce(0), 0u);
}

TEST(EventLoop, ExceptionFromACallbackLeavesRunAndTheLoopGoesOn) {
    EventLoop loop;
    loop.after(0ms, [](uint64_t) { throw Exception("%s", "from the callback"); });
    EXPECT_THROW(loop.run(), Exception);
    EXPECT_FALSE(loop.isRunning());
    bool later = false;
    loop.after(1ms, [&](uint64_t) {
        later = true;
        loop.stop();
    });
    guard(loop);
    loop.run();
    EXPECT_TRUE(later);
}

// Two signals, a timer and a descriptor are ready in one batch and the first
// callback of one kind throws: everything else read in that batch still
// reaches its callback, on the next turns.
TEST(EventLoop, AThrowingCallbackLosesNothingElse) {
    enum Thrower { SIGNAL, TIMER, DESCRIPTOR };
    for (Thrower thrower : {SIGNAL, TIMER, DESCRIPTOR}) {
        SCOPED_TRACE(thrower);
        auto result = runInChild([thrower] {
            EventLoop loop;
            Pipe p;
            int usr1 = 0, usr2 = 0, timer = 0, readable = 0;
            auto maybeThrow = [thrower](Thrower kind, int calls) {
                if (kind == thrower && calls == 1) {
                    throw Exception("%s", "thrown by the callback");
                }
            };
            loop.addSignal(SIGUSR1, [&](const signalfd_siginfo&) { maybeThrow(SIGNAL, ++usr1); });
            loop.addSignal(SIGUSR2, [&](const signalfd_siginfo&) { usr2++; });
            loop.after(0ms, [&](uint64_t) { maybeThrow(TIMER, ++timer); });
            loop.watch(p.read, EventLoop::READABLE, [&](uint32_t) {
                char c;
                if (::read(p.read, &c, 1) == 1) {
                    maybeThrow(DESCRIPTOR, ++readable);
                }
            });
            p.put("x");
            kill(getpid(), SIGUSR1); // pending (blocked) with SIGUSR2: one read takes both
            kill(getpid(), SIGUSR2);
            int thrown = 0;
            auto until = std::chrono::steady_clock::now() + 10s;
            while ((usr1 + usr2 + timer + readable < 4) && std::chrono::steady_clock::now() < until) {
                try {
                    loop.runOnce(100);
                } catch (const Exception&) {
                    thrown++;
                }
            }
            printf("thrown %d usr1 %d usr2 %d timer %d readable %d\n", thrown, usr1, usr2, timer, readable);
            _exit(thrown == 1 && usr1 == 1 && usr2 == 1 && timer == 1 && readable == 1 ? 0 : 30);
        });
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

// The rest of a batch after a throw is dispatched by the next turn without
// waiting for new events.
TEST(EventLoop, TheRestOfABatchComesFirstAfterAThrow) {
    EventLoop loop;
    Pipe a, b;
    a.put("a");
    b.put("b");
    int calls = 0;
    auto reader = [&](int fd) {
        return [&, fd](uint32_t) {
            char c;
            ASSERT_EQ(::read(fd, &c, 1), 1);
            if (++calls == 1) {
                throw Exception("%s", "first");
            }
        };
    };
    loop.watch(a.read, EventLoop::READABLE, reader(a.read));
    loop.watch(b.read, EventLoop::READABLE, reader(b.read));
    EXPECT_THROW(loop.runOnce(1000), Exception);
    EXPECT_EQ(loop.runOnce(0), 1u);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(loop.runOnce(0), 0u);
}

TEST(EventLoop, MovedLoopKeepsItsTimersAndWatches) {
    EventLoop third; // where everything ends up
    EventLoop first;
    Pipe p;
    p.put("z");
    bool read = false, timed = false;
    first.watch(p.read, EventLoop::READABLE, [&](uint32_t) {
        char c;
        read = ::read(p.read, &c, 1) == 1;
    });
    EventLoop second(std::move(first));
    second.after(20ms, [&](uint64_t) {
        timed = true;
        third.stop();
    });
    third = std::move(second);
    bool guardFired = false;
    third.after(10s, [&](uint64_t) {
        guardFired = true;
        third.stop();
    });
    third.run();
    EXPECT_TRUE(read);
    EXPECT_TRUE(timed);
    EXPECT_FALSE(guardFired);
}

// Signals change the process's mask: each runs in a child of its own.
TEST(EventLoop, SignalDeliversItsSiginfoAndStopFromItsCallback) {
    auto result = runInChild([] {
        EventLoop loop;
        uint32_t signo = 0;
        int32_t code = 0;
        uint32_t pid = 0;
        loop.addSignal(SIGUSR1, [&](const signalfd_siginfo& info) {
            signo = info.ssi_signo;
            code = info.ssi_code;
            pid = info.ssi_pid;
            loop.stop();
        });
        sigset_t blocked;
        pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
        if (sigismember(&blocked, SIGUSR1) != 1) {
            _exit(10);
        }
        union sigval value;
        value.sival_int = 7;
        sigqueue(getpid(), SIGUSR1, value);
        guard(loop);
        loop.run();
        if (signo != SIGUSR1 || code != SI_QUEUE || pid != static_cast<uint32_t>(getpid())) {
            _exit(11);
        }
        EXPECT_TRUE(loop.removeSignal(SIGUSR1));
        EXPECT_FALSE(loop.removeSignal(SIGUSR1));
        _exit(::testing::Test::HasFailure() ? 12 : 0);
    });
    EXPECT_EQ(result.status, 0) << result.out;
}

TEST(EventLoop, SignalsOfTwoKindsEachReachTheirCallback) {
    auto result = runInChild([] {
        EventLoop loop;
        int usr2 = 0, term = 0;
        loop.addSignal(SIGUSR2, [&](const signalfd_siginfo&) { usr2++; });
        loop.addSignal(SIGTERM, [&](const signalfd_siginfo&) {
            term++;
            loop.stop();
        });
        kill(getpid(), SIGUSR2);
        loop.after(0ms, [](uint64_t) { kill(getpid(), SIGTERM); });
        guard(loop);
        loop.run();
        _exit(usr2 == 1 && term == 1 && !::testing::Test::HasFailure() ? 0 : 13);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_THROW(EventLoop().addSignal(SIGKILL, [](const signalfd_siginfo&) {}), Exception);
}

// Drives events round a ring of pipes: each callback takes a byte from its
// pipe and passes it to the next, so an event costs one read and one write.
size_t passTokens(EventLoop& loop, size_t events) {
    constexpr int RING = 8;
    Pipe ring[RING];
    size_t passed = 0;
    for (int i = 0; i < RING; i++) {
        loop.watch(ring[i].read, EventLoop::READABLE, [&, i](uint32_t) {
            char token;
            if (::read(ring[i].read, &token, 1) == 1 && ::write(ring[(i + 1) % RING].write, &token, 1) == 1 &&
                ++passed == events) {
                loop.stop();
            }
        });
    }
    for (int i = 0; i < RING / 2; i++) {
        ring[i * 2].put("t");
    }
    loop.run();
    for (int i = 0; i < RING; i++) {
        loop.unwatch(ring[i].read);
    }
    return passed;
}

// Dispatch adds no system call to the callbacks' own and epoll_wait: the
// test runs itself under strace and counts.
TEST(EventLoop, DispatchMakesNoSystemCallOfItsOwn) {
    constexpr size_t EVENTS = 20000;
    if (getenv("VELK_DISPATCH_UNDER_STRACE")) {
        EventLoop loop;
        EXPECT_EQ(passTokens(loop, EVENTS), EVENTS);
        return;
    }
    if (access("/usr/bin/strace", X_OK) != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = '\0';
    velktest::TempDir dir;
    std::string counts = dir.path() + "/counts";
    // The leak checker cannot work under ptrace; the run without strace has it.
    std::string command =
        "VELK_DISPATCH_UNDER_STRACE=1 ASAN_OPTIONS=detect_leaks=0 /usr/bin/strace -f -c -U calls,name -o " + counts +
        " " + self + " --gtest_filter=EventLoop.DispatchMakesNoSystemCallOfItsOwn >/dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << command;
    std::map<std::string, unsigned long> calls;
    FILE* table = fopen(counts.c_str(), "r");
    ASSERT_NE(table, nullptr);
    char line[256];
    while (fgets(line, sizeof(line), table)) {
        std::istringstream fields(line);
        unsigned long n = 0;
        std::string name;
        if (fields >> n >> name) {
            calls[name] = n;
        }
    }
    fclose(table);
    unsigned long others = calls["total"] - calls["read"] - calls["write"] - calls["epoll_wait"];
    EXPECT_GE(calls["read"], EVENTS);
    EXPECT_GE(calls["write"], EVENTS);
    EXPECT_LT(calls["fcntl"], 10u);
    // Starting the program and the test costs a few hundred; one call an event would be 20,000.
    EXPECT_LT(others, EVENTS / 10) << "read " << calls["read"] << " write " << calls["write"] << " epoll_wait "
                                   << calls["epoll_wait"] << " total " << calls["total"];
}

// ---- registration handles

// A handle unregisters when reset, destroyed or assigned over, and says so.
TEST(EventLoopRegistration, ResetDestroyAndMoveUnregister) {
    EventLoop loop;
    Pipe p;
    p.put("x");
    int calls = 0;
    EventLoop::Registration empty;
    EXPECT_FALSE(empty);
    empty.reset(); // inert: nothing happens
    EXPECT_THROW(empty.modify(EventLoop::READABLE), Exception);

    EventLoop::Registration io = loop.io(p.read, EventLoop::READABLE, [&](uint32_t) { calls++; });
    EXPECT_TRUE(io.active());
    EXPECT_TRUE(loop.isWatched(p.read));
    EventLoop::Registration moved(std::move(io));
    EXPECT_FALSE(io);
    EXPECT_TRUE(moved);
    EXPECT_EQ(loop.runOnce(1000), 1u);
    moved.modify(0);
    EXPECT_EQ(loop.runOnce(0), 0u);
    moved.modify(EventLoop::READABLE);
    EXPECT_EQ(loop.runOnce(1000), 1u);
    moved = EventLoop::Registration(); // assigning drops what it held
    EXPECT_FALSE(loop.isWatched(p.read));
    EXPECT_EQ(loop.runOnce(0), 0u);
    EXPECT_EQ(calls, 2);

    EventLoop::Registration timer = loop.timer(1h, 0ms, [](uint64_t) {});
    EventLoop::Registration signal = loop.signal(SIGUSR1, [](const signalfd_siginfo&) {});
    EXPECT_TRUE(timer && signal);
    EXPECT_EQ(loop.timerCount(), 1u);
    EXPECT_THROW(timer.modify(EventLoop::READABLE), Exception);
    { EventLoop::Registration gone = std::move(timer); }
    EXPECT_EQ(loop.timerCount(), 0u);
    signal.reset();
    EXPECT_FALSE(signal);
    EXPECT_FALSE(loop.removeSignal(SIGUSR1));
}

// A newer registration of the same number or signal replaces the older,
// whose handle then goes without touching the newer.
TEST(EventLoopRegistration, AReplacedRegistrationsHandleIsInert) {
    EventLoop loop;
    Pipe p;
    p.put("x");
    int older = 0, newer = 0;
    EventLoop::Registration first = loop.io(p.read, EventLoop::READABLE, [&](uint32_t) { older++; });
    EventLoop::Registration second = loop.io(p.read, EventLoop::READABLE, [&](uint32_t) { newer++; });
    EXPECT_FALSE(first);
    first.reset();
    EXPECT_TRUE(second);
    EXPECT_EQ(loop.runOnce(1000), 1u);
    EXPECT_EQ(older, 0);
    EXPECT_EQ(newer, 1);

    EventLoop::Registration usr1 = loop.signal(SIGUSR1, [](const signalfd_siginfo&) {});
    EventLoop::Registration again = loop.signal(SIGUSR1, [](const signalfd_siginfo&) {});
    EXPECT_FALSE(usr1);
    usr1.reset();
    EXPECT_TRUE(again);
}

// The loop may go before its handles: they become inert (ASan sees any use after free).
TEST(EventLoopRegistration, HandlesOutliveTheirLoop) {
    Pipe p;
    EventLoop::Registration io, timer, signal, later;
    {
        EventLoop loop;
        io = loop.io(p.read, EventLoop::READABLE, [](uint32_t) {});
        timer = loop.timer(1h, 1h, [](uint64_t) {});
        signal = loop.signal(SIGUSR2, [](const signalfd_siginfo&) {});
        later = loop.defer([] {});
        EXPECT_TRUE(io && timer && signal && later);
    }
    EXPECT_FALSE(io || timer || signal || later);
    EXPECT_THROW(io.modify(EventLoop::WRITABLE), Exception);
    io.reset();
    timer.reset();
}

// A moved loop takes its handles along.
TEST(EventLoopRegistration, HandlesFollowAMovedLoop) {
    Pipe p;
    EventLoop first;
    EventLoop::Registration io = first.io(p.read, EventLoop::READABLE, [](uint32_t) {});
    EventLoop second(std::move(first));
    EXPECT_TRUE(io);
    EXPECT_TRUE(second.isWatched(p.read));
    io.reset();
    EXPECT_FALSE(second.isWatched(p.read));
    // Assigned over, a loop drops what it held (those handles go inert) and takes the other's.
    EventLoop third;
    EventLoop::Registration dropped = third.timer(1h, 0ms, [](uint64_t) {});
    EventLoop::Registration taken = second.timer(1h, 0ms, [](uint64_t) {});
    third = std::move(second);
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(taken);
    EXPECT_EQ(third.timerCount(), 1u);
    taken.reset();
    EXPECT_EQ(third.timerCount(), 0u);
}

// How many descriptors the process has open.
size_t openDescriptors() {
    size_t count = 0;
    for (int fd = 0; fd < 1024; fd++) {
        count += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return count;
}

// Deferred work runs once, at the next turn, in order, without a descriptor;
// work deferred by deferred work waits for the turn after; reset() cancels.
TEST(EventLoopRegistration, DeferRunsOnceAtTheNextTurn) {
    EventLoop loop;
    size_t before = openDescriptors();
    std::vector<std::string> ran;
    EventLoop::Registration inner;
    EventLoop::Registration a = loop.defer([&] {
        ran.push_back("a");
        inner = loop.defer([&] { ran.push_back("inner"); });
    });
    EventLoop::Registration cancelled = loop.defer([&] { ran.push_back("cancelled"); });
    EventLoop::Registration b = loop.defer([&] { ran.push_back("b"); });
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(cancelled);
    cancelled.reset();
    // A turn with work deferred does not wait, whatever its time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(loop.runOnce(-1), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(a);
    EXPECT_TRUE(inner);
    EXPECT_EQ(loop.runOnce(-1), 1u);
    EXPECT_EQ(ran.back(), "inner");
    EXPECT_FALSE(inner);
    EXPECT_EQ(loop.runOnce(0), 0u);
}

// post() from other threads: every function runs once on the loop's
// thread, and stop() from another thread ends run() (TSan checks the rest).
TEST(EventLoopRegistration, PostFromOtherThreadsWakesTheLoop) {
    EventLoop loop;
    constexpr int THREADS = 4, EACH = 200;
    const std::thread::id self = std::this_thread::get_id();
    int ran = 0; // the loop's thread alone
    bool elsewhere = false;
    guard(loop, 30s);
    std::vector<std::thread> posters;
    for (int t = 0; t < THREADS; t++) {
        posters.emplace_back([&] {
            for (int i = 0; i < EACH; i++) {
                loop.post([&] {
                    elsewhere = elsewhere || std::this_thread::get_id() != self;
                    if (++ran == THREADS * EACH) {
                        loop.stop();
                    }
                });
            }
        });
    }
    loop.run();
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(ran, THREADS * EACH);
    EXPECT_FALSE(elsewhere);
    // stop() from another thread while run() waits with nothing to do.
    std::thread stopper([&] { loop.stop(); });
    loop.run();
    stopper.join();
    EXPECT_EQ(loop.runOnce(0), 0u);
}

// stop() ends run() only: runOnce() after it waits for its time-out and
// dispatches as usual, and turns no more often than its events come.
TEST(EventLoopRegistration, RunOnceAfterStopWaitsAndDispatches) {
    struct Case {
        const char* name;
        bool insideRun; // stop() from a callback of run(), or before any
    } cases[] = {{"stop() outside run()", false}, {"stop() inside run()", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventLoop loop;
        Pipe p;
        if (c.insideRun) {
            EventLoop::Registration stopper = loop.defer([&] { loop.stop(); });
            guard(loop);
            loop.run();
        }
        loop.stop(); // pending for the next run()
        int calls = 0;
        EventLoop::Registration io = loop.io(p.read, EventLoop::READABLE, [&](uint32_t) {
            char c;
            ASSERT_EQ(::read(p.read, &c, 1), 1);
            calls++;
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(loop.runOnce(50), 0u); // nothing ready: it waits
        EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
        p.put("x");
        EXPECT_EQ(loop.runOnce(1000), 1u);
        EXPECT_EQ(calls, 1);
        Driven driven = drive(loop, 100ms);
        EXPECT_LT(driven.turns, 100u); // 20 ms waits: about 5
        loop.run();                    // the stop() made before is still for run(), which returns at once
    }
}

// An owner of each kind of registration is destroyed from the registration's
// own callback: the closure that runs goes with it, and ASan sees any touch
// of it afterwards. The loop goes on with what else it has.
TEST(EventLoopRegistration, AnOwnerDestroyedFromItsOwnCallback) {
    enum Kind { IO, ONE_SHOT, PERIODIC, SIGNAL, DEFER, POST };
    struct Case {
        const char* name;
        Kind kind;
    } cases[] = {{"descriptor", IO}, {"one-shot timer", ONE_SHOT}, {"periodic timer", PERIODIC},
                 {"signal", SIGNAL}, {"deferred work", DEFER},     {"posted work", POST}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = runInChild([kind = c.kind] {
            EventLoop loop;
            Pipe p;
            p.put("x");
            struct Owner {
                std::string state = std::string(100, 'o'); // on the heap: a use after free shows
                EventLoop::Registration handle;
            };
            auto owner = std::make_unique<Owner>();
            bool after = false;
            // The callback holds what it uses by value and frees its owner first.
            auto destroy = [&owner, &after, state = std::string(100, 's')] {
                owner.reset();
                after = state.size() == 100; // the closure is still alive
            };
            switch (kind) {
            case IO:
                owner->handle = loop.io(p.read, EventLoop::READABLE, [destroy](uint32_t) { destroy(); });
                break;
            case ONE_SHOT:
                owner->handle = loop.timer(0ms, 0ms, [destroy](uint64_t) { destroy(); });
                break;
            case PERIODIC:
                owner->handle = loop.timer(1ms, 1ms, [destroy](uint64_t) { destroy(); });
                break;
            case SIGNAL:
                owner->handle = loop.signal(SIGUSR1, [destroy](const signalfd_siginfo&) { destroy(); });
                kill(getpid(), SIGUSR1);
                break;
            case DEFER:
                owner->handle = loop.defer([destroy] { destroy(); });
                break;
            case POST:
                loop.post([destroy] { destroy(); });
                break;
            }
            // The loop goes on after the owner has gone: a later turn sees it gone.
            bool seen = false, late = false;
            EventLoop::Registration check = loop.timer(1ms, 1ms, [&](uint64_t) {
                seen = !owner;
                if (seen) {
                    loop.stop();
                }
            });
            EventLoop::Registration bound = loop.timer(10s, 0ms, [&](uint64_t) {
                late = true;
                loop.stop();
            });
            loop.run();
            printf("owner %s, after %d, seen %d, late %d\n", owner ? "alive" : "gone", after, seen, late);
            _exit(!owner && after && seen && !late ? 0 : 30);
        });
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

// A callback of each kind throws once: the exception leaves run(), the
// handle stays as it was, and the next run() goes on with the rest.
TEST(EventLoopRegistration, AThrowingCallbackOfEachKindLeavesTheLoopGoingOn) {
    enum Kind { IO, TIMER, SIGNAL, DEFER, POST };
    for (Kind kind : {IO, TIMER, SIGNAL, DEFER, POST}) {
        SCOPED_TRACE(kind);
        auto result = runInChild([kind] {
            EventLoop loop;
            Pipe p;
            p.put("x");
            int calls = 0, others = 0;
            auto once = [&calls] {
                if (++calls == 1) {
                    throw Exception("%s", "thrown by the callback");
                }
            };
            EventLoop::Registration usr2 = loop.signal(SIGUSR2, [&](const signalfd_siginfo&) { others++; });
            EventLoop::Registration handle;
            switch (kind) {
            case IO:
                handle = loop.io(p.read, EventLoop::READABLE, [&](uint32_t) { once(); });
                break;
            case TIMER:
                handle = loop.timer(0ms, 1ms, [&](uint64_t) { once(); });
                break;
            case SIGNAL:
                handle = loop.signal(SIGUSR1, [&](const signalfd_siginfo&) { once(); });
                kill(getpid(), SIGUSR1);
                kill(getpid(), SIGUSR2); // merged in one read with the first, delivered after the throw
                break;
            case DEFER:
                handle = loop.defer([&] { once(); });
                break;
            case POST:
                loop.post([&] { once(); });
                break;
            }
            EventLoop::Registration other = loop.defer([&] { others++; });
            loop.post([&] { others++; });
            EventLoop::Registration bound = loop.timer(10s, 0ms, [&](uint64_t) { loop.stop(); });
            bool thrown = false;
            try {
                loop.run();
            } catch (const Exception&) {
                thrown = true;
            }
            // What is left runs on; the handle still holds a source that repeats.
            int wanted = kind == SIGNAL ? 3 : 2;
            bool repeats = kind == IO || kind == TIMER;
            EventLoop::Registration watch = loop.timer(1ms, 1ms, [&](uint64_t) {
                if ((!repeats || calls >= 2) && others >= wanted) {
                    loop.stop();
                }
            });
            loop.run();
            printf("thrown %d calls %d others %d active %d\n", thrown, calls, others, handle.active());
            _exit(thrown && others == wanted && (repeats ? calls >= 2 && handle.active() : calls == 1) ? 0 : 30);
        });
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

// ---- the adapters

TEST(TimerDescriptorAdapter, ReadExpirationsGivesTheCountOrNothing) {
    TimerDescriptor timer(CLOCK_MONOTONIC, TFD_NONBLOCK);
    int calls = 0;
    EXPECT_EQ(timer.readExpirations([&](uint64_t) { calls++; }), 0u);
    timer.arm(timespec{0, 1000000});
    EventLoop loop;
    uint64_t got = 0;
    loop.watch(timer.getFD(), EventLoop::READABLE, [&](uint32_t) {
        got = timer.readExpirations([&](uint64_t count) { calls++, got = count; });
        loop.stop();
    });
    guard(loop);
    loop.run();
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(calls, 1);
    TimerDescriptor moved(std::move(timer));
    EXPECT_EQ(timer.getFD(), -1);
    EXPECT_GE(moved.getFD(), 0);
}

TEST(EventDescriptorAdapter, ReadValueGivesTheSumOrNothing) {
    EventDescriptor counter(0, EFD_NONBLOCK);
    uint64_t five = 5, seven = 7;
    counter.write(five);
    counter.write(seven);
    uint64_t seen = 0;
    EXPECT_EQ(counter.readValue([&](uint64_t value) { seen = value; }), 12u);
    EXPECT_EQ(seen, 12u);
    EXPECT_EQ(counter.readValue([&](uint64_t) { ADD_FAILURE() << "called for nothing"; }), 0u);
    EventDescriptor other;
    int number = counter.getFD();
    other = std::move(counter);
    EXPECT_EQ(other.getFD(), number);
    EXPECT_EQ(counter.getFD(), -1);
}

TEST(EventDescriptorAdapter, BlockingReadFailureKeepsErrno) {
    EventDescriptor counter(0, EFD_NONBLOCK);
    int number = counter.getFD();
    FileDescriptor stolen(number); // closes it: the counter's number is dead
    stolen.close();
    try {
        counter.readValue(nullptr);
        FAIL() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EBADF);
        EXPECT_STRNE(e.what(), "");
    }
    counter.setFD(eventfd(0, 0)); // the object still owns a number: give it a live one
}

TEST(SignalDescriptorAdapter, ReadSignalsHandsEveryRecord) {
    auto result = runInChild([] {
        SignalDescriptor signals({SIGUSR1, SIGUSR2});
        if (signals.readSignals([](const signalfd_siginfo&) {}) != 0) {
            _exit(20);
        }
        kill(getpid(), SIGUSR1);
        kill(getpid(), SIGUSR2);
        std::vector<uint32_t> seen;
        signals.readSignals([&](const signalfd_siginfo& info) { seen.push_back(info.ssi_signo); });
        if (seen != std::vector<uint32_t>{SIGUSR1, SIGUSR2}) {
            _exit(21);
        }
        signals.removeSignal(SIGUSR2);
        kill(getpid(), SIGUSR2); // blocked still, but no longer reported
        if (signals.readSignals([](const signalfd_siginfo&) {}) != 0 || signals.hasSignal(SIGUSR2)) {
            _exit(22);
        }
        _exit(0);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_THROW(SignalDescriptor({SIGSTOP}), Exception);
    EXPECT_THROW(SignalDescriptor({0}), Exception);
}
