// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SignalSet.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace VELK {

// One POSIX thread. A subclass overrides run(); the owner calls start() and,
// before the object goes away, wait(). Nothing here stops a running run():
// every subclass keeps its own stop flag.
class Thread : public CommonObject {
public:
    Thread() : threadId(notStarted()) {}

    // Neither joins nor cancels: the owner has waited already.
    ~Thread() override {}

    int start(pthread_attr_t* attr = nullptr) {
        pthread_t created;
        if (pthread_create(&created, attr, start_routine, this) != 0) {
            throw Exception("%s (%d) %s: Failed to create a thread.", VELK_HERE);
        }
        threadId = created;
        return 0;
    }

    static void* start_routine(void* thread) {
        if (thread != nullptr) {
            Thread* self = static_cast<Thread*>(thread);
            self->threadId = pthread_self();
            self->run();
        }
        return nullptr;
    }

    virtual void run() { puts("Thread::run"); }

    // Joins once; a second call, or one on a thread never started, returns at once.
    virtual void wait() {
        if (!pthread_equal(threadId, notStarted())) {
            pthread_join(threadId, nullptr);
            threadId = notStarted();
        }
    }

    pthread_t getThreadId() { return threadId; }

    void sleep(int seconds) { ::sleep(static_cast<unsigned int>(seconds)); }

    // Whole seconds are split off: nanosleep refuses 1000 ms and more in tv_nsec.
    void sleepMilliSec(int msec) {
        if (msec <= 0) {
            return;
        }
        timespec interval;
        interval.tv_sec = msec / 1000;
        interval.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
        nanosleep(&interval, nullptr);
    }

    void sleep(timespec& interval) { nanosleep(&interval, nullptr); }

    // Ends the calling thread, which must be this object's own.
    void exit(void* value) { pthread_exit(value); }

    void cancel() {
        if (!pthread_equal(threadId, notStarted())) {
            pthread_cancel(threadId);
        }
    }

    static void signalMask(int how, SignalSet& set, sigset_t* oldset) {
        sigset_t mask = set.getSet();
        if (pthread_sigmask(how, &mask, oldset) != 0) {
            throw Exception("%s (%d) %s: pthread_sigmask error", VELK_HERE);
        }
    }

    static void block(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_BLOCK, set, oldset); }
    static void unblock(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_UNBLOCK, set, oldset); }
    static void setmask(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_SETMASK, set, oldset); }

protected:
    static pthread_t notStarted() { return static_cast<pthread_t>(-1); }

    pthread_t threadId;
};

} // namespace VELK
