// SPDX-License-Identifier: MIT
// Forks; the child writes ten values to an eventfd, one a second, and the
// parent reads the counter and prints what it gets until it is stopped.
#include <velk++/EventDescriptor.h>
#include <velk++/Exception.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <sys/prctl.h>
#include <unistd.h>

using namespace VELK;

#include <velk++/sys/Error.h>
#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // Line by line: both processes share the pipe a reader is on, and the
    // child's buffer must not be copied into the parent by fork().
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        EventDescriptor counter(0u, 0);

        pid_t parent = getpid();
        pid_t pid = fork();
        if (pid == -1) {
            sys::fail(errno, VELK_HERE, "Failed to fork: ");
        }
        if (pid > 0) {
            for (;;) {
                try {
                    uint64_t value = 0;
                    counter.read(value);
                    printf("Parent proccess read %llu\n", static_cast<unsigned long long>(value));
                } catch (Exception& e) {
                    e.display();
                }
            }
        }

        // The child ends with its parent, however the parent was ended; if
        // the parent went before the request was made, end now.
        if (sys::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
            sys::fail(errno, VELK_HERE, "Failed to prctl: ");
        }
        if (getppid() != parent) {
            _exit(0);
        }
        EventDescriptor writer(counter.getFD());
        for (uint64_t value = 123456789; value <= 123456798; value++) {
            sleep(1);
            printf("Child process write  %llu\n", static_cast<unsigned long long>(value));
            writer.write(value);
        }
        writer.close();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
