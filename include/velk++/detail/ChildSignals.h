// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/System.h>

#include <csignal>

namespace VELK {
namespace detail {

/// In a child just forked: no signal blocked and every disposition the
/// default, so that none of the parent's handlers runs there. Only
/// async-signal-safe calls.
inline void defaultSignalsInChild() {
    sigset_t none;
    sigemptyset(&none);
    sys::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction initial = {};
    initial.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++) {
        sys::sigaction(sig, &initial, nullptr);
    }
}

} // namespace detail
} // namespace VELK
