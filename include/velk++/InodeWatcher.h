// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/ArrayT.h>
#include <velk++/CharString.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/HashTable.h>
#include <velk++/InotifyDescriptor.h>
#include <velk++/LocalDateTime.h>
#include <velk++/Pair.h>
#include <velk++/sys/System.h>
#include <velk++/Thread.h>
#include <velk++/tool/Escape.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <type_traits>
#include <unistd.h>
#include <utility>
#include <vector>

namespace VELK {

/// A thread that reads one inotify instance and prints a line per event:
/// time, kind, watched folder and file name. Without the thread, readEvents()
/// hands the same events over as values and prints nothing.
///
/// The records are read and walked by its InotifyDescriptor (see there for
/// their layout): a record is only looked at once its header and its len
/// name bytes lie inside what read() returned, and the name is taken no
/// further than its first NUL or len bytes.
///
/// Ownership: owns an InotifyDescriptor (the descriptor and the read
/// buffer), a private wake-up counter, the watch list and the folder names
/// (in its hash table).
/// Errors: the constructor, addWatch() and readEvents() throw an Exception
/// that keeps errno; run() reports a failed read with a line and ends.
/// Thread-safety: addWatch(), removeWatch(), removeAllWatch(), stop(),
/// close() and the getters may be called from any thread while run() runs;
/// stop() and close() make run() return within a poll() turn, whatever the
/// kernel's state. readEvents(), readBytes() and run() must not run at the
/// same time.
/// \ingroup watchers
class InodeWatcher : public Thread {
public:
    /// The pause before each read of a non-blocking descriptor.
    static const int DEFAULT_SLEEP_MILLISEC = 500;
    /// 256 records of a 16-byte header and a name of up to 255 characters with its NUL.
    static const int BUF_LEN = static_cast<int>(InotifyDescriptor::BUF_LEN);

    /// One inotify record, as a value.
    struct Event {
        int wd;             ///< the watch descriptor (-1 for a queue overflow)
        std::string folder; ///< the path the watch was made for, "" when unknown
        std::string name;   ///< the file name inside the folder, "" for the folder itself
        uint32_t mask;      ///< the kernel's IN_* bits
        uint32_t cookie;    ///< pairs IN_MOVED_FROM with its IN_MOVED_TO
        bool overflow;      ///< the kernel's queue overflowed: events were lost
    };

    /// Opens an inotify instance with inotify_init1(flag_).
    explicit InodeWatcher(int flag_ = 0)
        : flag(flag_), inotify(InotifyDescriptor::tryCreate(flag_)), notifier(inotify.getFD()), looping(true),
          sleepmsec(DEFAULT_SLEEP_MILLISEC), watchCount(0), hashTable(nullptr) {
        if (notifier == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to inotiy_init: ");
        }
        hashTable = new HashTable(13, true);
    }

    /// Takes over a watcher whose thread is not running (throws otherwise).
    InodeWatcher(InodeWatcher&& other)
        : Thread(std::move(other)), flag(other.flag), inotify(std::move(other.inotify)),
          notifier(other.notifier.exchange(-1)), looping(other.looping.load()), sleepmsec(other.sleepmsec.load()),
          watchCount(0), hashTable(nullptr), wake(std::move(other.wake)) {
        std::lock_guard<std::mutex> guard(other.tableLock);
        int count = other.watchCount.exchange(0);
        for (int i = 0; i < count; i++) {
            watchFDs[static_cast<size_t>(i)] = other.watchFDs[static_cast<size_t>(i)];
        }
        watchCount = count;
        hashTable = std::exchange(other.hashTable, nullptr);
    }

    /// Closes this watcher and takes over one whose thread is not running;
    /// throws, and changes neither, when either thread runs.
    InodeWatcher& operator=(InodeWatcher&& other) {
        if (this == &other) {
            return *this;
        }
        Thread::operator=(std::move(other));
        close();
        flag = other.flag;
        inotify = std::move(other.inotify);
        notifier = other.notifier.exchange(-1);
        looping = other.looping.load();
        sleepmsec = other.sleepmsec.load();
        wake = std::move(other.wake);
        std::scoped_lock guard(tableLock, other.tableLock);
        int count = other.watchCount.exchange(0);
        for (int i = 0; i < count; i++) {
            watchFDs[static_cast<size_t>(i)] = other.watchFDs[static_cast<size_t>(i)];
        }
        watchCount = count;
        delete hashTable;
        hashTable = std::exchange(other.hashTable, nullptr);
        return *this;
    }

    InodeWatcher(const InodeWatcher&) = delete;
    InodeWatcher& operator=(const InodeWatcher&) = delete;

    /// Closes the descriptor and frees the folder names.
    ~InodeWatcher() override {
        close();
        delete hashTable;
        hashTable = nullptr;
    }

    /// Watches path for the events of mask; returns the watch descriptor.
    /// Throws with the system's error text (ENOSPC: the watch limit).
    int addWatch(const char* path, int mask) {
        int fd = notifier;
        int wd = sys::inotify_add_watch(fd, path, static_cast<uint32_t>(mask));
        if (wd == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to inotify_add_watch: ");
        }
        std::lock_guard<std::mutex> guard(tableLock);
        watchFDs[static_cast<size_t>(watchCount.load())] = wd;
        watchCount++;
        // The kernel gives a path watched twice the same descriptor; the
        // table keeps the first name and the refused copy is ours to free.
        CharString* name = new CharString(path, true);
        if (hashTable->add(static_cast<Key>(wd), name) == 0) {
            delete name;
        }
        return wd;
    }

    /// addWatch() for a path of any length and a mask of the kernel's type.
    int addWatch(std::string_view path, uint32_t mask) {
        return addWatch(std::string(path).c_str(), static_cast<int>(mask));
    }

    /// Takes every copy of wd out of the list and removes it from the kernel;
    /// the result is inotify_rm_watch's. The name stays in the table so that
    /// the IN_IGNORED event the kernel sends next still names its folder.
    int removeWatch(int wd) {
        int result = sys::inotify_rm_watch(notifier, wd);
        forget(wd);
        return result;
    }

    /// Removes every watch; failures (a watch the kernel dropped) are ignored.
    // The count drops first: each removal wakes a blocked run() with
    // IN_IGNORED, and that run must then find no watch left.
    void removeAllWatch() {
        ArrayT<int> removing;
        int count = 0;
        {
            std::lock_guard<std::mutex> guard(tableLock);
            count = watchCount.exchange(0);
            for (int i = 0; i < count; i++) {
                removing[static_cast<size_t>(i)] = watchFDs[static_cast<size_t>(i)];
            }
        }
        int fd = notifier;
        for (int i = 0; i < count; i++) {
            sys::inotify_rm_watch(fd, removing[static_cast<size_t>(i)]);
        }
    }

    /// Removes every watch, ends run() and closes the descriptor.
    void close() {
        removeAllWatch();
        looping = false;
        wake.ring();
        // run() polls and reads under this lock, so the number is never
        // closed (and reused) under it.
        std::lock_guard<std::mutex> guard(readLock);
        if (notifier.exchange(-1) != -1) {
            inotify.close();
        }
    }

    /// The pause before each read of a non-blocking descriptor.
    void setSleepMilliSec(int msec) { sleepmsec = msec; }

    /// Ends run() at once, blocked or sleeping.
    void stop() {
        looping = false;
        wake.ring();
    }

    /// The inotify descriptor, -1 once closed (for an outside poll or event loop).
    int getNotifierFD() { return notifier; }
    /// The number of watches held: added, not removed, not dropped by the kernel.
    int getWatchCount() { return watchCount; }

    /// The folder name of a watch descriptor, or null. The string stays the
    /// watcher's and lives as long as it.
    CharString* lookupFolderName(int wd) {
        std::lock_guard<std::mutex> guard(tableLock);
        if (hashTable == nullptr) {
            return nullptr;
        }
        return static_cast<CharString*>(hashTable->lookup(static_cast<Key>(wd)));
    }

    /// The first row, in table order, whose bit is set; "" when none is.
    static const char* maskToString(int mask) {
        static const Pair<unsigned int, const char*> kinds[] = {
            {IN_ACCESS, "IN_ACCESS       "},        {IN_ATTRIB, "IN_ATTRIB       "},
            {IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"}, {IN_CLOSE_WRITE, "IN_CLOSE_WRITE  "},
            {IN_CREATE, "IN_CREATE       "},        {IN_DELETE, "IN_DELETE       "},
            {IN_DELETE_SELF, "IN_DELETE_SELF  "},   {IN_IGNORED, "IN_IGNORED      "},
            {IN_ISDIR, "IN_ISDIR        "},         {IN_MODIFY, "IN_MODIFY       "},
            {IN_MOVE_SELF, "IN_MOVE_SELF    "},     {IN_MOVED_FROM, "IN_MOVED_FROM   "},
            {IN_MOVED_TO, "IN_MOVED_TO     "},      {IN_OPEN, "IN_OPEN         "},
            {IN_Q_OVERFLOW, "IN_Q_OVERFLOW   "},    {IN_UNMOUNT, "IN_UNMOUNT      "},
        };
        for (const auto& kind : kinds) {
            if ((kind.first & static_cast<unsigned int>(mask)) != 0) {
                return kind.second;
            }
        }
        return "";
    }

    using Thread::display;

    /// Prints one event line: time, kind, folder and name (escaped).
    virtual void display(inotify_event* event) {
        CharString stamp = LocalDateTime().nowToSeconds();
        Event value = describe(event);
        printf("%s %s %s/%s\n", stamp.toString(), maskToString(static_cast<int>(event->mask)),
               tool::escapeText(value.folder).c_str(), tool::escapeText(value.name).c_str());
    }

    /// Calls visit(const inotify_event*) for every whole record of the bytes
    /// a read returned (see InotifyDescriptor::walk).
    template <typename Visit> static size_t walk(const char* bytes, size_t length, Visit visit) {
        return InotifyDescriptor::walk(bytes, length, std::move(visit));
    }

    /// display() for every whole record of a buffer, as run() does after a read.
    size_t dispatch(const char* bytes, size_t length) {
        return walk(bytes, length, [this](const inotify_event* event) {
            display(const_cast<inotify_event*>(event));
            noteIgnored(event);
        });
    }

    /// One read of what is ready; every whole record goes to onEvent as an
    /// Event, in order. Prints nothing. Returns the number of events; 0 when
    /// a non-blocking descriptor has nothing (EAGAIN) or the read was
    /// interrupted. A failed read throws with the system's error text.
    size_t readEvents(const std::function<void(const Event&)>& onEvent) {
        ssize_t n = readReady();
        if (n < 0) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to read: ");
        }
        // Taken whole before the first call: onEvent may destroy the watcher
        // (and its buffer), so nothing of it is touched after a call.
        std::vector<Event> events;
        walk(inotify.data(), static_cast<size_t>(n), [&](const inotify_event* event) {
            events.push_back(describe(event));
            noteIgnored(event);
        });
        if (onEvent) {
            for (const Event& value : events) {
                onEvent(value);
            }
        }
        return events.size();
    }

    /// One read of what is ready into the watcher's own buffer, for a reader
    /// that walks the records itself (with walk()); the bytes stay as they
    /// are until the next read. Empty when a non-blocking descriptor has
    /// nothing (EAGAIN) or the read was interrupted; a failed read throws.
    std::string_view readBytes() {
        ssize_t n = readReady();
        if (n < 0) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to read: ");
        }
        return std::string_view(inotify.data(), static_cast<size_t>(n));
    }

    /// Reads and prints events until stop(), close(), the last watch gone, or
    /// a read error.
    void run() override {
        puts("InodeWatcher::run start");
        fflush(stdout);
        const bool polling = (flag & IN_NONBLOCK) != 0;
        while (looping && watchCount > 0) {
            // The pause of a non-blocking watcher is a wait that stop() cuts short.
            if (polling && wake.wait(-1, sleepmsec) == detail::WakeUp::RUNG) {
                break;
            }
            ssize_t n = readOnce(!polling);
            if (n == STOPPED) {
                break;
            }
            if (n == -1) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                puts("Closed inotifier file descriptor");
                break;
            }
            if (n == 0) {
                continue;
            }
            dispatch(inotify.data(), static_cast<size_t>(n));
            // A reader on a pipe sees each batch as it happens.
            fflush(stdout);
        }
        puts("InodeWatcher::run end");
        fflush(stdout);
    }

private:
    static const ssize_t STOPPED = -2;

    // One read into the buffer, -1 with errno on failure; with wait, first a
    // poll beside the wake-up counter (STOPPED once it rang).
    ssize_t readOnce(bool wait) {
        std::lock_guard<std::mutex> guard(readLock);
        int fd = notifier;
        if (fd == -1) {
            errno = EBADF;
            return -1;
        }
        if (wait) {
            detail::WakeUp::Ready ready = wake.wait(fd, -1);
            if (ready == detail::WakeUp::RUNG) {
                return STOPPED;
            }
            if (ready == detail::WakeUp::FAILED) {
                return -1;
            }
        }
        return inotify.readOnce();
    }

    // One read without waiting: 0 when nothing is ready or it was
    // interrupted, -1 with errno on failure.
    ssize_t readReady() {
        ssize_t n = readOnce(false);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            return 0;
        }
        return n;
    }

    Event describe(const inotify_event* event) {
        Event value;
        value.wd = event->wd;
        CharString* folder = lookupFolderName(event->wd);
        if (folder != nullptr && folder->toString() != nullptr) {
            value.folder = folder->toString();
        }
        value.name.assign(event->name, strnlen(event->name, event->len));
        value.mask = event->mask;
        value.cookie = event->cookie;
        value.overflow = (event->mask & IN_Q_OVERFLOW) != 0;
        return value;
    }

    // The kernel has dropped the watch (removed, or its folder deleted or
    // unmounted): the count follows, so a loop over no watch ends.
    void noteIgnored(const inotify_event* event) {
        if ((event->mask & IN_IGNORED) != 0) {
            forget(event->wd);
        }
    }

    void forget(int wd) {
        std::lock_guard<std::mutex> guard(tableLock);
        int kept = 0;
        int count = watchCount;
        for (int i = 0; i < count; i++) {
            int current = watchFDs[static_cast<size_t>(i)];
            if (current != wd) {
                watchFDs[static_cast<size_t>(kept++)] = current;
            }
        }
        watchCount = kept;
    }

    int flag;
    InotifyDescriptor inotify;
    std::atomic<int> notifier; // inotify's number, -1 once closed: read by any thread
    std::atomic<bool> looping;
    std::atomic<int> sleepmsec;
    std::atomic<int> watchCount;
    ArrayT<int> watchFDs;
    HashTable* hashTable;
    detail::WakeUp wake;
    std::mutex tableLock; // watchFDs and hashTable
    std::mutex readLock;  // the descriptor while it is polled or read
};

} // namespace VELK
