// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/LinePrinter.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/FileAccessEventMetaData.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/System.h>
#include <velk++/Thread.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {

/// A thread that watches every file of one mount through fanotify, allows
/// every open the kernel submits for permission and prints a numbered line
/// per event. Needs administrator rights.
///
/// Every opener on the mount waits for its answer, so the thread that reads
/// the events answers them before anything that can block or be slow: paths
/// are looked up after the answers of a batch went out, and the lines go to
/// printing threads through bounded queues, one per stream, so a warning is
/// never stuck behind blocked standard output (detail::LinePrinter). When
/// output stalls, lines are dropped and counted, never waited for. A path
/// that cannot be read still gets its numbered line, the reason in its place.
///
/// The kernel makes a descriptor in this process for every event it hands
/// over, and denies an open itself when it cannot. So each read asks for no
/// more events than there are free descriptors, and the constructor raises
/// the process's soft RLIMIT_NOFILE to its hard limit (a process-wide
/// change: code that still uses select() must not meet descriptors past
/// FD_SETSIZE).
///
/// The loop polls the fanotify descriptor and a private wake-up counter:
/// stop() rings the counter, because closing a descriptor does not wake a
/// poll() in another thread.
///
/// Without the thread, readEvents() reads what is ready and hands typed
/// events to callbacks, printing nothing; getNotifierFD() is the descriptor
/// to watch for readability.
///
/// Ownership: owns the fanotify descriptor and the wake-up counter, and the
/// descriptors of the events it reads (closed once handled). Errors: the
/// constructor throws when fanotify_init or fanotify_mark fails; run()
/// displays the failures of one batch and goes on; readEvents() throws.
/// Moving a watcher whose thread runs is a programming error (asserted).
/// Thread-safety: stop() from any thread; readEvents() from one thread at a
/// time, never while run() runs.
/// \ingroup watchers
class FileAccessWatcher : public Thread {
public:
    /// One file event as readEvents() hands it on.
    struct Event {
        /// The path of the file; empty in the decision callback (it is looked
        /// up after the answer), and when the kernel gave no descriptor or the
        /// path could not be read.
        std::string path;
        /// The process that caused the event.
        int pid = 0;
        /// The event bits (FAN_OPEN_PERM, FAN_CLOSE_WRITE, FAN_Q_OVERFLOW, ...).
        uint64_t mask = 0;
        /// The event's descriptor while the callbacks run (the watcher closes
        /// it afterwards), or FAN_NOFD when the kernel gave none.
        int fd = FAN_NOFD;
    };

    /// The answer to a permission event.
    enum class Decision {
        ALLOW, ///< let the open go on
        DENY   ///< the opener gets EPERM
    };

    /// Decides a permission event; called before anything else is done with it.
    using Decide = std::function<Decision(const Event&)>;
    /// Receives an event once it is answered and its path is known.
    using Receive = std::function<void(const Event&)>;

    /// Watches the mount holding `mountPoint`; throws when fanotify refuses.
    explicit FileAccessWatcher(const char* mountPoint) : FileAccessWatcher() { mark(mountPoint); }

    /// Watches the mount holding `mountPoint`; throws when fanotify refuses.
    explicit FileAccessWatcher(std::string_view mountPoint) : FileAccessWatcher() {
        mark(std::string(mountPoint).c_str());
    }

    /// Takes over the descriptors of a watcher whose thread is not running;
    /// throws, and changes nothing, when it runs.
    FileAccessWatcher(FileAccessWatcher&& other)
        : Thread(std::move(other)), fd(other.fd.exchange(-1)), sleepmsec(other.sleepmsec.load()), index(other.index),
          looping(true), wake(std::move(other.wake)), printer(wake.getFD()) {
        other.printer.setWakeDescriptor(-1);
    }

    /// Closes this watcher's descriptors and takes over those of one whose
    /// thread is not running; throws, and changes neither, when either runs.
    FileAccessWatcher& operator=(FileAccessWatcher&& other) {
        if (this == &other) {
            return *this;
        }
        Thread::operator=(std::move(other));
        close();
        fd.store(other.fd.exchange(-1));
        wake = std::move(other.wake);
        printer.setWakeDescriptor(wake.getFD());
        other.printer.setWakeDescriptor(-1);
        sleepmsec = other.sleepmsec.load();
        index = other.index;
        looping = true;
        starved = false;
        return *this;
    }

    FileAccessWatcher(const FileAccessWatcher&) = delete;
    FileAccessWatcher& operator=(const FileAccessWatcher&) = delete;

    /// Stops the thread and closes the descriptors.
    ~FileAccessWatcher() override { stop(); }

    /// The fanotify descriptor, -1 once closed.
    int getNotifierFD() { return fd; }
    /// Sets the pause before each poll, in milliseconds.
    void setSleepMilliSec(int msec) { sleepmsec = msec; }
    /// The number of event lines made so far (printed or dropped).
    uint64_t getIndex() { return index; }

    /// Ends the loop. From another thread it also waits for the loop to end
    /// before closing, so the descriptor is never closed under the watcher;
    /// from the watcher's own thread the close is left to the owner.
    void stop() {
        looping = false;
        wake.ring();
        if (pthread_equal(pthread_self(), threadId)) {
            return;
        }
        Thread::wait();
        close();
    }

    /// Closes the fanotify descriptor.
    void close() {
        int closing = fd.exchange(-1);
        if (closing != -1) {
            sys::close(closing);
        }
    }

    /// The watcher's loop: answers, and prints through the printing thread.
    void run() override {
        int watched = fd;
        pollfd set[2];
        set[0].fd = watched;
        set[0].events = POLLIN;
        set[1].fd = wake.getFD();
        set[1].events = POLLIN;
        try {
            printer.begin();
        } catch (Exception& e) {
            e.display(); // no printer yet, so nothing else prints
            return;
        }
        while (looping) {
            sleepMilliSec(sleepmsec);
            set[0].revents = set[1].revents = 0;
            int ready = sys::poll(set, 2, -1);
            if (ready == -1) {
                if (errno == EINTR) {
                    continue;
                }
                printer.post(2, std::string("poll: ") + sys::errorText(errno));
                break;
            }
            if (!looping) {
                break;
            }
            if ((set[0].revents & POLLIN) != 0) {
                try {
                    turn(watched);
                } catch (Exception& e) {
                    printer.post(1, e.toString());
                }
            } else if ((set[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                break; // the descriptor is gone: nothing more will come
            }
        }
        printer.finish();
    }

    /// Reads the events that are ready (none: returns 0 at once) and hands
    /// them on, printing nothing. Each permission event is answered first,
    /// by decide (allow when it is empty); only then are the paths looked up
    /// and receive (when set) called per event, in order. Returns the number
    /// of events read. Returns 0 without reading while no descriptor is free
    /// for an event (the events wait in the kernel). Throws on a failed read
    /// or answer, and rethrows what a callback threw, after the whole batch
    /// was answered and its descriptors closed.
    size_t readEvents(const Decide& decide, const Receive& receive) {
        std::exception_ptr thrown;
        auto keep = [&thrown] {
            if (!thrown) {
                thrown = std::current_exception();
            }
        };
        auto allow = [&](const FileAccessEventMetaData::Description& description) {
            if (!decide) {
                return true;
            }
            try {
                return decide(toEvent(description)) == Decision::ALLOW;
            } catch (...) {
                keep();
                return true; // as with no decision at all
            }
        };
        auto settle = [&](const FileAccessEventMetaData::Description& description) {
            FileDescriptor file(description.fd); // closed once settled, whatever happens
            Event event = toEvent(description);
            if (description.fd >= 0) {
                try {
                    event.path = FileAccessEventMetaData::resolvePath(description.fd);
                } catch (Exception&) {
                    // A file whose link cannot be read is handed on without a path.
                }
            }
            if (receive) {
                try {
                    receive(event);
                } catch (...) {
                    keep();
                }
            }
        };
        auto problem = [&keep](Exception&) { keep(); };
        size_t count = 0;
        try {
            count = readBatch(fd, freeDescriptors(), allow, settle, problem, true);
        } catch (...) {
            keep();
        }
        if (thrown) {
            std::rethrow_exception(thrown);
        }
        return count;
    }

    /// Descriptor numbers this process can still open under its
    /// RLIMIT_NOFILE (SIZE_MAX when there is no limit or it cannot be told).
    static size_t freeDescriptors() {
        rlimit limit;
        if (sys::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
            return SIZE_MAX;
        }
        size_t most = static_cast<size_t>(limit.rlim_cur);
        if (most <= EXACT_COUNT_LIMIT) {
            // The limit bounds the numbers, not the count: a descriptor numbered
            // past it takes no room. poll() tells each closed number (POLLNVAL)
            // and opens nothing, so it makes no fanotify event either.
            std::vector<pollfd> probe(most);
            for (size_t number = 0; number < most; number++) {
                probe[number].fd = static_cast<int>(number);
                probe[number].events = 0;
                probe[number].revents = 0;
            }
            if (sys::poll(probe.data(), static_cast<nfds_t>(most), 0) >= 0) {
                size_t closed = 0;
                for (const pollfd& entry : probe) {
                    closed += (entry.revents & POLLNVAL) != 0 ? 1 : 0;
                }
                return closed;
            }
        }
        // With a large limit, the count of all open descriptors (the size of
        // /proc/self/fd, Linux 6.2 on; stat() opens nothing) errs on the safe side.
        struct stat folder;
        if (sys::stat("/proc/self/fd", &folder) == 0 && folder.st_size > 0) {
            size_t open = static_cast<size_t>(folder.st_size);
            return most > open ? most - open : 0;
        }
        return SIZE_MAX;
    }

    /// The events one read may ask for when `free` descriptors are free: a
    /// few stay for the rest of the process (another thread's open, a pipe a
    /// library makes) when there are enough to spare.
    static size_t eventsFor(size_t free) {
        size_t most = static_cast<size_t>(FileAccessEventMetaData::BUF_LEN) / sizeof(fanotify_event_metadata);
        size_t room = free > SPARE_DESCRIPTORS ? free - SPARE_DESCRIPTORS : free;
        return room < most ? room : most;
    }

    /// Up to this limit the free descriptors are counted number by number.
    static const size_t EXACT_COUNT_LIMIT = 4096;
    /// Descriptors a read leaves free when it can.
    static const size_t SPARE_DESCRIPTORS = 2;

private:
    FileAccessWatcher() : fd(-1), sleepmsec(0), index(0), looping(true), wake(std::nothrow), printer(wake.getFD()) {
        if (wake.getFD() == -1) {
            sys::fail(wake.failure(), VELK_HERE, "Failed eventfd :");
        }
    }

    // The constructors' work: a raised descriptor limit, fanotify_init and the mark.
    void mark(const char* mountPoint) {
        rlimit limit;
        if (sys::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            sys::setrlimit(RLIMIT_NOFILE, &limit); // best effort: the reads are sized by what is free anyway
        }
        int made = sys::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY | O_LARGEFILE);
        if (made == -1) {
            int saved = errno;
            sys::fail(saved, __FILE__, __LINE__, "FileAccessWatcher",
                      "Failed to fanotify_init. This program should be run as a root user. ");
        }
        fd = made;
        if (sys::fanotify_mark(made, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM | FAN_CLOSE_WRITE, AT_FDCWD,
                               mountPoint) == -1) {
            int saved = errno;
            close();
            sys::fail(saved, __FILE__, __LINE__, "FileAccessWatcher", "Failed to fanotify_mark: ");
        }
    }

    static Event toEvent(const FileAccessEventMetaData::Description& description) {
        Event event;
        event.pid = description.pid;
        event.mask = description.mask;
        event.fd = description.fd;
        return event;
    }

    // One read of at most the records `room` free descriptors allow, answered in full, then settled
    // record by record. Returns the records read; 0 when no descriptor is
    // free or (quiet) nothing was ready.
    template <typename Allow, typename Settle, typename Problem>
    static size_t readBatch(int watched, size_t room, Allow allow, Settle settle, Problem problem, bool quiet) {
        const size_t recordSize = sizeof(fanotify_event_metadata);
        size_t records = eventsFor(room);
        if (records == 0) {
            return 0;
        }
        char buffer[FileAccessEventMetaData::BUF_LEN];
        size_t length = FileAccessEventMetaData::read(watched, buffer, records * recordSize, !quiet);
        return length == 0 ? 0 : settleBatch(watched, buffer, length, allow, settle, problem);
    }

    template <typename Allow, typename Settle, typename Problem>
    static size_t settleBatch(int watched, const char* buffer, size_t length, Allow allow, Settle settle,
                              Problem problem) {
        std::vector<FileAccessEventMetaData::Description> described;
        described.reserve(length / sizeof(fanotify_event_metadata));
        try {
            FileAccessEventMetaData::answerBatch(buffer, length, watched, allow, described, problem);
        } catch (Exception&) {
            for (const auto& description : described) {
                settle(description);
            }
            throw;
        }
        for (const auto& description : described) {
            settle(description);
        }
        return described.size();
    }

    // One turn of run(): everything the reading thread does for a batch.
    void turn(int watched) {
        auto line = [this](const std::string& text) { printer.post(1, text); };
        auto problem = [this](Exception& e) { printer.post(1, e.toString()); };
        auto report = [this](const std::string& text) { printer.post(2, text); };
        auto settle = [&](const FileAccessEventMetaData::Description& description) {
            // A path that cannot be read (one past 4095 bytes, say) still
            // gets its numbered line, with the reason where the path goes.
            auto unreadable = [&](Exception& e) {
                if (e.getErrno() == 0) {
                    problem(e);
                    return;
                }
                line(FileAccessEventMetaData::formatLine(index, description.kind, sys::errorText(e.getErrno())));
                index++;
            };
            FileAccessEventMetaData::settle(description, index, line, unreadable, report);
        };
        auto allowAll = [](const FileAccessEventMetaData::Description&) { return true; };
        size_t room = freeDescriptors();
        if (room == 0) {
            if (!starved) {
                report("fanotify: no free descriptor: events wait in the kernel until one is closed");
                starved = true;
            }
            pollfd pause;
            pause.fd = wake.getFD();
            pause.events = POLLIN;
            sys::poll(&pause, 1, 10); // a descriptor closed elsewhere frees the way
            return;
        }
        starved = false;
        try {
            readBatch(watched, room, allowAll, settle, problem, false);
        } catch (Exception& e) {
            if (e.getErrno() == EMFILE || e.getErrno() == ENFILE) {
                // The kernel had no descriptor for the first event and denied it.
                report("fanotify: an event was denied by the kernel: no free descriptor for it");
            }
            throw;
        }
    }

    std::atomic<int> fd;
    std::atomic<int> sleepmsec;
    uint64_t index;
    std::atomic<bool> looping;
    detail::WakeUp wake;
    bool starved = false;
    detail::LinePrinter printer;
};

} // namespace VELK
