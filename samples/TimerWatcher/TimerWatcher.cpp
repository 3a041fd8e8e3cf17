// SPDX-License-Identifier: MIT
// Runs a one-second timer thread that calls back into a worker object, which
// prints the count of expiries and the monotonic clock, until stopped.
#include <velk++/Callback.h>
#include <velk++/Clock.h>
#include <velk++/Exception.h>
#include <velk++/Thread.h>
#include <velk++/TimerWatcher.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

using namespace VELK;

class WorkerThread : public Thread {
public:
    explicit WorkerThread(int clockId) : looping(true), clock(clockId) {}

    // Called from the watcher's thread; it touches only the clock.
    virtual void elapsed(uint64_t expirations) {
        printf("WorkerThread::elapsed called. %llu\n", static_cast<unsigned long long>(expirations));
        clock.display();
    }

    void run() override {
        while (looping) {
            sleep(1);
        }
    }

private:
    bool looping;
    Clock clock;
};

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // Line by line, so that a reader on a pipe sees each line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        TimerWatcher watcher(CLOCK_MONOTONIC, 1, 0);
        WorkerThread worker(CLOCK_MONOTONIC);
        watcher.setCallback(&worker, static_cast<Elapsed>(&WorkerThread::elapsed));

        watcher.start();
        worker.start();
        watcher.wait();
        worker.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
