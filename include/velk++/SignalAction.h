// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <csignal>
#include <cstring>

namespace VELK {

// Installs a plain handler for one signal. The handler stays installed after
// the object is gone. It runs inside whatever the interrupted thread was doing,
// so it may call only async-signal-safe functions (write(2), not printf).
class SignalAction : public CommonObject {
public:
    SignalAction(int signo, sighandler_t handler, unsigned long flags, struct sigaction* oldaction) {
        memset(&action, 0, sizeof(action));
        if (handler == nullptr) {
            throw Exception("%s (%d) %s: Invalid argument: sighandler is NULL.", VELK_HERE);
        }
        action.sa_handler = handler;
        action.sa_flags = static_cast<int>(flags);
        sigaction(signo, &action, oldaction);
    }

private:
    struct sigaction action;
};

} // namespace VELK
