// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/ArrayT.h>
#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/HashTable.h>
#include <velk++/LocalDateTime.h>
#include <velk++/Pair.h>
#include <velk++/Thread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace VELK {

// A thread that reads one inotify instance and prints a line per event:
// time, kind, watched folder and file name.
//
// One read(2) returns records back to back:
//
//   0       4       8       12      16                16+len
//   +-------+-------+-------+-------+-----------------+---------
//   |  wd   | mask  | cookie|  len  | name, NUL-padded| next ...
//   +-------+-------+-------+-------+-----------------+---------
//
// The bytes belong to the reader's buffer; a record is only looked at once
// its header and its len name bytes lie inside what read() returned, and the
// name is printed no further than its first NUL or len bytes.
class InodeWatcher : public Thread {
public:
    static const int DEFAULT_SLEEP_MILLISEC = 500;
    // 256 records of a 16-byte header and a name of up to 255 characters with its NUL.
    static const int BUF_LEN = 69632;

    explicit InodeWatcher(int flag_ = 0)
        : flag(flag_), notifier(-1), looping(true), sleepmsec(DEFAULT_SLEEP_MILLISEC), watchCount(0),
          hashTable(nullptr) {
        notifier = inotify_init1(flag);
        if (notifier == -1) {
            throw Exception("%s (%d) %s: Failed to inotiy_init", VELK_HERE);
        }
        hashTable = new HashTable(13, true);
    }

    InodeWatcher(const InodeWatcher&) = delete;
    InodeWatcher& operator=(const InodeWatcher&) = delete;

    ~InodeWatcher() override {
        close();
        delete hashTable;
        hashTable = nullptr;
    }

    int addWatch(const char* path, int mask) {
        int wd = inotify_add_watch(notifier, path, static_cast<uint32_t>(mask));
        if (wd == -1) {
            throw Exception("%s (%d) %s: Failed to inotify_add_watch", VELK_HERE);
        }
        watchFDs[static_cast<size_t>(watchCount)] = wd;
        watchCount++;
        // The kernel gives a path watched twice the same descriptor; the
        // table keeps the first name and the refused copy is ours to free.
        CharString* name = new CharString(path, true);
        if (hashTable->add(static_cast<Key>(wd), name) == 0) {
            delete name;
        }
        return wd;
    }

    // Takes every copy of wd out of the list. The name stays in the table so
    // that the IN_IGNORED event the kernel sends next still names its folder.
    int removeWatch(int wd) {
        int result = inotify_rm_watch(notifier, wd);
        int kept = 0;
        for (int i = 0; i < watchCount; i++) {
            int current = watchFDs[static_cast<size_t>(i)];
            if (current != wd) {
                watchFDs[static_cast<size_t>(kept++)] = current;
            }
        }
        watchCount = kept;
        return result;
    }

    // The count drops first: each removal wakes a blocked run() with
    // IN_IGNORED, and that run must then find no watch left, or it reads
    // again and blocks for good.
    void removeAllWatch() {
        int count = watchCount.exchange(0);
        for (int i = 0; i < count; i++) {
            inotify_rm_watch(notifier, watchFDs[static_cast<size_t>(i)]);
        }
    }

    void close() {
        removeAllWatch();
        int fd = notifier.exchange(-1);
        if (fd != -1) {
            ::close(fd);
        }
    }

    void setSleepMilliSec(int msec) { sleepmsec = msec; }

    // Seen at the next turn: with a blocking descriptor, after the next event.
    void stop() { looping = false; }

    int getNotifierFD() { return notifier; }
    int getWatchCount() { return watchCount; }

    CharString* lookupFolderName(int wd) {
        if (hashTable == nullptr) {
            return nullptr;
        }
        return static_cast<CharString*>(hashTable->lookup(static_cast<Key>(wd)));
    }

    // The first row, in table order, whose bit is set; "" when none is.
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

    virtual void display(inotify_event* event) {
        CharString stamp = LocalDateTime().nowToSeconds();
        CharString* folder = lookupFolderName(event->wd);
        const char* folderText = folder != nullptr && folder->toString() != nullptr ? folder->toString() : "";
        int nameLength = static_cast<int>(strnlen(event->name, event->len));
        printf("%s %s %s/%.*s\n", stamp.toString(), maskToString(static_cast<int>(event->mask)), folderText, nameLength,
               event->name);
    }

    // Calls visit(const inotify_event*) for every whole record of the bytes a
    // read returned and gives back how many bytes those records took. It stops
    // at the first record that does not fit, or that does not start on the
    // alignment the kernel always keeps.
    template <typename Visit> static size_t walk(const char* buffer, size_t length, Visit visit) {
        const size_t header = sizeof(inotify_event);
        size_t position = 0;
        while (buffer != nullptr && length - position >= header) {
            const char* at = buffer + position;
            if (reinterpret_cast<uintptr_t>(at) % alignof(inotify_event) != 0) {
                break;
            }
            uint32_t nameLength = 0;
            memcpy(&nameLength, at + offsetof(inotify_event, len), sizeof(nameLength));
            if (nameLength > length - position - header) {
                break;
            }
            visit(reinterpret_cast<const inotify_event*>(at));
            position += header + nameLength;
        }
        return position;
    }

    // display() for every whole record of a buffer, as run() does after a read.
    size_t dispatch(const char* buffer, size_t length) {
        return walk(buffer, length, [this](const inotify_event* event) { display(const_cast<inotify_event*>(event)); });
    }

    void run() override {
        puts("InodeWatcher::run start");
        fflush(stdout);
        alignas(inotify_event) char buffer[BUF_LEN];
        while (looping && watchCount > 0) {
            if ((flag & IN_NONBLOCK) != 0) {
                sleepMilliSec(sleepmsec);
            }
            ssize_t n = ::read(notifier, buffer, sizeof(buffer));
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
            dispatch(buffer, static_cast<size_t>(n));
            // A reader on a pipe sees each batch as it happens.
            fflush(stdout);
        }
        puts("InodeWatcher::run end");
        fflush(stdout);
    }

private:
    int flag;
    std::atomic<int> notifier;
    std::atomic<bool> looping;
    std::atomic<int> sleepmsec;
    std::atomic<int> watchCount;
    ArrayT<int> watchFDs;
    HashTable* hashTable;
};

} // namespace VELK
