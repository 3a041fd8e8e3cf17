// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>
#include <velk++/SignalSet.h>

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace VELK {

// A set of exactly one signal. Making the object blocks that signal in the
// calling thread, so the signal waits here instead of being delivered.
class Signal : public CommonObject {
public:
    explicit Signal(int signo) {
        sigset.emptify();
        sigset.add(signo);
        sigset.block();
    }

    int wait(siginfo_t& info) { return sigset.wait(info); }
    int wait(int& signo) { return sigset.wait(signo); }

    // A wait of at most seconds + nanoseconds; -1 with errno EAGAIN on time-out.
    int wait(siginfo_t& info, int seconds, int nanoseconds) {
        timespec timeout;
        timeout.tv_sec = seconds;
        timeout.tv_nsec = nanoseconds;
        return sigset.wait(info, timeout);
    }

    using CommonObject::toString;

    // The name of a signal number; "" for a number without one.
    static const char* toString(int signo) {
        static const Table table = makeTable();
        KeyNamePairs<int> names(table.rows, ROWS);
        return names.match(signo);
    }

    static void ignore(int signo) { ::signal(signo, SIG_IGN); }

    // Sends signo to the process pid (kill(2)); the result is the system call's.
    static int raise(int pid, int signo) { return ::kill(static_cast<pid_t>(pid), signo); }

private:
    static const int ROWS = 62;

    struct Table {
        Pair<int, const char*> rows[ROWS];
    };

    // The real-time numbers are the C library's run-time values, so the rows
    // from 32 on are filled when the table is first made (once, thread-safe).
    static Table makeTable() {
        static const char* const fixed[31] = {
            "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",   "SIGTRAP", "SIGABRT", "SIGBUS",  "SIGFPE",
            "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2",  "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
            "SIGCHLD", "SIGCONT",   "SIGSTOP", "SIGTSTP",  "SIGTTIN", "SIGTTOU", "SIGURG",  "SIGXCPU",
            "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",   "SIGPWR",  "SIGSYS"};
        static const char* const low[16] = {"SIGRTMIN",    "SIGRTMIN+1",  "SIGRTMIN+2",  "SIGRTMIN+3",
                                            "SIGRTMIN+4",  "SIGRTMIN+5",  "SIGRTMIN+6",  "SIGRTMIN+7",
                                            "SIGRTMIN+8",  "SIGRTMIN+9",  "SIGRTMIN+10", "SIGRTMIN+11",
                                            "SIGRTMIN+12", "SIGRTMIN+13", "SIGRTMIN+14", "SIGRTMIN+15"};
        static const char* const high[15] = {"SIGRTMAX-14", "SIGRTMAX-13", "SIGRTMAX-12", "SIGRTMAX-11", "SIGRTMAX-10",
                                             "SIGRTMAX-9",  "SIGRTMAX-8",  "SIGRTMAX-7",  "SIGRTMAX-6",  "SIGRTMAX-5",
                                             "SIGRTMAX-4",  "SIGRTMAX-3",  "SIGRTMAX-2",  "SIGRTMAX-1",  "SIGRTMAX"};
        Table table;
        int row = 0;
        for (int i = 0; i < 31; i++, row++) {
            table.rows[row].first = i + 1;
            table.rows[row].second = fixed[i];
        }
        const int rtmin = SIGRTMIN;
        const int rtmax = SIGRTMAX;
        for (int i = 0; i < 16; i++, row++) {
            table.rows[row].first = rtmin + i;
            table.rows[row].second = low[i];
        }
        for (int i = 0; i < 15; i++, row++) {
            table.rows[row].first = rtmax - 14 + i;
            table.rows[row].second = high[i];
        }
        return table;
    }

    SignalSet sigset;
};

} // namespace VELK
