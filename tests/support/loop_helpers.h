// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the tests that drive an EventLoop by hand.

#include "velk_sockets.h" // openDescriptors()

#include <velk++/EventLoop.h>

#include <chrono>
#include <functional>
#include <stdexcept>

namespace velktest {

// Runs the loop turn by turn until done() holds, within a generous bound;
// false when the bound passed. With thrown, the std::runtime_error a
// callback throws is counted and the loop run again; without, it leaves.
inline bool runUntil(VELK::EventLoop& loop, const std::function<bool()>& done, int* thrown = nullptr,
                     std::chrono::seconds bound = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        try {
            loop.runOnce(10);
        } catch (const std::runtime_error&) {
            if (thrown == nullptr) {
                throw;
            }
            (*thrown)++;
        }
    }
    return true;
}

} // namespace velktest
