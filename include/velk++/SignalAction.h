// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace VELK {

/// Installs a plain handler for one signal. The handler stays installed after
/// the object is gone. It runs inside whatever the interrupted thread was doing,
/// so it may call only async-signal-safe functions (write(2), not printf).
///
/// Ownership: keeps a copy of the disposition it installed. Errors: a null
/// handler throws; a number the kernel refuses (no signal, SIGKILL, SIGSTOP)
/// throws with the system's error text (EINVAL). Thread-safety: sigaction is
/// process-wide; the object itself is not shared.
/// \ingroup threads
class SignalAction : public CommonObject {
public:
    /// Installs handler for signo with flags; oldaction (may be null) gets the old one.
    SignalAction(int signo, sighandler_t handler, unsigned long flags, struct sigaction* oldaction) {
        memset(&action, 0, sizeof(action));
        if (handler == nullptr) {
            sys::reject(0, VELK_HERE, "Invalid argument: sighandler is NULL.");
        }
        action.sa_handler = handler;
        action.sa_flags = static_cast<int>(flags);
        if (sys::sigaction(signo, &action, oldaction) != 0) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to sigaction for signal %d: ", signo);
        }
    }

private:
    struct sigaction action;
};

} // namespace VELK
