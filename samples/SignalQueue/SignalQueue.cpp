// SPDX-License-Identifier: MIT
// Passes text objects from a sender thread to a receiver thread of the same
// process through queued SIGUSR1 signals, one a second, until stopped.
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/Signal.h>
#include <velk++/SignalQueue.h>
#include <velk++/SignalSet.h>
#include <velk++/Thread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

using namespace VELK;

class SignalSender : public Thread {
public:
    explicit SignalSender(int signo) : looping(true), queue(signo) {}

    void run() override {
        for (int i = 0; looping; i++) {
            sleep(1);
            char buffer[128];
            snprintf(buffer, sizeof(buffer), "Hello world %d", i);
            CharString* text = new CharString(buffer, true);
            printf("SignalSender::run(); post \"%s\"\n", text->toString());
            try {
                queue.post(text); // the receiver takes the string over
            } catch (Exception& e) {
                // Not posted, so still ours; the next turn tries again.
                delete text;
                e.display();
            }
        }
    }

private:
    bool looping;
    SignalQueue queue;
};

class SignalReceiver : public Thread {
public:
    explicit SignalReceiver(int signo) : looping(true), signal(signo), signo(signo) {}

    void run() override {
        while (looping) {
            try {
                siginfo_t info;
                memset(&info, 0, sizeof(info));
                int got = signal.waitUnlessStopped(info);
                if (got == 0) {
                    break; // stopped
                }
                if (got == -1) {
                    fprintf(stderr, "SignalReceiver::run(); wait failed: %s\n", sys::errorText(errno));
                    break;
                }
                const char* name = Signal::toString(info.si_signo);
                if (info.si_signo != signo) {
                    printf("Unexpcted signal %d %s\n", info.si_signo, name);
                    continue;
                }
                // The value in the siginfo is never taken: any process can
                // forge it, and a merged SIGUSR1 loses it. Every post this
                // process made and nobody took yet is handed over instead.
                SignalQueue::Received received = SignalQueue::takePosts(info, [&](void* post) {
                    CharString* text = static_cast<CharString*>(post);
                    printf("SignalReceiver::run(); Got a signal %d %s  value = \"%s\"\n", info.si_signo, name,
                           text->toString());
                    delete text;
                });
                if (received.forged) {
                    fprintf(stderr,
                            "SignalReceiver::run(); ignored a value this process did not post: %p from pid %d\n",
                            info.si_value.sival_ptr, static_cast<int>(info.si_pid));
                }
            } catch (Exception& e) {
                e.display();
            }
        }
    }

    // Ends run() at once, also while it waits.
    void stop() {
        looping = false;
        signal.stop();
    }

private:
    std::atomic<bool> looping;
    Signal signal;
    int signo;
};

#include <velk++/sys/Error.h>
#include <velk++/tool/OutputCheck.h>

int main() {
    VELK::tool::OutputCheck::install();
    // Line by line, so that a reader on a pipe sees each line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        // Blocked before any thread starts, so every thread inherits the mask
        // and a posted SIGUSR1 waits for the receiver's sigwaitinfo.
        SignalSet set;
        set.add(SIGUSR1);
        Thread::block(set);

        SignalSender sender(SIGUSR1);
        sender.start();

        SignalReceiver receiver(SIGUSR1);
        receiver.start();

        receiver.wait();
        sender.wait();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
