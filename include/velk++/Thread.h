// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SignalSet.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace VELK {

/// One POSIX thread. A subclass overrides run(); the owner calls start() and,
/// before the object goes away, wait(). Nothing here stops a running run():
/// every subclass keeps its own stop flag.
///
/// Ownership: the object holds at most one thread at a time, from start()
/// until wait() has joined it; the destructor neither joins nor cancels, so
/// the owner must wait() first. Errors: start() throws when the thread cannot
/// be made or one is still held; the mask calls throw when pthread_sigmask
/// fails. Thread-safety: start(), wait(), cancel() and getThreadId() may be
/// called from any thread at once; any number of concurrent wait() calls all
/// return once the thread has ended, and it is joined exactly once.
/// \ingroup threads
class Thread : public CommonObject {
public:
    /// A thread object with no thread yet.
    Thread() : threadId(notStarted()), started(false), joining(false) {}

    /// Takes over an object that holds no thread; a started one cannot move
    /// (its thread runs on the old address) and throws.
    Thread(Thread&& other) : CommonObject(other), threadId(notStarted()), started(false), joining(false) {
        std::lock_guard<std::mutex> guard(other.life);
        if (other.started) {
            sys::reject(EBUSY, VELK_HERE, "Invalid argument: a started thread cannot be moved");
        }
    }

    /// As the move constructor: throws when either object holds a started thread.
    Thread& operator=(Thread&& other) {
        if (this != &other) {
            std::scoped_lock guard(life, other.life);
            if (started || other.started) {
                sys::reject(EBUSY, VELK_HERE, "Invalid argument: a started thread cannot be moved");
            }
            CommonObject::operator=(other);
        }
        return *this;
    }

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    /// Neither joins nor cancels: the owner has waited already.
    ~Thread() override {}

    /// Starts run() in a new thread; 0 on success. A second start() before
    /// wait() has joined the first thread throws.
    int start(pthread_attr_t* attr = nullptr) {
        // Held across pthread_create so that the new thread, which takes the
        // lock once before run(), always sees its own id stored.
        std::lock_guard<std::mutex> guard(life);
        if (started) {
            sys::reject(EBUSY, VELK_HERE, "Failed to create a thread. It is already running.");
        }
        pthread_t created;
        int result = sys::pthread_create(&created, attr, start_routine, this);
        if (result != 0) {
            sys::reject(result, VELK_HERE, "Failed to create a thread.");
        }
        threadId = created;
        started = true;
        return 0;
    }

    /// The body of every thread: runs the object's run().
    static void* start_routine(void* thread) {
        if (thread != nullptr) {
            Thread* self = static_cast<Thread*>(thread);
            { std::lock_guard<std::mutex> guard(self->life); }
            self->run();
        }
        return nullptr;
    }

    /// What the thread does; this one prints "Thread::run".
    virtual void run() { puts("Thread::run"); }

    /// Returns once the thread has ended; at once when none was started, it
    /// was joined already, or it is called from the thread itself.
    virtual void wait() {
        std::unique_lock<std::mutex> lock(life);
        if (!started || pthread_equal(pthread_self(), threadId)) {
            return;
        }
        if (joining) {
            ended.wait(lock, [this] { return !joining; });
            return;
        }
        joining = true;
        pthread_t joined = threadId;
        lock.unlock();
        pthread_join(joined, nullptr);
        lock.lock();
        started = false;
        joining = false;
        threadId = notStarted();
        ended.notify_all();
    }

    /// The id of the running thread; not meaningful when none runs.
    pthread_t getThreadId() {
        std::lock_guard<std::mutex> guard(life);
        return threadId;
    }

    /// True when called from this object's own thread.
    bool isOwnThread() {
        std::lock_guard<std::mutex> guard(life);
        return started && pthread_equal(pthread_self(), threadId);
    }

    /// Sleeps whole seconds, all of them even when signals come meanwhile
    /// (their handlers still run at once); nothing for 0 or less.
    // To an absolute deadline: a storm of signals neither cuts the sleep
    // short nor stretches it the way restarting with the time left would.
    void sleep(int seconds) {
        if (seconds <= 0) {
            return;
        }
        timespec deadline;
        if (sys::clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) {
            ::sleep(static_cast<unsigned int>(seconds)); // no clock: as near as can be
            return;
        }
        deadline.tv_sec += seconds;
        while (sys::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }

    /// Sleeps msec milliseconds; nothing for 0 or less.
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

    /// Sleeps the given interval.
    void sleep(timespec& interval) { nanosleep(&interval, nullptr); }

    /// Ends the calling thread, which must be this object's own.
    void exit(void* value) { pthread_exit(value); }

    /// Asks the running thread to cancel; nothing when none runs.
    void cancel() {
        std::lock_guard<std::mutex> guard(life);
        if (started && !joining) {
            pthread_cancel(threadId);
        }
    }

    /// pthread_sigmask(how, set, oldset) for the calling thread; throws on failure.
    static void signalMask(int how, SignalSet& set, sigset_t* oldset) {
        sigset_t mask = set.getSet();
        int result = sys::pthread_sigmask(how, &mask, oldset);
        if (result != 0) {
            sys::reject(result, VELK_HERE, "pthread_sigmask error");
        }
    }

    /// Blocks the set's signals in the calling thread.
    static void block(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_BLOCK, set, oldset); }
    /// Unblocks the set's signals in the calling thread.
    static void unblock(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_UNBLOCK, set, oldset); }
    /// Makes the set the calling thread's mask.
    static void setmask(SignalSet& set, sigset_t* oldset = nullptr) { signalMask(SIG_SETMASK, set, oldset); }

protected:
    /// The id kept while no thread is held.
    static pthread_t notStarted() { return static_cast<pthread_t>(-1); }

    /// The held thread's id; written by start() and wait() under the lock.
    pthread_t threadId;

private:
    std::mutex life;
    std::condition_variable ended;
    bool started;
    bool joining;
};

} // namespace VELK
