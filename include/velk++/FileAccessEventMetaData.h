// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/FileAccessResponse.h>
#include <velk++/Pair.h>
#include <velk++/SymbolicLink.h>
#include <velk++/UnsignedInteger64.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/fanotify.h>
#include <unistd.h>

namespace VELK {

// Reads one batch of fanotify events and prints a numbered line per event.
//
// One read(2) returns records back to back, each event_len bytes long:
//
//   0          4    5    6             8               16     20     24
//   +----------+----+----+-------------+----------------+------+------+----
//   | event_len|vers|rsvd| metadata_len|      mask      |  fd  | pid  | ...
//   +----------+----+----+-------------+----------------+------+------+----
//
// The bytes belong to the reader's buffer. A record is used only when its
// header and its whole event_len lie inside what read() returned; each header
// is copied out, so the buffer needs no alignment. The record's fd is the
// reader's to answer (permission events) and to close.
class FileAccessEventMetaData : public CommonObject {
public:
    static const int BUF_LEN = 3072;

    explicit FileAccessEventMetaData(int fd_) : fd(fd_) {
        if (fd < 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
    }

    // The first row, in table order, whose bit is set; "" when none is.
    static const char* maskToString(uint64_t mask) {
        static const Pair<unsigned long long, const char*> kinds[] = {
            {FAN_ACCESS, "FAN_ACCESS           "},      {FAN_MODIFY, "FAN_MODIFY           "},
            {FAN_CLOSE_WRITE, "FAN_CLOSE_WRITE      "}, {FAN_CLOSE_NOWRITE, "FAN_CLOSE_NOWRITE    "},
            {FAN_OPEN, "FAN_OPEN             "},        {FAN_OPEN_PERM, "FAN_OPEN_PERMISSION  "},
            {FAN_ACCESS_PERM, "FAN_ACCESS_PERMISSION"},
        };
        for (const auto& kind : kinds) {
            if ((kind.first & mask) != 0) {
                return kind.second;
            }
        }
        return "";
    }

    using CommonObject::display;

    virtual void display(const char* line) { puts(line); }

    virtual void parse(uint64_t& index) {
        char buffer[BUF_LEN];
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            throw Exception("%s (%d) %s: read error", VELK_HERE);
        }
        handle(buffer, static_cast<size_t>(n), index);
    }

    // Calls visit(const fanotify_event_metadata&) for every record that fits
    // in the bytes a read returned, in order; returns the bytes walked. A
    // record of another layout version stops the batch with an exception.
    template <typename Visit> static size_t walk(const char* buffer, size_t length, Visit visit) {
        const size_t header = sizeof(fanotify_event_metadata);
        size_t position = 0;
        while (buffer != nullptr && length - position >= header) {
            fanotify_event_metadata record;
            memcpy(&record, buffer + position, header);
            if (record.event_len < header || record.event_len > length - position) {
                break;
            }
            if (record.vers != FANOTIFY_METADATA_VERSION) {
                throw Exception("%s (%d) %s: Mismatch of fanotify metadata version.", VELK_HERE);
            }
            visit(record);
            position += record.event_len;
        }
        return position;
    }

    // Answers, prints and closes every event of a batch already read.
    void handle(const char* buffer, size_t length, uint64_t& index) {
        walk(buffer, length, [this, &index](const fanotify_event_metadata& record) { handleRecord(record, index); });
    }

    int getFD() { return fd; }

private:
    void handleRecord(const fanotify_event_metadata& record, uint64_t& index) {
        if (record.fd < 0) {
            return; // FAN_NOFD: a queue overflow carries no file
        }
        const char* kind = maskToString(record.mask);
        // The opener waits for this answer, so it goes before the slower lookup.
        if ((record.mask & (FAN_OPEN_PERM | FAN_ACCESS_PERM)) != 0) {
            try {
                FileAccessResponse(record.fd, true).write(fd);
            } catch (Exception& e) {
                e.display();
            }
        }
        try {
            char link[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", record.fd);
            SymbolicLink symbolicLink(link);
            CharString target;
            symbolicLink.readLink(target);
            UnsignedInteger64 counter(index);
            char line[4096];
            snprintf(line, sizeof(line), "%10s %s %s", counter.toString(), kind, target.toString());
            display(line);
            index++;
        } catch (Exception& e) {
            e.display();
        }
        ::close(record.fd);
    }

    int fd;
};

} // namespace VELK
