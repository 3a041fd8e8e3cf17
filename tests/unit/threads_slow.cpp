// SPDX-License-Identifier: MIT
// The timer watcher against the real clock: seconds-long by nature.
// ctest-labels: slow
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/Callback.h>
#include <velk++/TimerWatcher.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;

namespace {

class Receiver : public CommonObject {
public:
    explicit Receiver(int delayedCall) : delayedCall(delayedCall), start(std::chrono::steady_clock::now()) {}

    virtual void elapsed(uint64_t expirations) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            values.push_back(expirations);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        if (static_cast<int>(values.size()) == delayedCall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3200));
        }
    }

    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return values.size();
    }

    int delayedCall;
    std::chrono::steady_clock::time_point start;
    std::mutex mutex;
    std::vector<uint64_t> values;
    std::vector<double> times;
};

bool waitForCalls(Receiver& receiver, size_t calls, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (receiver.count() < calls) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

// The first callback comes at once with 1, the next a second later with 1;
// a callback that takes three seconds makes the next one report 3.
TEST(TimerWatcher, CallsBackOncePerSecondAndCountsMissedExpiries) {
    CapturedStdout out;
    Receiver receiver(2);
    TimerWatcher watcher(CLOCK_MONOTONIC, 1, 0);
    watcher.setCallback(&receiver, static_cast<Elapsed>(&Receiver::elapsed));
    watcher.start();
    bool called = waitForCalls(receiver, 3, 10);
    watcher.stop();
    watcher.wait(); // ends after the next expiry, at most a second later
    ASSERT_TRUE(called);
    EXPECT_EQ(out.text().rfind("TimeReceiver::run, start\n", 0), 0u);

    std::lock_guard<std::mutex> lock(receiver.mutex);
    ASSERT_GE(receiver.values.size(), 3u);
    EXPECT_EQ(receiver.values[0], 1u);
    EXPECT_LT(receiver.times[0], 0.5);
    EXPECT_EQ(receiver.values[1], 1u);
    EXPECT_NEAR(receiver.times[1], 1.0, 0.3);
    EXPECT_EQ(receiver.values[2], 3u); // the second callback slept 3.2 s
    EXPECT_NEAR(receiver.times[2], 4.2, 0.4);
}

TEST(TimerWatcher, ExpiriesBeforeStartAreReportedByTheFirstRead) {
    Receiver receiver(0);
    TimerWatcher watcher(CLOCK_MONOTONIC, 0, 200 * 1000 * 1000);
    watcher.setCallback(&receiver, static_cast<Elapsed>(&Receiver::elapsed));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    CapturedStdout out;
    watcher.start();
    bool called = waitForCalls(receiver, 1, 5);
    watcher.stop();
    watcher.wait();
    ASSERT_TRUE(called);
    std::lock_guard<std::mutex> lock(receiver.mutex);
    EXPECT_GE(receiver.values[0], 5u); // armed at construction: 1 at once + 5 periods of 0.2 s
    EXPECT_LE(receiver.values[0], 7u);
}

// A moved timer watcher keeps its timer and callback; assignment takes the
// timer over; a running watcher refuses both, and neither side changes.
TEST(TimerWatcher, MovesTakeTheTimerOverAndARunningWatcherRefuses) {
    CapturedStdout out;
    Receiver receiver(-1);
    TimerWatcher first(CLOCK_MONOTONIC, 0, 50 * 1000 * 1000);
    first.setCallback(&receiver, static_cast<Elapsed>(&Receiver::elapsed));
    TimerWatcher moved(std::move(first));
    TimerWatcher target(CLOCK_MONOTONIC, 5, 0);
    target = std::move(moved);
    target.start();
    EXPECT_TRUE(waitForCalls(receiver, 2, 30));
    TimerWatcher idle(CLOCK_MONOTONIC, 5, 0);
    EXPECT_THROW(idle = std::move(target), Exception);
    EXPECT_THROW(TimerWatcher stolen(std::move(target)), Exception);
    target.stop();
    target.wait();
    EXPECT_GE(receiver.count(), 2u);
}
