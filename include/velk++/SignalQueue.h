// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace VELK {

// Posts one signal with a value to one process (sigqueue). A pointer value
// means something only inside the posting process; a receiver that takes one
// must check that the signal was queued by its own process (si_code SI_QUEUE,
// si_pid its own pid), since any process may queue any value.
class SignalQueue : public CommonObject {
public:
    explicit SignalQueue(int sig_) : pid(getpid()), sig(sig_) {}
    SignalQueue(pid_t pid_, int sig_) : pid(pid_), sig(sig_) {}

    void post(sigval_t value) {
        if (sigqueue(pid, sig, value) < 0) {
            throw Exception("%s (%d) %s: Failed to sigqueueu", VELK_HERE);
        }
    }

    void post(int value) {
        sigval_t v;
        v.sival_ptr = nullptr;
        v.sival_int = value;
        post(v);
    }

    void post(void* value) {
        sigval_t v;
        v.sival_ptr = value;
        post(v);
    }

    pid_t getPid() const { return pid; }
    int getSignal() const { return sig; }

private:
    pid_t pid;
    int sig;
};

} // namespace VELK
