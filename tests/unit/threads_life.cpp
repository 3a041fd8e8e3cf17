// SPDX-License-Identifier: MIT
// Thread life cycle, refused signal numbers and the registry of queued posts.
// ctest-labels: threads
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/CharString.h>
#include <velk++/Signal.h>
#include <velk++/SignalAction.h>
#include <velk++/SignalQueue.h>
#include <velk++/SignalSet.h>
#include <velk++/Thread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::runInChild;
using velkthreads::located;
using velkthreads::matches;

namespace {

// Runs until released.
class Gate : public Thread {
public:
    // The loop polls the flag instead of blocking, so the thread ends within about a millisecond
    // of its release. Nothing here closes the gate again: a second start on the same object passes
    // straight through the loop and only adds a run.
    void run() override {
        while (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runs++;
    }
    std::atomic<bool> open{false};
    std::atomic<int> runs{0};
};

// The errno and text of the Exception fn throws; -1 when none.
int errnoOf(const std::function<void()>& fn, std::string& text) {
    // Only VELK exceptions are caught; one of another type leaves through this call. When fn
    // throws nothing, text keeps its former content, so a caller that reuses the string must check
    // the returned number first.
    try {
        fn();
    } catch (const Exception& e) {
        text = e.what();
        return e.getErrno();
    }
    return -1;
}

// Clearing the whole structure first makes the fields not set here, such as si_uid, read as zero
// instead of stack leftovers.
siginfo_t infoOf(int signo, int code, pid_t pid, void* value) {
    siginfo_t info;
    memset(&info, 0, sizeof(info));
    info.si_signo = signo;
    info.si_code = code;
    info.si_pid = pid;
    info.si_value.sival_ptr = value;
    return info;
}

} // namespace

TEST(Thread, ASecondStartBeforeWaitIsRefused) {
    Gate gate;
    gate.start();
    std::string text;
    // The gate is still closed, so the first run is surely in progress when the second start is
    // tried.
    EXPECT_EQ(errnoOf([&] { gate.start(); }, text), EBUSY);
    EXPECT_TRUE(matches("Exception: " + text, located("Thread", "start", "Failed to create a thread\\. .*"))) << text;
    gate.open = true;
    gate.wait();
    // The count is raised as the last step of run() and read after wait(), so 1 shows that the
    // refused start did not add a run.
    EXPECT_EQ(gate.runs, 1);
    gate.open = true;
    gate.start(); // joined: the object may run again
    gate.wait();
    EXPECT_EQ(gate.runs, 2);
}

TEST(Thread, ConcurrentWaitsAllReturnOnceTheThreadEnded) {
    Gate gate;
    gate.start();
    std::atomic<int> returned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 8; i++) {
        waiters.emplace_back([&] {
            gate.wait();
            returned++;
        });
    }
    // No wait may return while the gate is closed, whether or not each waiter has reached its wait
    // yet.
    EXPECT_EQ(returned, 0);
    gate.open = true;
    // The deadline turns a wait that never returns into a failed expectation below instead of a
    // test that hangs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (returned < 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(returned, 8);
    for (std::thread& waiter : waiters) {
        // Joining is done only when all eight waits came back, because join on a stuck waiter
        // would block for good. The others are detached, since destroying a std::thread that is
        // still joinable ends the process.
        if (returned == 8) {
            waiter.join();
        } else {
            waiter.detach();
        }
    }
    EXPECT_EQ(gate.runs, 1);
}

TEST(Thread, AStartedThreadCannotBeMoved) {
    Gate gate;
    gate.start();
    // The cast picks the move of the Thread base, which is what must refuse while run() is still
    // using the object. The gate can be opened and waited for afterwards, so the refusal leaves
    // the source running.
    EXPECT_THROW(Thread moved(std::move(static_cast<Thread&>(gate))), Exception);
    gate.open = true;
    gate.wait();
}

// Numbers no thread can block, in every class that takes one.
TEST(Signal, InvalidAndUnblockableNumbersAreRefused) {
    // 0 and -1 lie below the valid range, 65 is one past the highest Linux signal number of 64,
    // and 100 is far beyond it. SIGKILL and SIGSTOP are real signals, but the kernel lets no
    // process block or catch them.
    int numbers[] = {0, -1, 100, SIGKILL, SIGSTOP, 65};
    for (int signo : numbers) {
        std::string text;
        EXPECT_EQ(errnoOf(
                      [&] {
                          SignalSet set;
                          set.add(signo);
                      },
                      text),
                  EINVAL)
            << signo;
        // The text still belongs to the SignalSet call here; the next errnoOf replaces it.
        EXPECT_TRUE(matches(text, "add: Invalid signal number " + std::to_string(signo) + ": Invalid argument$"))
            << text;
        EXPECT_EQ(errnoOf([&] { Signal signal(signo); }, text), EINVAL) << signo;
        EXPECT_EQ(errnoOf(
                      [&] {
                          SignalAction action(
                              signo, [](int) {}, 0, nullptr);
                      },
                      text),
                  EINVAL)
            << signo;
        // This pattern accepts any number, with or without a minus, while the one for SignalSet
        // spells out the exact signo.
        EXPECT_TRUE(matches(text, "SignalAction: Failed to sigaction for signal -?[0-9]+: Invalid argument$")) << text;
    }
    SignalSet set;
    set.add(SIGUSR1);
    EXPECT_TRUE(set.isMember(SIGUSR1));
}

// What one wake-up hands over, judged from hand-made siginfos.
TEST(SignalQueue, EveryWakeUpTakesEveryOutstandingPostOldestFirst) {
    // The signals go to a child process, so the test runner's own signal state stays untouched;
    // the child reports by printing and the parent compares the text.
    auto result = runInChild([] {
        Signal signal(SIGUSR2);
        SignalQueue queue(SIGUSR2);
        int a = 1, b = 2, c = 3;
        int forged = 0;
        std::vector<int> got;
        // The forged count adds up over all calls of take, and got collects the values in the
        // order they were handed over.
        auto take = [&](const siginfo_t& info) {
            SignalQueue::Received r =
                SignalQueue::takePosts(info, [&](void* p) { got.push_back(*static_cast<int*>(p)); });
            forged += r.forged ? 1 : 0;
            return r.posts;
        };
        // Three posts merge into one pending SIGUSR2: one wake-up hands all three over.
        queue.post(static_cast<void*>(&a));
        queue.post(static_cast<void*>(&b));
        queue.post(static_cast<void*>(&c));
        siginfo_t info;
        int signo = signal.wait(info, 10, 0);
        size_t taken = take(info);
        // The short second wait must come back with -1: the three posts left just one pending
        // signal, and the first wait used it up.
        int more = signal.wait(info, 0, 1000000);
        printf("signo=%d taken=%zu more=%d left=%zu\n", signo, taken, more, SignalQueue::outstanding(SIGUSR2));
        // A post taken by a plain kill's wake-up, then its own signal: not a forgery.
        queue.post(static_cast<void*>(&a));
        // A wake-up without a value still hands over the outstanding post, while the signal that
        // belongs to the post stays pending for the next wait.
        take(infoOf(SIGUSR2, SI_USER, 1, nullptr));
        signal.wait(info, 10, 0);
        printf("late own signal: taken=%zu forged=%d\n", take(info), forged);
        // Forged: another pid, or our pid with a value we never posted.
        take(infoOf(SIGUSR2, SI_QUEUE, getpid() + 1, &b));
        take(infoOf(SIGUSR2, SI_QUEUE, getpid(), reinterpret_cast<void*>(0x4141414141)));
        take(infoOf(SIGUSR2, SI_QUEUE, getpid(), nullptr)); // no value: only a wake-up
        printf("forged=%d\n", forged);
        for (int v : got) {
            printf("%d ", v);
        }
        printf("\n");
    });
    EXPECT_EQ(result.status, 0);
    // SIGUSR2 is number 12 on common Linux platforms. The last line holds 1 2 3 from the merged
    // wake-up and the 1 posted again later; the two forged signals add no value.
    EXPECT_EQ(result.out, "signo=12 taken=3 more=-1 left=0\n"
                          "late own signal: taken=0 forged=0\n"
                          "forged=2\n"
                          "1 2 3 1 \n");
}

// A real forged siginfo from the raw system call carries our pid and a wild
// value: nothing is taken from it.
TEST(SignalQueue, ARawForgedSignalHandsNothingOver) {
    auto result = runInChild([] {
        // The Signal object has to exist before anything is sent, as the default action of SIGUSR2
        // ends the process.
        Signal signal(SIGUSR2);
        siginfo_t forged = infoOf(SIGUSR2, SI_QUEUE, getpid(), reinterpret_cast<void*>(0x4141414141));
        forged.si_uid = getuid();
        // The raw call passes the prepared siginfo on with the pid and value chosen above, whereas
        // sigqueue fills in the sender itself.
        if (syscall(SYS_rt_sigqueueinfo, getpid(), SIGUSR2, &forged) != 0) {
            printf("rt_sigqueueinfo: %s\n", strerror(errno));
            return;
        }
        siginfo_t info;
        if (signal.waitUnlessStopped(info) != SIGUSR2) {
            printf("no signal\n");
            return;
        }
        SignalQueue::Received r = SignalQueue::takePosts(info, [](void*) { printf("taken!\n"); });
        // With own pid=1 the sender looks right, so only the unknown value can give the forgery
        // away.
        printf("own pid=%d posts=%zu forged=%d\n", info.si_pid == getpid(), r.posts, r.forged);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "own pid=1 posts=0 forged=1\n");
}

// Outside SIGUSR1s flood the process while a sender posts: every post is
// received exactly once, in order, and nothing is left over.
TEST(SignalQueue, AFloodOfOutsideSignalsLosesNoPost) {
    auto result = runInChild([] {
        SignalSet set;
        set.add(SIGUSR1);
        // The mask is set before the receiver and the flood thread are created, because new
        // threads inherit it. A thread with SIGUSR1 unblocked could be handed one of the signals,
        // whose default action ends the process.
        Thread::block(set);
        const int posts = 2000;
        struct Receiver : Thread {
            Signal signal{SIGUSR1};
            std::vector<std::string> got;
            void run() override {
                siginfo_t info;
                // One wake-up can hand over many posts, so the count is checked between wake-ups.
                // A result of zero or less, as after stop(), also ends the loop.
                while (got.size() < static_cast<size_t>(posts) && signal.waitUnlessStopped(info) > 0) {
                    SignalQueue::takePosts(info, [&](void* p) {
                        CharString* text = static_cast<CharString*>(p);
                        got.push_back(text->toString());
                        // Each post is an object the sender allocated with new; the receiver owns
                        // it from here and frees it once its text is copied.
                        delete text;
                    });
                }
            }
        } receiver;
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            while (flooding) {
                kill(getpid(), SIGUSR1);
            }
        });
        receiver.start();
        SignalQueue queue(SIGUSR1);
        for (int i = 0; i < posts; i++) {
            queue.post(static_cast<void*>(new CharString(std::to_string(i).c_str(), true)));
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Further signals nudge the receiver until no post is outstanding, for 60 seconds at most.
        while (SignalQueue::outstanding(SIGUSR1) > 0 && std::chrono::steady_clock::now() < deadline) {
            kill(getpid(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        receiver.signal.stop();
        // The receiver has ended before got is read below, so the vector needs no lock.
        receiver.wait();
        flooding = false;
        flood.join();
        bool inOrder = receiver.got.size() == static_cast<size_t>(posts);
        for (size_t i = 0; inOrder && i < receiver.got.size(); i++) {
            inOrder = receiver.got[i] == std::to_string(i);
        }
        printf("received=%zu in_order=%d left=%zu\n", receiver.got.size(), inOrder, SignalQueue::outstanding(SIGUSR1));
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "received=2000 in_order=1 left=0\n");
}
