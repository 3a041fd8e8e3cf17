// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/EventLoop.h>

#include <chrono>
#include <cstdint>
#include <utility>

namespace VELK {
namespace detail {

/// A descriptor watched on a loop for as long as this object holds it:
/// destroying or reset()ing it unwatches. Move-only.
///
/// Ownership: neither the loop nor the descriptor; the owner declares the
/// descriptor before this handle so that the watch goes first.
/// Thread-safety: the loop's thread only.
class LoopWatch {
public:
    LoopWatch() noexcept = default;
    LoopWatch(EventLoop& eventLoop, int descriptor, uint32_t events, EventLoop::Handler handler) {
        eventLoop.watch(descriptor, events, std::move(handler));
        loop = &eventLoop;
        fd = descriptor;
    }
    LoopWatch(LoopWatch&& other) noexcept : loop(std::exchange(other.loop, nullptr)), fd(std::exchange(other.fd, -1)) {}
    LoopWatch& operator=(LoopWatch&& other) noexcept {
        if (this != &other) {
            reset();
            loop = std::exchange(other.loop, nullptr);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    LoopWatch(const LoopWatch&) = delete;
    LoopWatch& operator=(const LoopWatch&) = delete;
    ~LoopWatch() { reset(); }

    /// Unwatches (also from the watch's own callback).
    void reset() noexcept {
        if (loop != nullptr) {
            loop->unwatch(fd);
            loop = nullptr;
            fd = -1;
        }
    }
    /// Changes the events watched.
    void modify(uint32_t events) {
        if (loop != nullptr) {
            loop->modify(fd, events);
        }
    }
    bool active() const noexcept { return loop != nullptr; }
    explicit operator bool() const noexcept { return active(); }

private:
    EventLoop* loop = nullptr;
    int fd = -1;
};

/// A loop timer for as long as this object holds it: destroying or
/// reset()ing it cancels. Move-only; the loop's thread only.
class LoopTimer {
public:
    LoopTimer() noexcept = default;
    LoopTimer(EventLoop& eventLoop, std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
              EventLoop::TimerHandler handler)
        : loop(&eventLoop), id(eventLoop.addTimer(delay, interval, std::move(handler))) {}
    LoopTimer(LoopTimer&& other) noexcept : loop(std::exchange(other.loop, nullptr)), id(std::exchange(other.id, 0)) {}
    LoopTimer& operator=(LoopTimer&& other) noexcept {
        if (this != &other) {
            reset();
            loop = std::exchange(other.loop, nullptr);
            id = std::exchange(other.id, 0);
        }
        return *this;
    }
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;
    ~LoopTimer() { reset(); }

    /// Cancels the timer (also from its own callback).
    void reset() noexcept {
        if (loop != nullptr) {
            loop->cancelTimer(id);
            loop = nullptr;
            id = 0;
        }
    }
    bool active() const noexcept { return loop != nullptr; }
    explicit operator bool() const noexcept { return active(); }

private:
    EventLoop* loop = nullptr;
    EventLoop::TimerId id = 0;
};

} // namespace detail
} // namespace VELK
