// SPDX-License-Identifier: MIT
// The inotify watcher, and the fanotify record walk, answer and link reading
// (fed with hand-made records; the live fanotify tests need root and are in
// watchers_kernel.cpp).
#include "threads_helpers.h"
#include "velk_gtest.h"

#include <velk++/EventDescriptor.h>
#include <velk++/FileAccessEventMetaData.h>
#include <velk++/FileAccessResponse.h>
#include <velk++/InodeWatcher.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/SymbolicLink.h>
#include <velk++/TimerDescriptor.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::TempDir;
using velkthreads::Lines;
using velkthreads::located;
using velkthreads::matches;
using velkthreads::messageOf;

namespace {

// F_GETFD changes nothing and fails with EBADF for a number that is not open. A number that was
// closed and then handed out again counts as open, so a check for closing must come before
// anything else opens a descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Bytes in an allocation of exactly their size, so that a read past the end
// is a heap overflow the sanitizer reports.
class ExactBytes {
public:
    explicit ExactBytes(const std::string& bytes)
        : size(bytes.size()), data(new char[bytes.size() + (bytes.empty() ? 1 : 0)]) {
        // Empty input still gets one allocated byte, so get() gives a real pointer with size 0,
        // and the copy is skipped because there is nothing to copy.
        if (!bytes.empty()) {
            memcpy(data.get(), bytes.data(), bytes.size());
        }
    }
    const char* get() const { return data.get(); }
    size_t size;

private:
    std::unique_ptr<char[]> data;
};

// ---- inotify records

// A header only, whatever its len says.
std::string inotifyHeader(int wd, uint32_t mask, uint32_t len) {
    inotify_event header;
    // The memset also leaves cookie at 0, which is why the events built from these records are
    // expected to show a cookie of 0.
    memset(&header, 0, sizeof(header));
    header.wd = wd;
    header.mask = mask;
    header.len = len;
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

std::string inotifyRecord(int wd, uint32_t mask, const std::string& name, uint32_t len) {
    inotify_event header;
    memset(&header, 0, sizeof(header));
    header.wd = wd;
    header.mask = mask;
    header.len = len;
    std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
    // The name is cut or NUL-padded to exactly len bytes. With "abcd" and len 4 no NUL is left at
    // the end, which is how the tests get a name that a plain strlen would read past.
    std::string field = name.substr(0, len);
    field.resize(len, '\0');
    return bytes + field;
}

// The kernel pads a name with NULs to a multiple of 16 bytes.
std::string inotifyRecord(int wd, uint32_t mask, const std::string& name) {
    // One byte is added for the closing NUL, then the sum is rounded up: "a" gives 17 / 16 * 16 =
    // 16, a name of 15 characters still gives 16, and one of 16 gives 32. An empty name gets len
    // 0, as in an event on the watched folder itself.
    uint32_t len = name.empty() ? 0 : static_cast<uint32_t>((name.size() + 1 + 15) / 16 * 16);
    return inotifyRecord(wd, mask, name, len);
}

// Stores each displayed event as "kind|folder|name" instead of printing it. Once start() has been
// called, display runs in the watcher's loop while the test goes on, so the test follows progress
// through lines.waitFor. The using line keeps the base class's other display overloads visible
// beside the override.
class RecordingInodeWatcher : public InodeWatcher {
public:
    using InodeWatcher::display;
    using InodeWatcher::InodeWatcher;

    void display(inotify_event* event) override {
        // An unknown descriptor gives a null folder, which is recorded as an empty string. The
        // name is measured with strnlen because it may fill len without a closing NUL, and with
        // len 0 there is no name field to read at all.
        CharString* folder = lookupFolderName(event->wd);
        std::string name(event->name, strnlen(event->name, event->len));
        lines.add(std::string(maskToString(static_cast<int>(event->mask))) + "|" +
                  (folder != nullptr ? folder->toString() : "") + "|" + name);
    }
    Lines lines;
};

// Builds the text that RecordingInodeWatcher stores, so both must keep the same layout. The kind
// has to be given with its padding to 16 characters.
std::string line(const char* kind, const std::string& folder, const std::string& name) {
    return std::string(kind) + "|" + folder + "|" + name;
}

} // namespace

TEST(InodeWatcher, KindNamesFollowTheTableOrder) {
    // When a mask holds several bits, the name that comes first in the table wins. IN_CLOSE_WRITE
    // together with IN_CLOSE_NOWRITE therefore reads as IN_CLOSE_NOWRITE, and IN_IGNORED is hidden
    // behind IN_DELETE_SELF. A mask without an event bit, such as 0 or the watch option
    // IN_DONT_FOLLOW, gives an empty string.
    struct Case {
        uint32_t mask;
        const char* name;
    } cases[] = {
        {IN_ACCESS, "IN_ACCESS       "},
        {IN_CREATE | IN_ISDIR, "IN_CREATE       "}, // a directory made in a watched folder
        {IN_OPEN | IN_ISDIR, "IN_ISDIR        "},   // a directory opened: IN_ISDIR comes before IN_OPEN
        {IN_CLOSE_WRITE | IN_CLOSE_NOWRITE, "IN_CLOSE_NOWRITE"},
        {IN_CLOSE_WRITE, "IN_CLOSE_WRITE  "},
        {IN_MODIFY | IN_OPEN, "IN_MODIFY       "},
        {IN_DELETE_SELF | IN_IGNORED, "IN_DELETE_SELF  "},
        {IN_MOVED_TO, "IN_MOVED_TO     "},
        {IN_Q_OVERFLOW, "IN_Q_OVERFLOW   "},
        {IN_UNMOUNT, "IN_UNMOUNT      "},
        {0, ""},
        {IN_DONT_FOLLOW, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(InodeWatcher::maskToString(static_cast<int>(c.mask)), c.name) << std::hex << c.mask;
        // The names are padded to 16 characters so that the folder column lines up in the printed
        // output. The empty string for an unknown mask is exempt.
        if (c.name[0] != '\0') {
            EXPECT_EQ(strlen(c.name), 16u);
        }
    }
}

TEST(InodeWatcher, ReportsTheEventsOfAWatchedFolder) {
    TempDir dir;
    CapturedStdout out;
    RecordingInodeWatcher watcher(0);
    // The watch is added before start(), so what happens to the folder from here on is queued by
    // the kernel even if the loop has not reached its first read.
    int wd = watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
    EXPECT_GE(wd, 1);
    watcher.start();

    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    DIR* sub = opendir((dir / "sub").c_str());
    ASSERT_NE(sub, nullptr);
    closedir(sub);
    int fd = open((dir / "file").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
    ASSERT_EQ(unlink((dir / "file").c_str()), 0);

    // The deletion is the last change made, and inotify delivers events in order, so once this
    // line is seen the earlier ones have been recorded too.
    std::string last = line("IN_DELETE       ", dir.path(), "file");
    bool seen = watcher.lines.waitFor([&](const std::string& l) { return l == last; });
    watcher.close(); // the kernel's IN_IGNORED wakes the blocked read
    // The loop is brought to its end before seen is asserted. A failed ASSERT returns from the
    // test at once, which would otherwise destroy the watcher while its loop still runs.
    watcher.wait();
    ASSERT_TRUE(seen) << watcher.lines.joined();

    std::vector<std::string> expected = {
        line("IN_CREATE       ", dir.path(), "sub"),
        line("IN_ISDIR        ", dir.path(), "sub"),
        line("IN_CREATE       ", dir.path(), "file"),
        line("IN_OPEN         ", dir.path(), "file"),
        line("IN_MODIFY       ", dir.path(), "file"),
        line("IN_CLOSE_WRITE  ", dir.path(), "file"),
        last,
    };
    std::vector<std::string> got = watcher.lines.all();
    // Matches expected as a subsequence of what was recorded: at moves on when the next expected
    // line turns up, and other lines are passed over, such as those for closing sub. It reaches
    // expected.size() if all seven lines came in order.
    size_t at = 0;
    for (const std::string& l : got) {
        if (at < expected.size() && l == expected[at]) {
            at++;
        }
    }
    EXPECT_EQ(at, expected.size()) << watcher.lines.joined(); // in this order, other events between allowed
    std::string text = out.text();
    EXPECT_EQ(text.rfind("InodeWatcher::run start\n", 0), 0u) << text;
    EXPECT_TRUE(matches(text, "InodeWatcher::run end\n$")) << text;
}

TEST(InodeWatcher, DisplayPrintsTimeKindFolderAndName) {
    TempDir dir;
    InodeWatcher watcher(0);
    // A real watch is needed so that the descriptor in the first two records resolves to the
    // folder. The records themselves are hand-made and go straight to dispatch, so no loop is
    // started.
    int wd = watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
    std::string bytes = inotifyRecord(wd, IN_CREATE, "made") + inotifyRecord(wd, IN_OPEN | IN_ISDIR, "") +
                        inotifyRecord(999, IN_DELETE, "elsewhere") + inotifyRecord(-1, IN_Q_OVERFLOW, "");
    ExactBytes buffer(bytes);
    CapturedStdout out;
    // dispatch returns the number of bytes it used up. The four records take 32 + 16 + 32 + 16 =
    // 96 bytes, the two without a name being bare headers.
    EXPECT_EQ(watcher.dispatch(buffer.get(), buffer.size), bytes.size());
    std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    std::string text = out.text();
    EXPECT_TRUE(matches(text, "^" + stamp + "IN_CREATE        " + dir.path() + "/made\n" + //
                                  stamp + "IN_ISDIR         " + dir.path() + "/\n" +       // the folder itself
                                  stamp + "IN_DELETE        /elsewhere\n" +                // unknown descriptor
                                  stamp + "IN_Q_OVERFLOW    /\n$"))
        << text;
}

// Records are taken only while they lie wholly inside the bytes read.
TEST(InodeWatcher, RecordWalkStaysInsideTheBytesGiven) {
    // The three records are 32, 16 and 20 bytes long. Put together in this order, each starts at a
    // multiple of 4, as the fields of inotify_event require.
    std::string first = inotifyRecord(1, IN_CREATE, "a"); // 16 + 16 bytes
    std::string second = inotifyRecord(2, IN_DELETE, ""); // 16 bytes
    std::string unpadded = inotifyRecord(3, IN_OPEN, "abcd", 4);
    // The used column is the offset just after the last whole record. A record with len 3 ends at
    // 16 + 3 = 19, and the walk stops there although 16 more bytes follow, because a header at
    // offset 19 would be misaligned. With len 0xffffffff, a 32-bit sum with the header size would
    // wrap round to 15 and seem to fit, yet the record must be refused.
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> names;
        size_t used;
    } cases[] = {
        {"nothing", "", {}, 0},
        {"two whole records", first + second, {"a", ""}, first.size() + second.size()},
        {"a header cut short", first.substr(0, 10), {}, 0},
        {"a name longer than the bytes left",
         first + second + first.substr(0, 20),
         {"a", ""},
         first.size() + second.size()},
        {"a name filling len without a NUL", unpadded, {"abcd"}, unpadded.size()},
        {"a record off the kernel's alignment", inotifyRecord(4, IN_OPEN, "xyz", 3) + second, {"xyz"}, 19},
        {"a huge len", inotifyHeader(5, IN_OPEN, 0xffffffffu) + std::string(32, 'q'), {}, 0},
    };
    for (const Case& c : cases) {
        ExactBytes buffer(c.bytes);
        std::vector<std::string> names;
        // The event pointer refers into the buffer, so the callback copies the name out, bounded
        // by len.
        size_t used = InodeWatcher::walk(buffer.get(), buffer.size, [&](const inotify_event* event) {
            names.push_back(std::string(event->name, strnlen(event->name, event->len)));
        });
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(used, c.used) << c.what;
    }

    // Every cut of a valid batch yields exactly the records wholly before the cut.
    std::string batch = first + second + unpadded;
    for (size_t cut = 0; cut <= batch.size(); cut++) {
        ExactBytes buffer(batch.substr(0, cut));
        size_t count = 0;
        InodeWatcher::walk(buffer.get(), buffer.size, [&](const inotify_event*) { count++; });
        // Each comparison adds 1 when that record's end lies within the cut. The ends are at 32,
        // 48 and 68, so a cut of 47 expects 1 record, 48 expects 2, and 68 expects all 3.
        size_t whole = (cut >= first.size()) + (cut >= first.size() + second.size()) + (cut == batch.size());
        EXPECT_EQ(count, whole) << cut;
    }
}

TEST(InodeWatcher, APathWatchedTwiceKeepsTheFirstName) {
    TempDir dir;
    // The added "/." names the same directory by a different string, so the kernel sees the same
    // inode while the watcher gets two different paths.
    std::string other = dir.path() + "/.";
    InodeWatcher watcher(0);
    int first = watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
    int second = watcher.addWatch(other.c_str(), IN_ALL_EVENTS);
    EXPECT_EQ(first, second); // one inode, one descriptor
    // The count is of the watches added and not of distinct descriptors, so one descriptor can
    // stand for two entries. Looking it up gives the first entry's path.
    EXPECT_EQ(watcher.getWatchCount(), 2);
    ASSERT_NE(watcher.lookupFolderName(first), nullptr);
    EXPECT_STREQ(watcher.lookupFolderName(first)->toString(), dir.path().c_str());
    EXPECT_EQ(watcher.lookupFolderName(first + 1), nullptr);
    watcher.removeAllWatch(); // the second removal fails and is ignored
    EXPECT_EQ(watcher.getWatchCount(), 0);
}

TEST(InodeWatcher, AMissingFolderIsRefused) {
    InodeWatcher watcher(0);
    // Both overloads of addWatch are tried, the C string here and the string_view below. A refused
    // path must leave no entry behind, so the count stays 0.
    std::string message = messageOf([&] { watcher.addWatch("/nonexistent/velk", IN_ALL_EVENTS); });
    EXPECT_TRUE(
        matches(message, located("InodeWatcher", "addWatch", "Failed to inotify_add_watch: No such file or directory")))
        << message;
    EXPECT_EQ(watcher.getWatchCount(), 0);
    try {
        watcher.addWatch(std::string_view("/nonexistent/velk"), IN_ALL_EVENTS);
        ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
        // The exception is caught as std::exception and then cast, which shows that callers who
        // know just the standard base class can catch it and still get at the errno.
        const auto* failure = dynamic_cast<const Exception*>(&e);
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->getErrno(), ENOENT);
    }
}

TEST(InodeWatcher, RemoveWatchTakesEveryCopyOut) {
    TempDir dir;
    InodeWatcher watcher(0);
    int wd = watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
    watcher.addWatch((dir.path() + "/.").c_str(), IN_ALL_EVENTS);
    // One call removes both entries that share the descriptor. The second call with the same
    // descriptor finds nothing left to remove and returns -1.
    EXPECT_EQ(watcher.removeWatch(wd), 0);
    EXPECT_EQ(watcher.getWatchCount(), 0);
    EXPECT_NE(watcher.lookupFolderName(wd), nullptr); // still names the IN_IGNORED that follows
    EXPECT_EQ(watcher.removeWatch(wd), -1);
}

TEST(InodeWatcher, NonBlockingLoopPollsAndStops) {
    TempDir dir;
    CapturedStdout out;
    RecordingInodeWatcher watcher(IN_NONBLOCK);
    // In non-blocking mode the loop sleeps between reads that find nothing. The short sleep lets
    // it notice both the new file and the later stop() quickly.
    watcher.setSleepMilliSec(20);
    watcher.addWatch(dir.path().c_str(), IN_CREATE);
    watcher.start();
    int fd = open((dir / "polled").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);
    bool seen = watcher.lines.waitFor(
        [&](const std::string& l) { return l == line("IN_CREATE       ", dir.path(), "polled"); });
    // Measures how long the loop takes to end after stop(). With a sleep of 20 ms it should end
    // soon after its current sleep, and the limit of one second leaves ample room for a slow
    // machine.
    auto start = std::chrono::steady_clock::now();
    watcher.stop();
    watcher.wait();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(seen) << watcher.lines.joined();
    EXPECT_LT(took, 1.0);
    EXPECT_EQ(out.text(), "InodeWatcher::run start\nInodeWatcher::run end\n");
}

TEST(InodeWatcher, AReadErrorEndsTheLoop) {
    TempDir dir;
    CapturedStdout out;
    InodeWatcher watcher(IN_NONBLOCK);
    watcher.setSleepMilliSec(10);
    watcher.addWatch(dir.path().c_str(), IN_ALL_EVENTS);
    // A directory in place of the inotify descriptor: its read fails with EISDIR.
    int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // dup2 closes the inotify descriptor and puts the directory under the same number in one step,
    // so the watcher goes on using the number it knows. The watch has to be added before this,
    // since inotify_add_watch would fail on a directory descriptor.
    ASSERT_EQ(dup2(folder, watcher.getNotifierFD()), watcher.getNotifierFD());
    close(folder);
    watcher.start();
    // No stop() is needed: EISDIR, unlike the EAGAIN of an empty queue, makes the loop print its
    // message and end, so wait() returns.
    watcher.wait();
    EXPECT_EQ(out.text(), "InodeWatcher::run start\nClosed inotifier file descriptor\nInodeWatcher::run end\n");
}

namespace {

// Hand-made records behind the watcher's descriptor: a pipe dup2'd over it.
class FedWatcher {
public:
    // Two copies of one watch on folder, then the pipe in place of inotify.
    explicit FedWatcher(const std::string& folder) : watcher(IN_NONBLOCK) {
        // The watches need the real inotify descriptor and so come before the dup2 below. They
        // give the records a known descriptor and a count of 2 that can be seen to fall.
        wd = watcher.addWatch(folder.c_str(), IN_ALL_EVENTS);
        watcher.addWatch((folder + "/.").c_str(), IN_ALL_EVENTS);
        int ends[2];
        EXPECT_EQ(pipe(ends), 0);
        EXPECT_EQ(dup2(ends[0], watcher.getNotifierFD()), watcher.getNotifierFD());
        ::close(ends[0]);
        writer = ends[1];
        // The pipe was made without O_NONBLOCK, so the flag is set here. Without it a read of the
        // empty pipe would block for as long as writer stays open, instead of failing with EAGAIN.
        EXPECT_EQ(fcntl(watcher.getNotifierFD(), F_SETFL, O_NONBLOCK), 0);
    }
    ~FedWatcher() { ::close(writer); }
    // The whole batch goes in with one write, so the records, and any cut at their end, are there
    // together for the next readEvents.
    void feed(const std::string& bytes) {
        ASSERT_EQ(write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    InodeWatcher watcher;
    int wd;
    int writer;
};

// Writes an event as "wd|folder|name|mask|cookie|overflow" with the mask in decimal: IN_CREATE is
// 256, IN_DELETE 512, IN_Q_OVERFLOW 16384 and IN_IGNORED 32768.
std::string describe(const InodeWatcher::Event& e) {
    return std::to_string(e.wd) + "|" + e.folder + "|" + e.name + "|" + std::to_string(e.mask) + "|" +
           std::to_string(e.cookie) + "|" + (e.overflow ? "overflow" : "-");
}

} // namespace

TEST(InodeWatcher, ReadEventsHandsOverTypedEventsAndPrintsNothing) {
    TempDir dir;
    CapturedStdout out;
    InodeWatcher watcher(IN_NONBLOCK);
    // The mask leaves out opening, writing and closing, so creating and then renaming one file
    // gives exactly three events.
    int wd = watcher.addWatch(std::string_view(dir.path()), IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO);
    std::vector<InodeWatcher::Event> events;
    EXPECT_EQ(watcher.readEvents([&](const InodeWatcher::Event& e) { events.push_back(e); }), 0u); // EAGAIN
    int fd = open((dir / "made").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_EQ(rename((dir / "made").c_str(), (dir / "moved").c_str()), 0);
    // The three events may come in one read or several, so reads are repeated and append to the
    // same vector. poll limits each wait to 100 ms, and the deadline ends the loop if an event
    // never comes.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (events.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {watcher.getNotifierFD(), POLLIN, 0};
        poll(&ready, 1, 100);
        watcher.readEvents([&](const InodeWatcher::Event& e) { events.push_back(e); });
    }
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].wd, wd);
    EXPECT_EQ(events[0].folder, dir.path());
    EXPECT_EQ(events[0].name, "made");
    EXPECT_EQ(events[0].mask, static_cast<uint32_t>(IN_CREATE));
    EXPECT_FALSE(events[0].overflow);
    EXPECT_EQ(events[1].mask, static_cast<uint32_t>(IN_MOVED_FROM));
    EXPECT_EQ(events[2].mask, static_cast<uint32_t>(IN_MOVED_TO));
    EXPECT_EQ(events[2].name, "moved");
    EXPECT_NE(events[1].cookie, 0u);
    // The kernel gives both halves of one rename the same non-zero cookie, which is how a caller
    // pairs the old name with the new one.
    EXPECT_EQ(events[1].cookie, events[2].cookie);
    EXPECT_EQ(out.text(), "");
}

// What one read of hand-made records gives, and what it does to the watch count.
TEST(InodeWatcher, ReadEventsTurnsRecordsIntoEvents) {
    TempDir dir;
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> events;
        int watchesLeft;
    };
    // The cases share this one watcher and run in order, so the state carries over. The IN_IGNORED
    // case must be last, because it takes the count from 2 to 0 for good.
    FedWatcher fed(dir.path());
    int wd = fed.wd;
    std::string w = std::to_string(wd);
    std::string folder = dir.path();
    // A newline in a name is passed on as it is. The cut record promises 32 bytes of name but
    // brings 3, so it gives no event, and the case after it shows that its bytes are not joined to
    // the next read.
    Case cases[] = {
        {"a queue overflow", inotifyRecord(-1, IN_Q_OVERFLOW, ""), {"-1|||16384|0|overflow"}, 2},
        {"a name and an unknown descriptor",
         inotifyRecord(wd, IN_CREATE, "new\nline") + inotifyRecord(99, IN_DELETE, "x"),
         {w + "|" + folder + "|new\nline|256|0|-", "99||x|512|0|-"},
         2},
        {"a record cut short is not handed over", inotifyHeader(wd, IN_OPEN, 32) + "abc", {}, 2},
        {"IN_IGNORED drops every copy of the watch",
         inotifyRecord(wd, IN_IGNORED, ""),
         {w + "|" + folder + "||32768|0|-"},
         0},
    };
    for (const Case& c : cases) {
        fed.feed(c.bytes);
        std::vector<std::string> got;
        size_t count = fed.watcher.readEvents([&](const InodeWatcher::Event& e) { got.push_back(describe(e)); });
        EXPECT_EQ(got, c.events) << c.what;
        EXPECT_EQ(count, c.events.size()) << c.what;
        EXPECT_EQ(fed.watcher.getWatchCount(), c.watchesLeft) << c.what;
    }
}

TEST(InodeWatcher, AFailedReadOfReadEventsThrowsWithItsErrno) {
    TempDir dir;
    InodeWatcher watcher(IN_NONBLOCK);
    int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(dup2(folder, watcher.getNotifierFD()), watcher.getNotifierFD());
    ::close(folder);
    try {
        // In contrast to the loop, which prints a message and ends, a direct call to readEvents
        // reports a failed read to its caller by throwing.
        watcher.readEvents([](const InodeWatcher::Event&) {});
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_EQ(e.getErrno(), EISDIR);
        EXPECT_TRUE(matches(e.what(), "readEvents: Failed to read: Is a directory$")) << e.what();
    }
}

TEST(InodeWatcher, ADeletedFolderEndsTheLoopByItself) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "doomed").c_str(), 0755), 0);
    CapturedStdout out;
    // The watcher is in blocking mode and is neither stopped nor closed in this test, so the end
    // of the loop has to come from the kernel's own IN_IGNORED record.
    RecordingInodeWatcher watcher(0);
    watcher.addWatch((dir / "doomed").c_str(), IN_ALL_EVENTS);
    watcher.start();
    ASSERT_EQ(rmdir((dir / "doomed").c_str()), 0);
    // Matches on the start of the line, since the folder part does not matter here. The result is
    // asserted after wait(), so that a failure cannot leave the test while the loop runs.
    bool ignored = watcher.lines.waitFor([](const std::string& l) { return l.rfind("IN_IGNORED", 0) == 0; });
    watcher.wait(); // returns: the kernel dropped the only watch
    EXPECT_TRUE(ignored) << watcher.lines.joined();
    EXPECT_EQ(watcher.getWatchCount(), 0);
    EXPECT_TRUE(matches(out.text(), "InodeWatcher::run end\n$")) << out.text();
}

TEST(InodeWatcher, MovesAWatcherThatIsNotRunningAndRefusesARunningOne) {
    TempDir dir;
    InodeWatcher first(IN_NONBLOCK);
    int wd = first.addWatch(dir.path().c_str(), IN_CREATE);
    int fd = first.getNotifierFD();
    InodeWatcher second(std::move(first));
    EXPECT_EQ(second.getNotifierFD(), fd);
    EXPECT_EQ(second.getWatchCount(), 1);
    ASSERT_NE(second.lookupFolderName(wd), nullptr);
    // A moved-from watcher is left empty: descriptor -1, no watches and no folder names. The same
    // state is expected after a move assignment.
    EXPECT_EQ(first.getNotifierFD(), -1);
    EXPECT_EQ(first.getWatchCount(), 0);
    EXPECT_EQ(first.lookupFolderName(wd), nullptr);

    CapturedStdout out;
    second.start();
    // The refusal applies as soon as start() has returned. The throw must leave second as it was,
    // because stop() and wait() still have to work on it afterwards.
    EXPECT_THROW(InodeWatcher third(std::move(second)), Exception);
    second.stop();
    second.wait();
}

// Assignment closes the target's own descriptor and takes the watches over,
// which go on reporting; a running watcher on either side refuses.
TEST(InodeWatcher, MoveAssignmentTakesOverAndRefusesARunningWatcher) {
    TempDir dir;
    InodeWatcher source(0);
    int wd = source.addWatch(dir.path().c_str(), IN_CREATE);
    int fd = source.getNotifierFD();
    InodeWatcher target(0);
    int replaced = target.getNotifierFD();
    target = std::move(source);
    // Shows that the target's old descriptor was closed and not leaked. Nothing has been opened
    // since the assignment, so the number cannot have been given out again.
    EXPECT_EQ(fcntl(replaced, F_GETFD), -1);
    EXPECT_EQ(target.getNotifierFD(), fd);
    EXPECT_EQ(target.getWatchCount(), 1);
    ASSERT_NE(target.lookupFolderName(wd), nullptr);
    EXPECT_EQ(source.getNotifierFD(), -1);
    EXPECT_EQ(source.getWatchCount(), 0);
    EXPECT_EQ(source.lookupFolderName(wd), nullptr);

    // The file is made before readEvents is called, because this watcher is in blocking mode and a
    // read of an empty queue would hang. With a mask of IN_CREATE alone, it gives a single event.
    close(open((dir / "made").c_str(), O_CREAT | O_WRONLY, 0644));
    std::vector<std::string> seen;
    target.readEvents([&](const InodeWatcher::Event& event) { seen.push_back(event.folder + "/" + event.name); });
    EXPECT_EQ(seen, std::vector<std::string>{dir.path() + "/made"});

    CapturedStdout out;
    target.start();
    InodeWatcher idle(0);
    int idleFd = idle.getNotifierFD();
    // First the running watcher is the source, then the target. Both assignments throw before
    // anything is exchanged, so each side keeps its own descriptor.
    EXPECT_THROW(idle = std::move(target), Exception);
    EXPECT_THROW(target = std::move(idle), Exception);
    EXPECT_EQ(idle.getNotifierFD(), idleFd);
    EXPECT_EQ(target.getNotifierFD(), fd);
    target.stop();
    target.wait();
}

// ---- fanotify records

namespace {

// The header, then zeros up to eventLen when that is longer (room for
// information records we do not read) and short enough to build.
std::string fanotifyRecord(uint64_t mask, int fd, uint32_t eventLen = sizeof(fanotify_event_metadata),
                           uint8_t version = FANOTIFY_METADATA_VERSION) {
    fanotify_event_metadata record;
    memset(&record, 0, sizeof(record));
    record.event_len = eventLen;
    record.vers = version;
    // metadata_len holds the true size of 24 bytes whatever event_len says, so a test can make the
    // record length wrong on its own.
    record.metadata_len = sizeof(record);
    record.mask = mask;
    record.fd = fd;
    record.pid = getpid();
    std::string bytes(reinterpret_cast<const char*>(&record), sizeof(record));
    // An eventLen of 40 gives the 24-byte header and 16 zero bytes. With 8 or 0xffffffff the
    // result stays at 24 bytes, and the wrong length is found just in the event_len field.
    if (eventLen > sizeof(record) && eventLen <= 4096) {
        bytes.resize(eventLen, '\0');
    }
    return bytes;
}

// Collects the finished text lines that handle would otherwise print, so the tests can compare
// number, kind and path exactly.
class RecordingMetaData : public FileAccessEventMetaData {
public:
    using FileAccessEventMetaData::display;
    using FileAccessEventMetaData::FileAccessEventMetaData;
    void display(const char* text) override { lines.push_back(text); }
    std::vector<std::string> lines;
};

// A pipe standing in for the fanotify descriptor: answers land in it.
class AnswerPipe {
public:
    AnswerPipe() {
        // The read end must not block, because answers() reads until the pipe is empty and would
        // hang there otherwise. If no pipe can be made, both ends become -1 and later writes fail.
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
            fds[0] = fds[1] = -1;
        }
    }
    ~AnswerPipe() {
        close(fds[0]);
        close(fds[1]);
    }
    int writeEnd() const { return fds[1]; }
    // Drains the pipe, so a second call returns just what was written since the first. An answer
    // counts if it arrives as one whole fanotify_response.
    std::vector<fanotify_response> answers() {
        std::vector<fanotify_response> all;
        fanotify_response answer;
        while (read(fds[0], &answer, sizeof(answer)) == static_cast<ssize_t>(sizeof(answer))) {
            all.push_back(answer);
        }
        return all;
    }

private:
    int fds[2];
};

} // namespace

TEST(FileAccessEventMetaData, KindNamesAndDescriptorCheck) {
    // As with inotify, the first match in table order names the event: FAN_OPEN wins over
    // FAN_OPEN_PERM, and FAN_MODIFY over FAN_CLOSE_NOWRITE. A queue overflow has no name here and
    // gives an empty string. Each name is padded to 21 characters, the length of
    // FAN_ACCESS_PERMISSION.
    struct Case {
        uint64_t mask;
        const char* name;
    } cases[] = {
        {FAN_ACCESS, "FAN_ACCESS           "},
        {FAN_CLOSE_WRITE, "FAN_CLOSE_WRITE      "},
        {FAN_OPEN_PERM, "FAN_OPEN_PERMISSION  "},
        {FAN_ACCESS_PERM, "FAN_ACCESS_PERMISSION"},
        {FAN_OPEN | FAN_OPEN_PERM, "FAN_OPEN             "},
        {FAN_MODIFY | FAN_CLOSE_NOWRITE, "FAN_MODIFY           "},
        {0, ""},
        {FAN_Q_OVERFLOW, ""},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(FileAccessEventMetaData::maskToString(c.mask), c.name) << std::hex << c.mask;
    }
    // A negative descriptor is refused in the constructor, so the mistake shows up there and not
    // at the first read.
    std::string message = messageOf([] { FileAccessEventMetaData metaData(-1); });
    EXPECT_TRUE(matches(message, located("FileAccessEventMetaData", "FileAccessEventMetaData", "Invalid argument")))
        << message;
}

TEST(FileAccessEventMetaData, AnswersPrintsAndClosesEachEvent) {
    TempDir dir;
    std::string path = dir / "opened";
    int opened = open(path.c_str(), O_CREAT | O_RDWR, 0644);
    int written = open(path.c_str(), O_RDONLY);
    ASSERT_GE(opened, 0);
    ASSERT_GE(written, 0);
    AnswerPipe answers;
    RecordingMetaData metaData(answers.writeEnd());
    uint64_t index = 5;
    CapturedStdout out;
    // The second record is 40 bytes long, so the third is found only if the walk steps by
    // event_len and not by the header's 24 bytes. The overflow record carries FAN_NOFD, so it has
    // no file to show, answer or close.
    std::string bytes = fanotifyRecord(FAN_OPEN_PERM, opened) + fanotifyRecord(FAN_CLOSE_WRITE, written, 40) +
                        fanotifyRecord(FAN_Q_OVERFLOW, FAN_NOFD);
    ExactBytes buffer(bytes);
    metaData.handle(buffer.get(), buffer.size, index);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(metaData.lines, (std::vector<std::string>{"         5 FAN_OPEN_PERMISSION   " + path,
                                                        "         6 FAN_CLOSE_WRITE       " + path}));
    // index is passed by reference and moves on by one for each displayed event, from 5 to 7. The
    // overflow record takes no number.
    EXPECT_EQ(index, 7u);
    std::vector<fanotify_response> sent = answers.answers();
    ASSERT_EQ(sent.size(), 1u); // only the permission event is answered
    EXPECT_EQ(sent[0].fd, opened);
    EXPECT_EQ(sent[0].response, static_cast<__u32>(FAN_ALLOW));
    // handle takes over the descriptor of each event and closes it, whether or not the event
    // called for an answer. Without that, a long-running watcher would run out of descriptors.
    EXPECT_FALSE(isOpen(opened));
    EXPECT_FALSE(isOpen(written));
}

TEST(FileAccessEventMetaData, MalformedBatchesAreLeftAloneWithoutReadingPastThem) {
    TempDir dir;
    std::string path = dir / "kept";
    // Records with an impossible length end the walk quietly, while a wrong version throws. The
    // builder is a function because the descriptor is not known until the loop opens the file for
    // each case.
    struct Case {
        const char* what;
        std::string (*bytes)(int fd);
        const char* thrown;
    } cases[] = {
        {"a short record", [](int fd) { return fanotifyRecord(FAN_OPEN_PERM, fd).substr(0, 20); }, ""},
        {"a record longer than the bytes left",
         [](int fd) { return fanotifyRecord(FAN_OPEN_PERM, fd, 48).substr(0, 40); }, ""},
        {"an event_len below the header", [](int fd) { return fanotifyRecord(FAN_OPEN_PERM, fd, 8); }, ""},
        {"an event_len of 4 GiB", [](int fd) { return fanotifyRecord(FAN_OPEN_PERM, fd, 0xffffffffu).substr(0, 24); },
         ""},
        {"a wrong version", [](int fd) { return fanotifyRecord(FAN_OPEN_PERM, fd, 24, 2); },
         "Mismatch of fanotify metadata version\\."},
    };
    for (const Case& c : cases) {
        int fd = open(path.c_str(), O_CREAT | O_RDONLY, 0644);
        ASSERT_GE(fd, 0);
        AnswerPipe answers;
        RecordingMetaData metaData(answers.writeEnd());
        uint64_t index = 0;
        ExactBytes buffer(c.bytes(fd));
        std::string message = messageOf([&] { metaData.handle(buffer.get(), buffer.size, index); });
        if (c.thrown[0] == '\0') {
            EXPECT_EQ(message, "(nothing thrown)") << c.what;
        } else {
            // The version error names parse as its origin although the test calls handle.
            EXPECT_TRUE(matches(message, located("FileAccessEventMetaData", "parse", c.thrown))) << c.what << message;
        }
        EXPECT_TRUE(metaData.lines.empty()) << c.what;
        EXPECT_TRUE(answers.answers().empty()) << c.what;
        EXPECT_EQ(index, 0u) << c.what;
        EXPECT_TRUE(isOpen(fd)) << c.what; // not taken, so not closed
        close(fd);
    }

    // Every cut of a valid batch yields exactly the records wholly before the cut.
    std::string batch =
        fanotifyRecord(FAN_CLOSE_WRITE, 3) + fanotifyRecord(FAN_OPEN_PERM, 4, 32) + fanotifyRecord(FAN_CLOSE_WRITE, 5);
    for (size_t cut = 0; cut <= batch.size(); cut++) {
        ExactBytes buffer(batch.substr(0, cut));
        std::vector<int> fds;
        FileAccessEventMetaData::walk(buffer.get(), buffer.size,
                                      [&](const fanotify_event_metadata& record) { fds.push_back(record.fd); });
        std::vector<int> whole;
        // The records are 24, 32 and 24 bytes long, so they end at 24, 56 and 80. They carry the
        // numbers 3, 4 and 5, so each expected value is the count so far plus 3: a cut of 56
        // expects 3 and 4.
        for (size_t end : {24u, 56u, 80u}) {
            if (cut >= end) {
                whole.push_back(static_cast<int>(whole.size()) + 3);
            }
        }
        EXPECT_EQ(fds, whole) << cut;
    }
}

TEST(FileAccessEventMetaData, AnUnreadablePathIsReportedAndSkipsTheNumber) {
    TempDir dir;
    std::string path = dir / "second";
    AnswerPipe answers;
    RecordingMetaData metaData(answers.writeEnd());
    uint64_t index = 0;
    CapturedStdout out;
    int fd = open(path.c_str(), O_CREAT | O_RDONLY, 0644);
    // The number is taken while fd is open, so the two differ, and is then released. The pipe, the
    // output capture and the file are set up beforehand, since opening one of them later could
    // take this very number and make its path readable.
    int unused = open("/dev/null", O_RDONLY);
    close(unused); // a number that is free now
    ASSERT_NE(fd, unused);
    ExactBytes buffer(fanotifyRecord(FAN_OPEN_PERM, unused) + fanotifyRecord(FAN_OPEN_PERM, fd));
    metaData.handle(buffer.get(), buffer.size, index);
    std::string text = out.text();
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The newline is checked and then cut off, so that the pattern is compared with the message
    // alone.
    text.pop_back();
    EXPECT_TRUE(matches(
        text, located("SymbolicLink", "SymbolicLink", "Invalid filename /proc/self/fd/" + std::to_string(unused))))
        << text;
    // The failed event uses up no number, so the readable one that follows it is still shown as 0.
    EXPECT_EQ(metaData.lines, (std::vector<std::string>{"         0 FAN_OPEN_PERMISSION   " + path}));
    // Both permission events are answered, even the one whose path could not be read. The process
    // that opened the file stays blocked in the kernel until its event is answered.
    EXPECT_EQ(answers.answers().size(), 2u); // both still allowed
}

TEST(FileAccessEventMetaData, ReadFailureThrows) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    FileAccessEventMetaData metaData(fds[0]);
    uint64_t index = 0;
    // parse does its own read. The pipe is empty and non-blocking, so that read fails with EAGAIN.
    // The write end has to stay open until then, because with it closed the read would return 0,
    // the end of the data, and not an error.
    std::string message = messageOf([&] { metaData.parse(index); });
    EXPECT_TRUE(matches(message, located("FileAccessEventMetaData", "parse", "read error"))) << message;
    close(fds[0]);
    close(fds[1]);
}

TEST(FileAccessResponse, WritesTheEightByteAnswer) {
    for (bool allow : {true, false}) {
        AnswerPipe pipe;
        // The answer is a 4-byte descriptor followed by a 4-byte response, 8 bytes in all. The 17
        // is only a number inside the record and need not be an open descriptor.
        EXPECT_EQ(FileAccessResponse(17, allow).write(pipe.writeEnd()), 8);
        std::vector<fanotify_response> sent = pipe.answers();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].fd, 17);
        EXPECT_EQ(sent[0].response, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY));
    }
    std::string message = messageOf([] { FileAccessResponse(17, true).write(-1); });
    EXPECT_TRUE(matches(message, located("FileAccessResponse", "write", "Failed to write fanotify_response")))
        << message;
}

TEST(SymbolicLink, ReadsTargetsAndRefusesWhatIsNoLink) {
    TempDir dir;
    // The target does not exist, which shows that readLink returns the stored text without
    // following it. Its 11 characters are the length returned.
    ASSERT_EQ(symlink("some/target", (dir / "link").c_str()), 0);
    int fd = open((dir / "plain").c_str(), O_CREAT | O_WRONLY, 0644);
    close(fd);

    SymbolicLink link((dir / "link").c_str());
    CharString target;
    EXPECT_EQ(link.readLink(target), 11);
    EXPECT_STREQ(target.toString(), "some/target");

    std::string missing = dir / "missing";
    std::string message = messageOf([&] { SymbolicLink nothing(missing.c_str()); });
    EXPECT_TRUE(matches(message, located("SymbolicLink", "SymbolicLink", "Invalid filename " + missing))) << message;

    // The constructor refuses a path that does not exist but accepts a plain file. That the file
    // is no link comes out in readLink.
    SymbolicLink plain((dir / "plain").c_str());
    message = messageOf([&] { plain.readLink(target); });
    EXPECT_TRUE(matches(message, located("SymbolicLink", "readLink", "Failed to readlink " + dir / "plain")))
        << message;

    // The reason stays with the exception, for a caller that says why.
    struct Case {
        std::function<void()> action;
        int reason;
    } cases[] = {
        {[&] { SymbolicLink nothing(missing.c_str()); }, ENOENT},
        {[&] { plain.readLink(target); }, EINVAL},
    };
    for (const Case& c : cases) {
        // Starts at 0, which matches neither expected reason, so an action that throws nothing
        // fails the check below.
        int kept = 0;
        try {
            c.action();
        } catch (Exception& e) {
            kept = e.getErrno();
        }
        EXPECT_EQ(kept, c.reason);
    }
}

namespace {

// Waits (at most 10 s) until fd is readable.
bool readable(int fd) {
    // poll returns 1 when the descriptor is ready, 0 when the time is up and -1 on an error, so
    // the last two both read as not ready.
    pollfd ready = {fd, POLLIN, 0};
    return poll(&ready, 1, 10000) == 1;
}

} // namespace

// Each watcher may be destroyed from the callback of its own read, by the
// object that holds it: the read returns touching nothing of the watcher
// (ASan tells), and the rest of a batch still reaches the callback.
TEST(Watchers, DestroyedFromTheirOwnReadCallback) {
    // Holds the watcher by its common base class, so one owner type and one loop serve all four
    // kinds.
    struct Owner {
        std::unique_ptr<CommonObject> watcher;
    };
    struct Case {
        const char* name;
        // Makes the watcher, makes it ready, reads with a callback that ends the owner; the calls made.
        std::function<size_t(std::unique_ptr<Owner>&, const std::function<void()>&)> read;
    };
    TempDir dir;
    const Case cases[] = {
        {"inotify events",
         [&](std::unique_ptr<Owner>& owner, const std::function<void()>& end) {
             auto watcher = std::make_unique<InodeWatcher>(IN_NONBLOCK);
             watcher->addWatch(std::string_view(dir.path()), IN_CREATE);
             // Moving the unique_ptr leaves the object where it is, so the reference stays good
             // after the owner takes it over. It dangles once the first callback has run, which is
             // why each case returns the result of its read and does not use w again.
             InodeWatcher& w = *watcher;
             owner->watcher = std::move(watcher);
             for (const char* name : {"one", "two", "three"}) {
                 int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY, 0644);
                 EXPECT_GE(fd, 0);
                 ::close(fd);
             }
             // The three files give three events in one queue, so the first callback destroys the
             // watcher while two more events of the batch are still to be handed over.
             EXPECT_TRUE(readable(w.getNotifierFD()));
             return w.readEvents([&](const InodeWatcher::Event&) { end(); });
         }},
        {"eventfd value",
         [](std::unique_ptr<Owner>& owner, const std::function<void()>& end) {
             // The eventfd starts at 3 and is readable at once. The read takes the whole value in
             // one callback, so the case reports one call and not three.
             auto watcher = std::make_unique<EventDescriptor>(3u, EFD_NONBLOCK | EFD_CLOEXEC);
             EventDescriptor& w = *watcher;
             owner->watcher = std::move(watcher);
             return static_cast<size_t>(w.readValue([&](uint64_t) { end(); }));
         }},
        {"timerfd expirations",
         [](std::unique_ptr<Owner>& owner, const std::function<void()>& end) {
             auto watcher = std::make_unique<TimerDescriptor>(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
             TimerDescriptor& w = *watcher;
             owner->watcher = std::move(watcher);
             // Fires after 1000 ns. readExpirations returns a number of expirations, which may be
             // more than one for a single callback, so any positive result is turned into 1.
             w.arm(timespec{0, 1000});
             EXPECT_TRUE(readable(w.getFD()));
             return static_cast<size_t>(w.readExpirations([&](uint64_t) { end(); }) > 0 ? 1 : 0);
         }},
        {"signalfd records",
         [](std::unique_ptr<Owner>& owner, const std::function<void()>& end) {
             auto watcher = std::make_unique<SignalDescriptor>(std::initializer_list<int>{SIGUSR1, SIGUSR2});
             SignalDescriptor& w = *watcher;
             owner->watcher = std::move(watcher);
             // Both signals are raised after the descriptor is made, because they have to be
             // blocked by then: the default action of SIGUSR1 and SIGUSR2 ends the process.
             // Blocked, they stay pending and are read as one batch.
             raise(SIGUSR1);
             raise(SIGUSR2);
             return w.readSignals([&](const signalfd_siginfo&) { end(); });
         }},
    };
    sigset_t before;
    // With a null set this call just reads the current mask. It is put back at the end, so that
    // the signalfd case does not leave its signals blocked for later tests in this process.
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owner = std::make_unique<Owner>();
        size_t calls = 0;
        size_t read = c.read(owner, [&] {
            calls++;
            // Destroys the owner and with it the watcher whose read is still on the stack. Later
            // calls from the same batch reset a null pointer, which does nothing, while calls goes
            // on counting them.
            owner.reset(); // the second call finds it gone
        });
        EXPECT_FALSE(owner);
        EXPECT_GE(read, 1u);
        // For the two batch kinds, callbacks and returned count must agree, so events after the
        // first were not lost with the watcher. The other two make one call. Comparing through
        // std::string compares the text and not the addresses of the literals.
        EXPECT_EQ(calls,
                  c.name == std::string("eventfd value") || c.name == std::string("timerfd expirations") ? 1u : read);
    }
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}
