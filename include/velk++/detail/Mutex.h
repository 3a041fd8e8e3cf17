// SPDX-License-Identifier: MIT
#pragma once

#include <pthread.h>

namespace VELK {
namespace detail {

/// A plain mutex for short critical sections, with its scoped guard.
///
/// It spares the hot headers <mutex>, which costs every file that includes
/// them a tenth of a second of compile time for one lock. Not recursive, not
/// movable; lock() and unlock() cannot fail on a default mutex used as
/// intended (an unlock by its owner, no recursion), so they report nothing.
/// Thread-safety: that is its purpose.
class Mutex {
public:
    Mutex() noexcept = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    ~Mutex() { pthread_mutex_destroy(&handle); }

    void lock() noexcept { pthread_mutex_lock(&handle); }
    void unlock() noexcept { pthread_mutex_unlock(&handle); }

private:
    pthread_mutex_t handle = PTHREAD_MUTEX_INITIALIZER;
};

/// Holds a Mutex for its scope.
class MutexGuard {
public:
    explicit MutexGuard(Mutex& held) noexcept : mutex(held) { mutex.lock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    ~MutexGuard() { mutex.unlock(); }

private:
    Mutex& mutex;
};

} // namespace detail
} // namespace VELK
