// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace VELK {
namespace tool {

/// Closes a stream that was written to and tells whether everything written
/// reached its descriptor: 0 when it did, else the reason (an errno value).
/// The C library forgets why an earlier write failed once its buffer is
/// gone; an empty write to the same descriptor tells most reasons again (a
/// full device, a descriptor not open for writing), a pipe whether its reader
/// left (EPIPE), EIO the others.
inline int closeWritten(FILE* fp) {
    bool failed = ferror(fp) != 0;
    int reason = 0;
    if (fflush(fp) != 0) {
        failed = true;
        reason = errno;
    } else if (failed) {
        errno = 0;
        reason = sys::write(fileno(fp), "", 0) == -1 && errno != 0 ? errno : 0;
        // An empty write to a pipe whose reader left succeeds; the pipe says it.
        struct stat status {};
        pollfd pipe{fileno(fp), POLLOUT, 0};
        if (reason == 0 && sys::fstat(fileno(fp), &status) == 0 && S_ISFIFO(status.st_mode) &&
            sys::poll(&pipe, 1, 0) == 1 && (pipe.revents & POLLERR) != 0) {
            reason = EPIPE;
        }
        reason = reason != 0 ? reason : EIO;
    }
    if (fclose(fp) != 0 && !failed) {
        failed = true;
        reason = errno;
    }
    return failed ? (reason != 0 ? reason : EIO) : 0;
}

/// Makes a program's exit status honest about its standard output, as the
/// standard tools do: at exit, standard output is flushed and closed, and if
/// any write to it failed (a full disk, a closed descriptor) the program says
/// so once on standard error and exits with status 1. Call install() first
/// thing in main.
///
/// A standard descriptor that was closed when the program started is opened
/// on /dev/null first, so that no socket or file the program opens later
/// takes its number and receives its output; standard output is opened for
/// reading only, so that writes to it still fail and are reported.
///
/// Ownership: takes over standard output at exit (it is closed there).
/// Errors: nothing is thrown; a failure shows as the message and status 1.
/// Thread-safety: install() belongs at the top of main, before any thread.
/// A program killed by a signal ends with that signal's status and no check.
/// \ingroup tools
class OutputCheck {
public:
    /// Reopens closed standard descriptors and registers the check at exit.
    static void install() {
        // Twice would close standard output twice at exit.
        static bool installed = false;
        if (installed) {
            return;
        }
        installed = true;
        static const int modes[] = {O_RDONLY, O_RDONLY, O_WRONLY};
        for (int fd = 0; fd <= 2; fd++) {
            if (sys::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
                // open(2) takes the lowest free number, and the ones below
                // fd are open by now: the descriptor lands on fd itself and
                // stays open for the program's life, so nothing owns it.
                int opened = sys::open("/dev/null", modes[fd]);
                if (opened >= 0 && opened != fd) {
                    // Only if something else took a number meanwhile; the
                    // spare /dev/null descriptor is harmless.
                    sys::dup2(opened, fd);
                }
            }
        }
        atexit(check);
    }

    /// Makes a reader that goes away a write error (EPIPE, reported as any
    /// other) instead of a silent death by SIGPIPE. A handler the program
    /// set is left alone; children get the default back at exec.
    static void reportBrokenPipe() {
        struct sigaction current {};
        if (sys::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
            (current.sa_flags & SA_SIGINFO) == 0) {
            ::signal(SIGPIPE, SIG_IGN);
        }
    }

    /// The check itself: true when everything written to standard output
    /// reached its descriptor. Reports the failure on standard error.
    static bool flushed() {
        int reason = closeWritten(stdout);
        if (reason != 0) {
            fprintf(stderr, "%s: write error: %s\n", escapeText(program_invocation_short_name).c_str(),
                    sys::errorText(reason));
            fflush(stderr);
        }
        return reason == 0;
    }

private:
    static void check() {
        if (!flushed()) {
            _exit(EXIT_FAILURE);
        }
    }
};

} // namespace tool
} // namespace VELK
