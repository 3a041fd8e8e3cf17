// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/FileAccessResponse.h>
#include <velk++/FileDescriptor.h>
#include <velk++/Pair.h>
#include <velk++/SymbolicLink.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>
#include <velk++/tool/Escape.h>
#include <velk++/UnsignedInteger64.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/fanotify.h>
#include <unistd.h>
#include <vector>

namespace VELK {

/// Reads one batch of fanotify events, answers them and prints a numbered
/// line per event.
///
/// One read(2) returns records back to back, each event_len bytes long:
///
///     0          4    5    6             8               16     20     24
///     +----------+----+----+-------------+----------------+------+------+----
///     | event_len|vers|rsvd| metadata_len|      mask      |  fd  | pid  | ...
///     +----------+----+----+-------------+----------------+------+------+----
///
/// A batch is handled in two passes, so that no opener waits on anything
/// slow: first every record is described and every permission event answered
/// (answerBatch), then each event's path is looked up, its line formatted and
/// its descriptor closed (settle). The file access watcher runs the same two
/// steps, with the printing moved to another thread.
///
/// Ownership: the fanotify descriptor is not owned. The bytes belong to the
/// caller's buffer; a record is used only when its header and its whole
/// event_len lie inside them, and each header is copied out, so the buffer
/// needs no alignment. The descriptor in a record is the reader's to answer
/// and to close, which settle does. Errors: a negative descriptor, a failed
/// read and a record of another layout version throw Exception; a failed
/// answer or path lookup is displayed and handling goes on. Thread-safety:
/// one object per thread; the static members are safe from any thread.
/// \ingroup watchers
class FileAccessEventMetaData : public CommonObject {
public:
    /// The bytes one read takes at most (128 records).
    static const int BUF_LEN = 3072;

    /// One record as the kernel gave it, before anything is done about it.
    struct Description {
        /// The event bits (FAN_OPEN_PERM, FAN_CLOSE_WRITE, FAN_Q_OVERFLOW, ...).
        uint64_t mask = 0;
        /// The descriptor of the file, or FAN_NOFD when the kernel gave none.
        int fd = FAN_NOFD;
        /// The process that caused the event (as the kernel says).
        int pid = 0;
        /// The printed name of the event kind (maskToString).
        const char* kind = "";
        /// True for a permission event: the opener waits for an answer.
        bool needsAnswer = false;
    };

    /// A reader of the fanotify descriptor `fanotifyFd`; a negative one throws.
    explicit FileAccessEventMetaData(int fanotifyFd) : fd(fanotifyFd) {
        if (fanotifyFd < 0) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
    }

    /// The first row, in table order, whose bit is set; "" when none is.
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

    /// True when an event of this mask waits for an answer.
    static bool needsAnswer(uint64_t mask) { return (mask & (FAN_OPEN_PERM | FAN_ACCESS_PERM)) != 0; }

    /// What a record is; does nothing about it.
    static Description describe(const fanotify_event_metadata& record) {
        Description description;
        description.mask = record.mask;
        description.fd = record.fd;
        description.pid = record.pid;
        description.kind = maskToString(record.mask);
        description.needsAnswer = needsAnswer(record.mask);
        return description;
    }

    using CommonObject::display;

    /// Prints one event line and a line break (puts).
    virtual void display(const char* line) { puts(line); }

    /// Reads one batch from the descriptor and handles it (handle());
    /// `index` counts the printed lines.
    virtual void parse(uint64_t& index) {
        char buffer[BUF_LEN];
        size_t length = read(fd, buffer, sizeof(buffer));
        handle(buffer, length, index);
    }

    /// One read of at most `size` bytes of records. An empty or failed read
    /// throws "read error", keeping the errno; with `nothingIsError` false,
    /// nothing ready (EAGAIN) returns 0 instead.
    static size_t read(int fanotifyFd, char* buffer, size_t size, bool nothingIsError = true) {
        ssize_t n = sys::read(fanotifyFd, buffer, size);
        if (n <= 0) {
            int saved = n < 0 ? errno : 0;
            if (!nothingIsError && (saved == EAGAIN || saved == EWOULDBLOCK)) {
                return 0;
            }
            // Named after parse, the call that reads in the watcher's design.
            sys::reject(saved, __FILE__, __LINE__, "parse", "read error");
        }
        return static_cast<size_t>(n);
    }

    /// Calls visit(const fanotify_event_metadata&) for every record that fits
    /// in the bytes a read returned, in order; returns the bytes walked. A
    /// record of another layout version stops the batch with an exception.
    template <typename Visit> static size_t walk(const char* buffer, size_t length, Visit visit) {
        using Walker = sys::RecordWalker<sys::FanotifyRecord>;
        return Walker(buffer, length).each([&visit](const Walker::Record& record) {
            if (record.header.vers != FANOTIFY_METADATA_VERSION) {
                // The walk is the batch step of parse, and is reported as such.
                sys::reject(0, __FILE__, __LINE__, "parse", "Mismatch of fanotify metadata version.");
            }
            visit(record.header);
        });
    }

    /// First pass over a batch: describes every record into `described`, in
    /// order, and answers each permission event on `fanotifyFd` at once, with
    /// allow(description) saying allow (true) or deny. A failed answer goes
    /// to problem(Exception&) and the pass goes on. A version mismatch throws,
    /// with the records before it already in `described` (to be settled).
    template <typename Allow, typename Problem>
    static void answerBatch(const char* buffer, size_t length, int fanotifyFd, Allow allow,
                            std::vector<Description>& described, Problem problem) {
        walk(buffer, length, [&](const fanotify_event_metadata& record) {
            Description description = describe(record);
            if (description.needsAnswer && description.fd >= 0) {
                try {
                    FileAccessResponse(description.fd, allow(description)).write(fanotifyFd);
                } catch (Exception& e) {
                    problem(e);
                }
            }
            described.push_back(description);
        });
    }

    /// The line printed for an event: the counter in 10 columns, the kind and
    /// the path, escaped so that no name can forge a line.
    static std::string formatLine(uint64_t index, const char* kind, std::string_view path) {
        UnsignedInteger64 counter(index);
        std::string line;
        char head[64];
        snprintf(head, sizeof(head), "%10s %s ", counter.toString(), kind != nullptr ? kind : "");
        line = head;
        line += tool::escapeText(path);
        return line;
    }

    /// The path of an event's descriptor, through its /proc/self/fd link.
    /// Throws as SymbolicLink does when the link cannot be read.
    static std::string resolvePath(int eventFd) {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", eventFd);
        SymbolicLink symbolicLink(link);
        CharString target;
        symbolicLink.readLink(target);
        return target.toString();
    }

    /// The report for an event the kernel gave without a descriptor.
    static std::string missingDescriptor(const Description& description) {
        char text[160];
        if ((description.mask & FAN_Q_OVERFLOW) != 0) {
            snprintf(text, sizeof(text), "fanotify: the event queue overflowed: events were lost");
        } else {
            snprintf(text, sizeof(text), "fanotify: an event without a descriptor (mask 0x%llx, pid %d)%s",
                     static_cast<unsigned long long>(description.mask), description.pid,
                     description.needsAnswer ? ": it could not be answered" : "");
        }
        return text;
    }

    /// Second pass, per record: looks up the path, hands the numbered line
    /// to line(std::string) and counts `index` on, then closes the
    /// descriptor. A lookup that fails goes to problem(Exception&) (no line,
    /// no number); an event without a descriptor to report(std::string).
    template <typename Line, typename Problem, typename Report>
    static void settle(const Description& description, uint64_t& index, Line line, Problem problem, Report report) {
        if (description.fd < 0) {
            report(missingDescriptor(description));
            return;
        }
        FileDescriptor file(description.fd); // closed also when problem() throws
        try {
            std::string path = resolvePath(description.fd);
            line(formatLine(index, description.kind, path));
            index++;
        } catch (Exception& e) {
            problem(e);
        }
    }

    /// Answers, prints and closes every event of a batch already read.
    void handle(const char* buffer, size_t length, uint64_t& index) {
        std::vector<Description> described;
        auto problem = [](Exception& e) { e.display(); };
        auto settleAll = [&] {
            for (const Description& description : described) {
                settle(
                    description, index, [this](const std::string& text) { display(text.c_str()); }, problem,
                    [](const std::string& text) { fprintf(stderr, "%s\n", text.c_str()); });
            }
        };
        try {
            answerBatch(
                buffer, length, fd, [](const Description&) { return true; }, described, problem);
        } catch (Exception&) {
            settleAll();
            throw;
        }
        settleAll();
    }

    /// The fanotify descriptor read from.
    int getFD() { return fd; }

private:
    int fd;
};

} // namespace VELK
