// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace VELK {
namespace detail {

/// Tells whoever listens that a descriptor is about to be closed.
///
/// The library's descriptor owners call closing(fd) just before close(2), so
/// an event loop watching that number can drop its registration while the
/// number still names the watched file (afterwards it may name another).
///
/// Ownership: the listeners are not owned; each removes itself before it
/// goes. Errors: none; errno is kept across closing(). Thread-safety: every
/// call may come from any thread; closing() costs one atomic load while
/// nobody listens. A listener must not close descriptors itself.
class CloseHook {
public:
    using Listener = void (*)(void* context, int fd);

    /// Hands fd to every listener.
    static void closing(int fd) {
        State& state = get();
        if (state.count.load(std::memory_order_acquire) == 0) {
            return;
        }
        int saved = errno;
        std::lock_guard<std::mutex> guard(state.lock);
        for (const auto& listener : state.listeners) {
            listener.first(listener.second, fd);
        }
        errno = saved;
    }

    /// Adds a listener for context.
    static void listen(Listener listener, void* context) {
        State& state = get();
        std::lock_guard<std::mutex> guard(state.lock);
        state.listeners.emplace_back(listener, context);
        state.count.store(state.listeners.size(), std::memory_order_release);
    }

    /// Removes the listener of context; after it returns, none of its calls runs.
    static void ignore(void* context) {
        State& state = get();
        std::lock_guard<std::mutex> guard(state.lock);
        auto& all = state.listeners;
        all.erase(std::remove_if(all.begin(), all.end(), [context](const auto& l) { return l.second == context; }),
                  all.end());
        state.count.store(all.size(), std::memory_order_release);
    }

private:
    struct State {
        std::atomic<size_t> count{0};
        std::mutex lock;
        std::vector<std::pair<Listener, void*>> listeners;
    };

    // Never destroyed: descriptors are still closed by static destructors.
    static State& get() {
        static State* state = new State;
        return *state;
    }
};

} // namespace detail
} // namespace VELK
