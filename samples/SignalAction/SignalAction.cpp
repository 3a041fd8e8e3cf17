// SPDX-License-Identifier: MIT
// Installs an interrupt handler and runs a worker thread that prints once a
// second; an interrupt prints the handler's line and the program goes on.
#include <velk++/Exception.h>
#include <velk++/SignalAction.h>
#include <velk++/Thread.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

using namespace VELK;

class WorkerThread : public Thread {
public:
    WorkerThread() : looping(true) {}

    // Runs inside whatever the interrupted thread was doing, perhaps in the
    // middle of a printf on stdout, so it writes with write(2) only.
    static void handler(int signo) {
        (void)signo;
        static const char line[] = "WorkerThread::handler called.\n";
        ssize_t written = write(STDOUT_FILENO, line, sizeof(line) - 1);
        (void)written;
    }

    void run() override {
        while (looping) {
            puts("WorkerThread::run, Do something");
            Thread::sleep(1);
        }
    }

private:
    bool looping;
};

#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // Line by line, so that a reader on a pipe sees each line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        SignalAction action(SIGINT, WorkerThread::handler, SA_RESTART, nullptr);

        WorkerThread worker;
        worker.start();
        worker.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
