// SPDX-License-Identifier: MIT
// Threads, signal sets and names, queued signals, signal actions, owned
// descriptors, callbacks, event counters, timers and clocks.
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/Callback.h>
#include <velk++/Clock.h>
#include <velk++/EventDescriptor.h>
#include <velk++/FileDescriptor.h>
#include <velk++/ITimerSpec.h>
#include <velk++/Signal.h>
#include <velk++/SignalAction.h>
#include <velk++/SignalQueue.h>
#include <velk++/SignalSet.h>
#include <velk++/Thread.h>
#include <velk++/TimerDescriptor.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::runInChild;
using velkthreads::located;
using velkthreads::matches;
using velkthreads::messageOf;

namespace {

// F_GETFD fails on a number with no open descriptor behind it. It tells only that the number is in
// use, so a number that has since been handed out again counts as open.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The steady clock is used because a change of the wall clock during a sleep would spoil the
// measured time.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// run executes in the new thread and leaves its findings in the fields. The two pthread_t fields
// are not atomic, so read them only after wait has joined the thread, which makes the writes
// visible.
class Recording : public Thread {
public:
    void run() override {
        runs++;
        seenId = getThreadId();
        self = pthread_self();
    }
    std::atomic<int> runs{0};
    pthread_t seenId{};
    pthread_t self{};
};

// Keeps the inherited run. The sleep tests never start it: they call its sleep methods directly,
// so it is the test's own thread that sleeps.
class Plain : public Thread {};

} // namespace

// ---- Thread

TEST(Thread, StartRunsInANewThreadAndWaitJoinsIt) {
    Recording thread;
    // An object with no running thread reports an identifier of -1. The last check of this test
    // expects wait to put that marker back after the join.
    EXPECT_TRUE(pthread_equal(thread.getThreadId(), static_cast<pthread_t>(-1)));
    EXPECT_EQ(thread.start(), 0);
    thread.wait();
    EXPECT_EQ(thread.runs, 1);
    EXPECT_FALSE(pthread_equal(thread.self, pthread_self()));
    EXPECT_TRUE(pthread_equal(thread.seenId, thread.self)); // run sees its own identifier
    EXPECT_TRUE(pthread_equal(thread.getThreadId(), static_cast<pthread_t>(-1)));
}

TEST(Thread, WaitWithoutStartAndASecondWaitReturnAtOnce) {
    Recording never;
    never.wait();
    EXPECT_EQ(never.runs, 0);

    Recording twice;
    twice.start();
    twice.wait();
    twice.wait(); // joined already: nothing left to join
    EXPECT_EQ(twice.runs, 1);

    twice.start(); // a joined thread object can run again
    twice.wait();
    EXPECT_EQ(twice.runs, 2);
}

TEST(Thread, ASubclassWithoutRunPrintsThreadRunOnce) {
    // The capture is set up before start, so that what the new thread prints falls into it.
    CapturedStdout out;
    Plain thread;
    thread.start();
    thread.wait();
    EXPECT_EQ(out.text(), "Thread::run\n");
}

TEST(Thread, SleepMilliSecTakesWholeSecondsToo) {
    // 1200 ms is one second plus 200 ms. A sleep that lost either part would take about 0.2 s or
    // 1.0 s, and both miss the floor of 1.15 s. The upper limits leave room for a busy machine.
    struct Case {
        int msec;
        double least;
        double most;
    } cases[] = {{0, 0.0, 0.2}, {50, 0.045, 0.5}, {1200, 1.15, 2.0}};
    for (const Case& c : cases) {
        Plain thread;
        auto start = std::chrono::steady_clock::now();
        thread.sleepMilliSec(c.msec);
        double took = secondsSince(start);
        EXPECT_GE(took, c.least) << c.msec;
        EXPECT_LE(took, c.most) << c.msec;
    }
}

namespace {
// Atomic because the handler changes it while the test thread may be anywhere in its own code.
std::atomic<int> sleepInterruptions(0);
void countInterruption(int) { sleepInterruptions++; }
} // namespace

// Signals without SA_RESTART, sent the whole time: each handler runs, and
// the sleep still lasts the whole second rather than ending at the first.
TEST(Thread, SleepLastsTheWholeTimeThroughSignals) {
    struct sigaction action = {};
    struct sigaction old = {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old), 0);
    sleepInterruptions = 0;
    std::atomic<bool> asleep(true);
    // Taken before the storm thread exists: pthread_self inside the lambda would name the storm
    // thread instead of the sleeper.
    pthread_t sleeper = pthread_self();
    std::thread storm([&] {
        // One signal about every 200 microseconds, so a one-second sleep is broken off many times,
        // up to some thousands. pthread_kill aims at the sleeping thread; a signal to the whole
        // process could be taken by another one.
        while (asleep) {
            pthread_kill(sleeper, SIGUSR2);
            usleep(200);
        }
    });
    Plain thread;
    auto start = std::chrono::steady_clock::now();
    thread.sleep(1);
    double took = secondsSince(start);
    // The storm must be stopped and joined before the old action comes back. A late SIGUSR2 that
    // met the default action would end the whole test process.
    asleep = false;
    storm.join();
    sigaction(SIGUSR2, &old, nullptr);
    EXPECT_GE(took, 0.999);
    EXPECT_LT(took, 30.0);
    // Without this check the test would also pass if no signal had ever arrived.
    EXPECT_GT(sleepInterruptions.load(), 0);
}

TEST(Thread, AMaskBlockedBeforeStartIsInherited) {
    SignalSet set;
    set.add(SIGUSR2);
    sigset_t old;
    // Changes the mask of the calling thread and keeps the earlier one in old. A new thread copies
    // the mask of its creator, so this has to come before start.
    Thread::block(set, &old);

    struct Probe : Thread {
        void run() override {
            sigset_t now;
            // With a null new set the call only reads the current mask, and its first argument is
            // ignored.
            pthread_sigmask(SIG_SETMASK, nullptr, &now);
            blocked = sigismember(&now, SIGUSR2) == 1;
        }
        bool blocked = false;
    } probe;
    probe.start();
    probe.wait();

    // The saved mask is a raw sigset_t, while setmask is given a SignalSet, so it is carried over
    // signal by signal, from 1 to NSIG - 1. If SIGUSR2 stayed blocked, later tests in this process
    // that raise it would not see their handler run.
    SignalSet restore;
    for (int signo = 1; signo < NSIG; signo++) {
        if (sigismember(&old, signo) == 1) {
            restore.add(signo);
        }
    }
    Thread::setmask(restore);
    EXPECT_TRUE(probe.blocked);
}

TEST(Thread, SignalMaskFailureThrowsItsMessage) {
    SignalSet set;
    // 12345 is none of the valid ways to change a mask, so pthread_sigmask refuses it and leaves
    // the mask alone.
    std::string message = messageOf([&] { Thread::signalMask(12345, set, nullptr); });
    EXPECT_TRUE(matches(message, located("Thread", "signalMask", "pthread_sigmask error"))) << message;
}

// ---- SignalSet and Signal

TEST(SignalSet, SetOperations) {
    SignalSet set;
    EXPECT_FALSE(set.isMember(SIGUSR1));
    set.add(SIGUSR1);
    set.add(SIGTERM);
    EXPECT_TRUE(set.isMember(SIGUSR1));
    set.del(SIGUSR1);
    EXPECT_FALSE(set.isMember(SIGUSR1));
    EXPECT_TRUE(set.isMember(SIGTERM));
    set.fill();
    EXPECT_TRUE(set.isMember(SIGHUP));
    EXPECT_TRUE(set.isMember(SIGRTMAX));
    set.emptify();
    EXPECT_FALSE(set.isMember(SIGTERM));
    // sigismember needs an address, so the result is held in a local first.
    sigset_t copy = set.getSet();
    EXPECT_EQ(sigismember(&copy, SIGTERM), 0);
}

TEST(SignalSet, TimedWaitEndsWithoutASignal) {
    SignalSet set;
    set.add(SIGUSR2);
    siginfo_t info;
    timespec timeout = {0, 50 * 1000 * 1000};
    auto start = std::chrono::steady_clock::now();
    // Nobody sends SIGUSR2, so the wait runs out after 50 ms. A timeout shows as -1 with errno
    // EAGAIN, not as an exception.
    EXPECT_EQ(set.wait(info, timeout), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_LT(secondsSince(start), 2.0);
}

// Real-time signals are named from the nearer end of their range. With SIGRTMIN 34 and SIGRTMAX
// 64, number 49 is SIGRTMIN+15 and number 50 is already SIGRTMAX-14. Numbers without a name give
// an empty string, not a null pointer.
TEST(Signal, NamesFixedRealTimeAndUnnamedNumbers) {
    struct Case {
        int signo;
        const char* name;
    } cases[] = {
        {SIGHUP, "SIGHUP"},
        {SIGUSR1, "SIGUSR1"},
        {SIGSTKFLT, "SIGSTKFLT"},
        {SIGSYS, "SIGSYS"},
        {SIGRTMIN, "SIGRTMIN"},
        {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMIN + 15, "SIGRTMIN+15"},
        {SIGRTMAX - 14, "SIGRTMAX-14"},
        {SIGRTMAX - 1, "SIGRTMAX-1"},
        {SIGRTMAX, "SIGRTMAX"},
        {0, ""},
        {32, ""}, // between 31 and SIGRTMIN: the C library keeps these for itself
        {SIGRTMAX + 1, ""},
        {200, ""},
        {-1, ""},
    };
    // The case for 32 holds only while 32 lies below the real-time range, whose start the C
    // library supplies at run time.
    ASSERT_GT(SIGRTMIN, 32);
    for (const Case& c : cases) {
        EXPECT_STREQ(Signal::toString(c.signo), c.name) << c.signo;
    }
}

TEST(Signal, NamesAreTheSameFromManyThreadsAtOnce) {
    struct Namer : Thread {
        void run() override { ok = std::string(Signal::toString(SIGRTMIN + 1)) == "SIGRTMIN+1"; }
        bool ok = false;
    } namers[8];
    // All threads are started before the first is joined, so that their calls can overlap. Waiting
    // inside this loop would run them one after another.
    for (Namer& namer : namers) {
        namer.start();
    }
    for (Namer& namer : namers) {
        namer.wait();
        EXPECT_TRUE(namer.ok);
    }
}

// A queued pointer reaches a thread waiting in Signal::wait, with the
// fields a receiver needs to tell its own posts from anyone else's.
TEST(SignalQueue, PostedPointerReachesTheWaitingThread) {
    // Runs in a child process, so the blocked mask and the queued signal do not touch the test
    // process.
    auto result = runInChild([] {
        SignalSet set;
        set.add(SIGUSR1);
        // Blocked before start, so the waiter inherits the mask and no thread takes the signal
        // early. A post that comes before the waiter reaches wait then stays pending instead of
        // killing the process.
        Thread::block(set);
        // Static because the member functions of a local class cannot use the automatic variables
        // of the function around it.
        static int payload = 42;
        struct Waiter : Thread {
            void run() override {
                Signal signal(SIGUSR1);
                siginfo_t info;
                memset(&info, 0, sizeof(info));
                if (signal.wait(info, 10, 0) == SIGUSR1) {
                    // SI_QUEUE marks a signal sent with sigqueue, and si_pid names its sender.
                    // Comparing addresses makes sense only because sender and receiver share one
                    // process.
                    printf("signo=%d own=%d code_queue=%d value=%d\n", info.si_signo, info.si_pid == getpid(),
                           info.si_code == SI_QUEUE, info.si_value.sival_ptr == &payload);
                } else {
                    printf("no signal\n");
                }
            }
        } waiter;
        waiter.start();
        SignalQueue(SIGUSR1).post(static_cast<void*>(&payload));
        waiter.wait();
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "signo=10 own=1 code_queue=1 value=1\n");
}

TEST(SignalQueue, IntegerValueAndFailedPost) {
    auto result = runInChild([] {
        Signal signal(SIGUSR2);
        // SIGUSR2 ends a process by default, so the expected 7 depends on the signal being held
        // back until wait collects it.
        SignalQueue(getpid(), SIGUSR2).post(7);
        siginfo_t info;
        if (signal.wait(info, 10, 0) == SIGUSR2) {
            printf("%d\n", info.si_value.sival_int);
        }
    });
    EXPECT_EQ(result.out, "7\n");

    SignalQueue nobody(INT_MAX, SIGUSR1); // no process has this number
    std::string message = messageOf([&] { nobody.post(1); });
    EXPECT_TRUE(matches(message, located("SignalQueue", "post", "Failed to sigqueueu"))) << message;
}

// ---- SignalAction

namespace {
std::atomic<int> handled{0};
void countingHandler(int) { handled++; }
} // namespace

TEST(SignalAction, InstallsTheHandlerAndRefusesNull) {
    struct sigaction old;
    {
        SignalAction action(SIGUSR2, countingHandler, SA_RESTART, &old);
    }
    // Still installed after the object is gone.
    struct sigaction now;
    // A null new action makes sigaction a plain query.
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, countingHandler);
    EXPECT_TRUE((now.sa_flags & SA_RESTART) != 0);
    // The counter is shared by the whole process, so the check is relative to its value here.
    int before = handled;
    // raise returns only after the handler has run in this thread, so the count can be checked
    // straight away.
    raise(SIGUSR2);
    EXPECT_EQ(handled, before + 1);
    sigaction(SIGUSR2, &old, nullptr);

    std::string message = messageOf([] { SignalAction action(SIGUSR2, nullptr, 0, nullptr); });
    EXPECT_TRUE(matches(message, located("SignalAction", "SignalAction", "Invalid argument: sighandler is NULL\\.")))
        << message;
    sigaction(SIGUSR2, nullptr, &now);
    EXPECT_EQ(now.sa_handler, old.sa_handler); // nothing installed
}

// ---- FileDescriptor

TEST(FileDescriptor, OwnsAndClosesItsDescriptor) {
    int fd = eventfd(0, 0);
    ASSERT_GE(fd, 0);
    {
        FileDescriptor owner(fd);
        EXPECT_EQ(owner.getFD(), fd);
    }
    // Checked before anything else is opened, since the kernel hands out the lowest free number
    // again.
    EXPECT_FALSE(isOpen(fd));

    FileDescriptor owner;
    EXPECT_EQ(owner.getFD(), -1);
    int first = eventfd(0, 0);
    int second = eventfd(0, 0);
    owner.setFD(first);
    owner.setFD(second); // the first is released, not leaked
    EXPECT_FALSE(isOpen(first));
    EXPECT_EQ(owner.close(), 0);
    // Closing an empty owner succeeds and does nothing.
    EXPECT_EQ(owner.close(), 0);
    EXPECT_EQ(owner.getFD(), -1);
    EXPECT_FALSE(isOpen(second));

    int third = eventfd(0, 0);
    owner.setFD(third);
    ASSERT_EQ(::close(third), 0); // gone behind the owner's back
    errno = 0;
    // A failed close is reported, yet the owner still forgets the number. Keeping it could lead to
    // a later close of a descriptor that someone else has opened under the same number.
    EXPECT_EQ(owner.close(), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(owner.getFD(), -1);
}

TEST(FileDescriptor, NegativeDescriptorIsRefused) {
    FileDescriptor owner;
    std::string message = messageOf([&] { owner.setFD(-1); });
    EXPECT_TRUE(matches(message, located("FileDescriptor", "setFD", "Invalid argument"))) << message;
    EXPECT_EQ(owner.getFD(), -1);
    // The constructor that wraps a descriptor goes through setFD too, which is why the expected
    // message names FileDescriptor.
    message = messageOf([] { EventDescriptor wrapped(-5); });
    EXPECT_TRUE(matches(message, located("FileDescriptor", "setFD", "Invalid argument"))) << message;
}

// ---- Callback

namespace {
// The receiver in the callback tests. It keeps the values in order of arrival, so a test can check
// how often it was called, with what, and in which sequence.
class Counter : public CommonObject {
public:
    virtual void count(uint64_t value) { values.push_back(value); }
    std::vector<uint64_t> values;
};

class DoubleCounter : public Counter {
public:
    void count(uint64_t value) override { values.push_back(value * 2); }
};
} // namespace

TEST(Callback, CalledOnlyWhenObjectAndMethodAreBothSet) {
    struct Case {
        bool object;
        bool method;
        bool called;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const Case& c : cases) {
        Counter counter;
        CountCallback callback;
        // Calling a callback that was never set must do nothing.
        callback.call(1); // unset
        callback.set(c.object ? &counter : nullptr, c.method ? static_cast<Elapsed>(&Counter::count) : nullptr);
        callback.call(5);
        EXPECT_EQ(counter.values.size(), c.called ? 1u : 0u) << c.object << c.method;
    }
}

TEST(Callback, GoesThroughTheVirtualTable) {
    DoubleCounter counter;
    CountCallback callback;
    // The pointer names Counter::count, but a pointer to a virtual method picks the override of
    // the actual object, so 21 arrives as 42.
    callback.set(&counter, static_cast<Notified>(&Counter::count));
    callback.call(21);
    ASSERT_EQ(counter.values.size(), 1u);
    EXPECT_EQ(counter.values[0], 42u);
}

// ---- EventDescriptor

TEST(EventDescriptor, TwoWritesAreReadAsTheirSum) {
    EventDescriptor counter;
    Counter seen;
    counter.setCallback(&seen, static_cast<Notified>(&Counter::count));
    uint64_t five = 5, seven = 7, value = 0;
    // An eventfd moves exactly eight bytes per read or write, hence the 8. Writes add up, and a
    // read returns the total of 12 and resets it to zero. The callback runs after writes as well
    // as reads, which gives 5, 7, 12.
    EXPECT_EQ(counter.write(five), 8);
    EXPECT_EQ(counter.write(seven), 8);
    EXPECT_EQ(counter.read(value), 8);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(seen.values, (std::vector<uint64_t>{5, 7, 12}));
}

TEST(EventDescriptor, SemaphoreReadsOneAtATime) {
    // In semaphore mode a read returns 1 and lowers the count by 1, here from 3 to 2, instead of
    // taking the whole count.
    EventDescriptor counter(3u, EFD_SEMAPHORE);
    uint64_t value = 0;
    counter.read(value);
    EXPECT_EQ(value, 1u);
}

TEST(EventDescriptor, FailedReadAndWriteThrowWithoutCallingBack) {
    // The count is zero, so a read would block for good without EFD_NONBLOCK; with it, the read
    // fails at once with EAGAIN.
    EventDescriptor counter(0u, EFD_NONBLOCK);
    Counter seen;
    counter.setCallback(&seen, static_cast<Notified>(&Counter::count));
    uint64_t value = 0;
    std::string message = messageOf([&] { counter.read(value); });
    EXPECT_TRUE(
        matches(message, located("EventDescriptor", "read", "Failed to read: Resource temporarily unavailable")))
        << message;
    uint64_t tooMuch = UINT64_MAX; // the kernel refuses the largest value
    message = messageOf([&] { counter.write(tooMuch); });
    EXPECT_TRUE(matches(message, located("EventDescriptor", "write", "Failed to write: Invalid argument"))) << message;
    EXPECT_TRUE(seen.values.empty());
}

TEST(EventDescriptor, ASecondOwnerAfterForkPassesValues) {
    EventDescriptor counter;
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        EventDescriptor writer(counter.getFD());
        uint64_t value = 123456789;
        writer.write(value);
        // _exit skips destructors and exit handlers, so the child does not run the test
        // framework's shutdown.
        _exit(0);
    }
    uint64_t value = 0;
    // Blocks until the child has written, so no other synchronisation is needed. The waitpid below
    // then reaps the child.
    counter.read(value);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(value, 123456789u);
}

// ---- TimerDescriptor, ITimerSpec, Clock

TEST(ITimerSpec, BothConstructorsFillValueAndInterval) {
    // The two constructors take their arguments in opposite order: interval then value here, value
    // then interval below. Distinct numbers in each field would expose a swap.
    timespec interval = {1, 2}, value = {3, 4};
    itimerspec a = ITimerSpec(interval, value).get();
    EXPECT_EQ(a.it_interval.tv_sec, 1);
    EXPECT_EQ(a.it_interval.tv_nsec, 2);
    EXPECT_EQ(a.it_value.tv_sec, 3);
    EXPECT_EQ(a.it_value.tv_nsec, 4);
    itimerspec b = ITimerSpec(value, 5, 6).get();
    EXPECT_EQ(b.it_value.tv_sec, 3);
    EXPECT_EQ(b.it_value.tv_nsec, 4);
    EXPECT_EQ(b.it_interval.tv_sec, 5);
    EXPECT_EQ(b.it_interval.tv_nsec, 6);
}

TEST(TimerDescriptor, ReadsTheExpiriesAndCallsBack) {
    TimerDescriptor timer(CLOCK_MONOTONIC, 0);
    Counter seen;
    timer.setCallback(&seen, static_cast<Elapsed>(&Counter::count));
    // The interval comes first in itimerspec. Zero there means a single expiry, 20 ms after
    // arming.
    itimerspec once = {{0, 0}, {0, 20 * 1000 * 1000}};
    EXPECT_EQ(timer.setTime(0, once), 0);
    uint64_t expirations = 0;
    // The timer is in blocking mode, so this waits for the expiry. The value read is the number of
    // expiries since the last read, and the callback gets the same number.
    EXPECT_EQ(timer.read(expirations), 8);
    EXPECT_EQ(expirations, 1u);
    EXPECT_EQ(seen.values, (std::vector<uint64_t>{1}));
    itimerspec current;
    EXPECT_EQ(timer.getTime(current), 0);
    EXPECT_EQ(current.it_value.tv_sec, 0); // disarmed after its one expiry
    EXPECT_EQ(current.it_value.tv_nsec, 0);
}

TEST(TimerDescriptor, FailuresThrowTheirMessages) {
    std::string message = messageOf([] { TimerDescriptor timer(12345, 0); });
    EXPECT_TRUE(
        matches(message, located("TimerDescriptor", "TimerDescriptor", "Failed timerfd_create :Invalid argument")))
        << message;

    TimerDescriptor idle(CLOCK_MONOTONIC, TFD_NONBLOCK);
    Counter seen;
    idle.setCallback(&seen, static_cast<Elapsed>(&Counter::count));
    uint64_t expirations = 0;
    // The timer was never armed, so there is no expiry to read, and TFD_NONBLOCK turns the endless
    // wait into an error.
    message = messageOf([&] { idle.read(expirations); });
    EXPECT_TRUE(
        matches(message, located("TimerDescriptor", "read", "Failed to read: Resource temporarily unavailable")))
        << message;
    EXPECT_TRUE(seen.values.empty());
    // A failed arming is a result, not an exception.
    itimerspec bad = {{0, 0}, {0, 2000000000L}};
    // The nanoseconds must stay below 1000000000, so the kernel refuses 2000000000.
    EXPECT_EQ(idle.setTime(0, bad), -1);
}

TEST(Clock, ReadsAndPrintsTheMonotonicClock) {
    Clock clock(CLOCK_MONOTONIC);
    timespec first = clock.getTime();
    time_t seconds = 0;
    long nanoseconds = 0;
    EXPECT_EQ(clock.getTime(seconds, nanoseconds), 0);
    EXPECT_GE(seconds, first.tv_sec);
    EXPECT_GE(nanoseconds, 0);
    EXPECT_LT(nanoseconds, 1000000000L);
    timespec resolution;
    EXPECT_EQ(clock.getResolution(resolution), 0);

    CapturedStdout out;
    clock.display();
    std::string text = out.text();
    EXPECT_TRUE(matches(text, "^sec = [0-9]+  nsec = [0-9]+\n$")) << text;
    // The first six characters are "sec = ", and stol stops at the first character after the
    // digits.
    EXPECT_EQ(std::stol(text.substr(6)), static_cast<long>(Clock(CLOCK_MONOTONIC).getTime().tv_sec));
}

TEST(Clock, AnUnknownClockThrows) {
    // Building a Clock does not check the identifier; the error appears only when the time is
    // read.
    Clock clock(static_cast<clockid_t>(12345));
    timespec now;
    std::string message = messageOf([&] { clock.getTime(now); });
    EXPECT_TRUE(matches(message, located("Clock", "getTime", "Failed to clock_gettime Invalid argument"))) << message;
}
