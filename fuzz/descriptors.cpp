// SPDX-License-Identifier: MIT
// The readers of kernel descriptors, each through its own read call, on a
// descriptor the target feeds, against a model written here:
//
//   byte 0 % 4 == 0  InodeWatcher::readEvents() on bytes from a pipe put in
//                    place of its inotify descriptor: every whole record,
//                    in order, with its name up to its first NUL;
//              1     SignalDescriptor::readSignals(): bytes from a pipe put
//                    in place of a signalfd (reads shortened through the
//                    fault seam), whole records only; then real-time
//                    signals queued to this thread, in the kernel's order
//                    with their values;
//              2     FileAccessWatcher::readEvents() on records (built from
//                    the input) from a socket put in place of its fanotify
//                    descriptor: every permission event answered once, on its
//                    own descriptor, as decided; every event handed on in
//                    order; every descriptor closed once; a callback's throw
//                    let out only after all that (root: the watcher marks a
//                    tmpfs of a private mount namespace);
//              3     ChildProcess's lines: `cat` of the input, read in
//                    pieces through the fault seam, comes back as its lines.
#include "fuzz_support.h"

#include <velk++/ChildProcess.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileAccessWatcher.h>
#include <velk++/InodeWatcher.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

velkfuzz::Reach inotifyEvents("InodeWatcher::readEvents handed over records");
velkfuzz::Reach inotifyNamed("InodeWatcher::readEvents a record with a name");
velkfuzz::Reach signalRecords("SignalDescriptor::readSignals whole records");
velkfuzz::Reach signalPartial("SignalDescriptor::readSignals a read short of a record");
velkfuzz::Reach signalQueued("SignalDescriptor::readSignals queued signals");
velkfuzz::Reach childLines("ChildProcess lines");
velkfuzz::Reach childLastLine("ChildProcess a last line without a break");

// Puts the read end of a new pipe in place of fd (which keeps its number);
// the write end, or -1.
int pipeInto(int fd) {
    int ends[2];
    if (fd < 0 || VELK::sys::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return -1;
    }
    const bool moved = VELK::sys::dup2(ends[0], fd) >= 0;
    VELK::sys::close(ends[0]);
    if (!moved) {
        VELK::sys::close(ends[1]);
        return -1;
    }
    // dup2 clears close-on-exec; the children of mode 3 need none of these.
    VELK::sys::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ends[1];
}

void drain(int fd) {
    char scratch[4096];
    while (VELK::sys::read(fd, scratch, sizeof(scratch)) > 0) {
    }
}

// ---- inotify --------------------------------------------------------------

struct Inotify {
    std::unique_ptr<VELK::InodeWatcher> watcher;
    int feed = -1;
};

Inotify& inotify() {
    static Inotify state;
    static bool tried = false;
    if (!tried) {
        tried = true;
        state.watcher.reset(new VELK::InodeWatcher(IN_NONBLOCK | IN_CLOEXEC));
        // Two watches, so that descriptors 1 and 2 have folder names.
        for (int i = 0; i < 2; i++) {
            char folder[] = "/tmp/velk-fuzz-XXXXXX";
            if (mkdtemp(folder) != nullptr) {
                state.watcher->addWatch(folder, IN_ALL_EVENTS);
                rmdir(folder);
            }
        }
        state.feed = pipeInto(state.watcher->getNotifierFD());
    }
    return state;
}

void inotifyRecords(const uint8_t* data, size_t size) {
    Inotify& state = inotify();
    if (state.feed < 0) {
        return;
    }
    const size_t length = size < 60000 ? size : 60000;
    if (length == 0 || VELK::sys::write(state.feed, data, length) != static_cast<ssize_t>(length)) {
        return;
    }
    // The model: packed records of a 16-byte header and len name bytes, each
    // starting 4-aligned, up to the first that does not fit.
    struct Expected {
        int wd;
        uint32_t mask;
        uint32_t cookie;
        std::string name;
    };
    std::vector<Expected> expected;
    for (size_t at = 0; length - at >= 16 && at % 4 == 0;) {
        Expected record;
        uint32_t len = 0;
        memcpy(&record.wd, data + at, 4);
        memcpy(&record.mask, data + at + 4, 4);
        memcpy(&record.cookie, data + at + 8, 4);
        memcpy(&len, data + at + 12, 4);
        if (len > length - at - 16) {
            break;
        }
        const char* name = reinterpret_cast<const char*>(data + at + 16);
        record.name.assign(name, strnlen(name, len));
        expected.push_back(record);
        at += 16 + len;
    }
    std::vector<VELK::InodeWatcher::Event> events;
    const size_t count =
        state.watcher->readEvents([&](const VELK::InodeWatcher::Event& event) { events.push_back(event); });
    drain(state.watcher->getNotifierFD());
    velkfuzz::check(count == events.size(), "readEvents counts what it hands over");
    velkfuzz::check(events.size() == expected.size(), "readEvents hands over every whole record");
    for (size_t i = 0; i < events.size(); i++) {
        const VELK::InodeWatcher::Event& event = events[i];
        velkfuzz::check(event.wd == expected[i].wd && event.mask == expected[i].mask &&
                            event.cookie == expected[i].cookie && event.name == expected[i].name,
                        "an event is its record");
        velkfuzz::check(event.overflow == ((event.mask & IN_Q_OVERFLOW) != 0), "an overflow is its bit");
        if (!event.name.empty()) {
            inotifyNamed.hit();
        }
    }
    if (!events.empty()) {
        inotifyEvents.hit();
    }
}

// ---- signals --------------------------------------------------------------

struct Signals {
    std::unique_ptr<VELK::SignalDescriptor> fed;
    int feed = -1;
    std::unique_ptr<VELK::SignalDescriptor> real;
};

Signals& signals() {
    static Signals state;
    static bool tried = false;
    if (!tried) {
        tried = true;
        state.fed.reset(new VELK::SignalDescriptor());
        state.feed = pipeInto(state.fed->getFD());
        state.real.reset(new VELK::SignalDescriptor({SIGRTMIN + 1, SIGRTMIN + 2, SIGRTMIN + 3, SIGRTMIN + 4}));
    }
    return state;
}

void signalRecordsFrom(const uint8_t* data, size_t size) {
    Signals& state = signals();
    if (state.feed < 0 || size < 2) {
        return;
    }
    // Byte 1 shortens the read (0: a whole read); the rest is the records.
    const size_t limit = data[0] == 0 ? 0 : static_cast<size_t>(data[0]) * 16;
    data++;
    size--;
    const size_t length = size < 4096 ? size : 4096;
    if (VELK::sys::write(state.feed, data, length) != static_cast<ssize_t>(length)) {
        return;
    }
    if (limit > 0) {
        VELK::sys::Faults::shorten(VELK::sys::Call::read, limit);
    }
    std::vector<signalfd_siginfo> records;
    const size_t count = state.fed->readSignals([&](const signalfd_siginfo& record) { records.push_back(record); });
    VELK::sys::Faults::clear();
    drain(state.fed->getFD());
    size_t got = length < 16 * sizeof(signalfd_siginfo) ? length : 16 * sizeof(signalfd_siginfo);
    if (limit > 0 && limit < got) {
        got = limit;
    }
    velkfuzz::check(count == records.size() && count == got / sizeof(signalfd_siginfo),
                    "readSignals hands over the whole records read, and nothing of a part");
    for (size_t i = 0; i < records.size(); i++) {
        velkfuzz::check(memcmp(&records[i], data + i * sizeof(signalfd_siginfo), sizeof(signalfd_siginfo)) == 0,
                        "a record is handed over as it was read");
    }
    (got % sizeof(signalfd_siginfo) != 0 ? signalPartial : signalRecords).hit();
}

void queuedSignals(const uint8_t* data, size_t size) {
    Signals& state = signals();
    // Up to 8 signals of [which, value (2 bytes)].
    struct Sent {
        int signo;
        int value;
    };
    std::vector<Sent> sent;
    for (size_t at = 0; at + 3 <= size && sent.size() < 8; at += 3) {
        Sent signal = {SIGRTMIN + 1 + data[at] % 4, data[at + 1] | data[at + 2] << 8};
        // To this thread: a fuzzer's own threads do not block the signals,
        // and one of them would take a signal sent to the process and die.
        siginfo_t info = {};
        info.si_signo = signal.signo;
        info.si_code = SI_QUEUE;
        info.si_pid = getpid();
        info.si_uid = getuid();
        info.si_value.sival_int = signal.value;
        if (syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal.signo, &info) !=
            0) {
            break;
        }
        sent.push_back(signal);
    }
    // Real-time signals leave lowest number first, each number in the order sent.
    std::vector<Sent> expected;
    for (int signo = SIGRTMIN + 1; signo <= SIGRTMIN + 4; signo++) {
        for (const Sent& signal : sent) {
            if (signal.signo == signo) {
                expected.push_back(signal);
            }
        }
    }
    std::vector<signalfd_siginfo> records;
    for (int round = 0; round < 8 && records.size() < sent.size(); round++) {
        if (state.real->readSignals([&](const signalfd_siginfo& record) { records.push_back(record); }) == 0) {
            break;
        }
    }
    velkfuzz::check(records.size() == expected.size(), "every queued signal is read");
    for (size_t i = 0; i < records.size(); i++) {
        velkfuzz::check(static_cast<int>(records[i].ssi_signo) == expected[i].signo &&
                            records[i].ssi_int == expected[i].value && records[i].ssi_code == SI_QUEUE &&
                            static_cast<pid_t>(records[i].ssi_pid) == getpid(),
                        "a queued signal comes with its number, value and sender");
    }
    if (!records.empty()) {
        signalQueued.hit();
    }
}

// ---- fanotify -------------------------------------------------------------

struct Fanotify {
    std::unique_ptr<VELK::FileAccessWatcher> watcher;
    int peer = -1;
};

// A watcher on a tmpfs of a private mount namespace whose fanotify
// descriptor then becomes one end of a socket pair: it reads records and
// writes answers there, and no open anywhere ever waits for it.
Fanotify& fanotify() {
    static Fanotify state;
    static bool tried = false;
    if (tried) {
        return state;
    }
    tried = true;
    char folder[] = "/tmp/velk-fuzz-fanotify-XXXXXX";
    if (geteuid() != 0 || mkdtemp(folder) == nullptr) {
        return state;
    }
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", folder, "tmpfs", 0, "size=64k") != 0) {
        rmdir(folder);
        return state;
    }
    try {
        std::unique_ptr<VELK::FileAccessWatcher> watcher(new VELK::FileAccessWatcher(folder));
        int ends[2];
        if (VELK::sys::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) == 0) {
            if (VELK::sys::dup2(ends[0], watcher->getNotifierFD()) >= 0) {
                VELK::sys::fcntl(watcher->getNotifierFD(), F_SETFD, FD_CLOEXEC);
                state.peer = ends[1];
                state.watcher = std::move(watcher);
            } else {
                VELK::sys::close(ends[1]);
            }
            VELK::sys::close(ends[0]);
        }
    } catch (VELK::Exception&) {
    }
    umount(folder);
    rmdir(folder);
    return state;
}

struct Thrown {};

void fanotifyRecords(const uint8_t* data, size_t size) {
    static velkfuzz::Reach* answered = nullptr;
    static velkfuzz::Reach* thrown = nullptr;
    static velkfuzz::Reach* mismatch = nullptr;
    Fanotify& state = fanotify();
    if (!state.watcher) {
        return;
    }
    if (answered == nullptr) {
        answered = new velkfuzz::Reach("FileAccessWatcher::readEvents answered permission events");
        thrown = new velkfuzz::Reach("FileAccessWatcher::readEvents let a callback's throw out");
        mismatch = new velkfuzz::Reach("FileAccessWatcher::readEvents stopped at another version");
    }
    // Records of [kind, pid (2 bytes)]: kind bit 0 a permission event (open),
    // bit 1 deny it, bit 2 no descriptor (not for permission events), bit 3
    // the decision throws, bit 4 the receiver throws, bit 5 another layout
    // version, bits 6-7 the event (close-write, open, overflow, access).
    struct Record {
        fanotify_event_metadata meta;
        bool deny;
        bool decideThrows;
        bool receiveThrows;
    };
    std::vector<Record> records;
    for (size_t at = 0; at + 3 <= size && records.size() < 16; at += 3) {
        const unsigned kind = data[at];
        Record record = {};
        record.meta.event_len = sizeof(fanotify_event_metadata);
        record.meta.vers = (kind & 32) != 0 ? FANOTIFY_METADATA_VERSION + 1 : FANOTIFY_METADATA_VERSION;
        record.meta.metadata_len = sizeof(fanotify_event_metadata);
        static const uint64_t events[] = {FAN_CLOSE_WRITE, FAN_OPEN, FAN_Q_OVERFLOW, FAN_ACCESS};
        const bool permission = (kind & 1) != 0;
        record.meta.mask = permission ? FAN_OPEN_PERM : events[kind >> 6];
        record.meta.pid = data[at + 1] | data[at + 2] << 8;
        const bool noFd = !permission && ((kind & 4) != 0 || record.meta.mask == FAN_Q_OVERFLOW);
        record.meta.fd = noFd ? FAN_NOFD : VELK::sys::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (!noFd && record.meta.fd < 0) {
            break;
        }
        record.deny = (kind & 2) != 0;
        record.decideThrows = (kind & 8) != 0;
        record.receiveThrows = (kind & 16) != 0;
        records.push_back(record);
    }
    std::string bytes;
    for (const Record& record : records) {
        bytes.append(reinterpret_cast<const char*>(&record.meta), sizeof(record.meta));
    }
    if (bytes.empty() ||
        VELK::sys::write(state.peer, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        for (const Record& record : records) {
            if (record.meta.fd >= 0) {
                VELK::sys::close(record.meta.fd);
            }
        }
        return;
    }
    // The model: the records up to one of another version are read; their
    // permission events answered in order; all handed on; a throw comes last.
    size_t taken = 0;
    while (taken < records.size() && records[taken].meta.vers == FANOTIFY_METADATA_VERSION) {
        taken++;
    }
    const bool stopped = taken < records.size();
    bool throws = stopped;
    std::vector<fanotify_response> answers;
    for (size_t i = 0; i < taken; i++) {
        const Record& record = records[i];
        if (record.meta.mask == FAN_OPEN_PERM) {
            answers.push_back(
                {record.meta.fd, static_cast<__u32>(record.deny && !record.decideThrows ? FAN_DENY : FAN_ALLOW)});
            throws = throws || record.decideThrows;
        }
        throws = throws || record.receiveThrows;
    }
    size_t index = 0;
    std::vector<VELK::FileAccessWatcher::Event> received;
    auto decide = [&](const VELK::FileAccessWatcher::Event& event) {
        // Which record this is: the next permission event.
        while (index < taken && records[index].meta.mask != FAN_OPEN_PERM) {
            index++;
        }
        velkfuzz::check(index < taken && event.fd == records[index].meta.fd && event.path.empty(),
                        "a decision is asked for the next permission event, before its path");
        const Record& record = records[index++];
        if (record.decideThrows) {
            throw Thrown();
        }
        return record.deny ? VELK::FileAccessWatcher::Decision::DENY : VELK::FileAccessWatcher::Decision::ALLOW;
    };
    auto receive = [&](const VELK::FileAccessWatcher::Event& event) {
        received.push_back(event);
        if (records[received.size() - 1].receiveThrows) {
            throw Thrown();
        }
    };
    bool caught = false;
    size_t count = 0;
    try {
        count = state.watcher->readEvents(decide, receive);
    } catch (Thrown&) {
        caught = true;
    } catch (VELK::Exception&) {
        caught = true;
    }
    velkfuzz::check(caught == throws, "readEvents throws exactly when a callback or the batch did");
    velkfuzz::check(caught || count == taken, "readEvents counts the records read");
    velkfuzz::check(received.size() == taken, "every event read is handed on, a throw or not");
    for (size_t i = 0; i < received.size(); i++) {
        const fanotify_event_metadata& meta = records[i].meta;
        velkfuzz::check(received[i].fd == meta.fd && received[i].mask == meta.mask && received[i].pid == meta.pid,
                        "an event is its record");
        velkfuzz::check(meta.fd < 0 || received[i].path == "/dev/null", "an event's path is its descriptor's");
    }
    std::vector<fanotify_response> written(answers.size() + 1);
    ssize_t got = VELK::sys::read(state.peer, written.data(), written.size() * sizeof(fanotify_response));
    const size_t answersRead = got > 0 ? static_cast<size_t>(got) / sizeof(fanotify_response) : 0;
    velkfuzz::check(answersRead == answers.size() &&
                        (got <= 0 || static_cast<size_t>(got) % sizeof(fanotify_response) == 0),
                    "every permission event read is answered once");
    for (size_t i = 0; i < answersRead; i++) {
        velkfuzz::check(written[i].fd == answers[i].fd && written[i].response == answers[i].response,
                        "an answer names its event's descriptor and the decision");
    }
    for (size_t i = 0; i < records.size(); i++) {
        const int fd = records[i].meta.fd;
        if (fd < 0) {
            continue;
        }
        if (i < taken) {
            velkfuzz::check(VELK::sys::fcntl(fd, F_GETFD) == -1 && errno == EBADF, "an event's descriptor is closed");
        } else {
            VELK::sys::close(fd); // never read: still the target's
        }
    }
    // What a stopped batch left unread.
    char scratch[4096];
    while (VELK::sys::read(state.watcher->getNotifierFD(), scratch, sizeof(scratch)) > 0) {
    }
    if (!answers.empty()) {
        answered->hit();
    }
    if (caught && !stopped) {
        thrown->hit();
    }
    if (stopped) {
        mismatch->hit();
    }
}

// ---- child lines ----------------------------------------------------------

void childLinesOf(const uint8_t* data, size_t size) {
    // One file for the whole run, removed at its end.
    static char name[] = "/tmp/velk-fuzz-lines-XXXXXX";
    static const std::string path = [] {
        int fd = mkstemp(name);
        if (fd < 0) {
            return std::string();
        }
        VELK::sys::close(fd);
        atexit([] { unlink(name); });
        return std::string(name);
    }();
    if (path.empty() || size < 1) {
        return;
    }
    // Byte 1 sets the parent's read size (0: whole reads); the rest is the output.
    const size_t piece = data[0] == 0 ? 0 : 128 + data[0];
    std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return;
    }
    const bool written = fwrite(output.data(), 1, output.size(), file) == output.size();
    if (fclose(file) != 0 || !written) {
        return;
    }
    std::vector<std::string> expected;
    size_t from = 0;
    for (size_t at; (at = output.find('\n', from)) != std::string::npos; from = at + 1) {
        expected.push_back(output.substr(from, at - from));
    }
    if (from < output.size()) {
        expected.push_back(output.substr(from));
        childLastLine.hit();
    }
    VELK::EventLoop loop;
    std::vector<std::string> lines;
    int status = -1;
    {
        VELK::ChildProcess child(loop, {"cat", path});
        child.onStdout([&](std::string_view line) { lines.emplace_back(line); });
        child.onExit([&](int code) {
            status = code;
            loop.stop();
        });
        child.start();
        // Reads of the pipes in pieces (the loop's own reads of 8 and 128
        // bytes still fit).
        if (piece > 0) {
            VELK::sys::Faults::shorten(VELK::sys::Call::read, piece, 1 << 20);
        }
        loop.run();
        VELK::sys::Faults::clear();
    }
    velkfuzz::check(status == 0, "cat ends well");
    velkfuzz::check(lines == expected, "the child's output comes back as its lines");
    if (!lines.empty()) {
        childLines.hit();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    velkfuzz::byFirstByte(data, size, [](uint8_t mode, const uint8_t* bytes, size_t length) {
        switch (mode % 4) {
        case 0:
            inotifyRecords(bytes, length);
            break;
        case 1:
            if ((mode & 4) != 0) {
                queuedSignals(bytes, length);
            } else {
                signalRecordsFrom(bytes, length);
            }
            break;
        case 2:
            fanotifyRecords(bytes, length);
            break;
        default:
            childLinesOf(bytes, length);
            break;
        }
    });
    return 0;
}
