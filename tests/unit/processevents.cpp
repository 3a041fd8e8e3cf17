// SPDX-License-Identifier: MIT
// ProcessEvents: the record parser on hand-made datagrams, then the real
// kernel's events for processes and threads this test starts, among the
// machine's own.
// ctest-labels: kernel
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/ProcessEvents.h>
#include <velk++/sys/System.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <linux/capability.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <memory>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::runInChild;

namespace {

// One connector record: netlink header, cn_msg, proc_event with body bytes
// of event data (what the kernel puts behind the timestamp).
std::vector<char> record(uint32_t what, size_t body, uint16_t type = NLMSG_DONE, uint32_t idx = CN_IDX_PROC,
                         const void* data = nullptr, uint32_t cnAck = 0) {
    // The event header takes 16 bytes: kind 4, cpu 4 and timestamp 8. With a body of 16 the event
    // is 32 bytes and the record 16 + 20 + 32 = 68.
    const size_t event = 16 + body;
    std::vector<char> bytes(NLMSG_HDRLEN + sizeof(cn_msg) + event, 0);
    nlmsghdr header = {};
    header.nlmsg_len = static_cast<__u32>(bytes.size());
    header.nlmsg_type = type;
    memcpy(bytes.data(), &header, sizeof(header));
    // The four words are the connector's idx and val, then seq and ack. The length field follows
    // them at offset 16, which is where the next copy goes.
    uint32_t cn[4] = {idx, CN_VAL_PROC, 0, cnAck};
    memcpy(bytes.data() + NLMSG_HDRLEN, cn, sizeof(cn));
    // This length covers the event alone, not the cn_msg header before it. Tests overwrite it to
    // make a record that contradicts itself.
    uint16_t len = static_cast<uint16_t>(event);
    memcpy(bytes.data() + NLMSG_HDRLEN + 16, &len, sizeof(len));
    char* e = bytes.data() + NLMSG_HDRLEN + sizeof(cn_msg);
    uint32_t head[2] = {what, 3}; // cpu 3
    uint64_t stamp = 123456789;
    memcpy(e, head, sizeof(head));
    memcpy(e + 8, &stamp, sizeof(stamp));
    // data must hold at least body bytes. Without it the event data stays zero, which is enough
    // for tests that look only at kinds and counts.
    if (data != nullptr) {
        memcpy(e + 16, data, body);
    }
    return bytes;
}

// ack is the number the subscription was sent with; the reply to it carries one more, so 7 is
// answered by 8. Events are added to out, which is not cleared, so one vector can collect several
// datagrams.
ProcessEvents::Decoded decode(const std::vector<char>& bytes, std::vector<ProcessEvent>& out, uint32_t ack = 7) {
    return ProcessEvents::decode(bytes.data(), bytes.size(), ack, out);
}

TEST(ProcessEventsDecode, EachKindTakenWholeAndSkippedWhenShort) {
    struct Case {
        uint32_t what;
        size_t body; // what the kernel sends for the kind
    };
    const Case cases[] = {
        {ProcessEvent::FORK, 16}, {ProcessEvent::EXEC, 8},    {ProcessEvent::UID, 16},  {ProcessEvent::GID, 16},
        {ProcessEvent::SID, 8},   {ProcessEvent::PTRACE, 16}, {ProcessEvent::COMM, 24}, {ProcessEvent::COREDUMP, 16},
        {ProcessEvent::EXIT, 24}, {ProcessEvent::EXIT, 16}, // an older kernel's exit, without the parent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ProcessEvent::kindName(c.what));
        std::vector<ProcessEvent> out;
        auto whole = decode(record(c.what, c.body), out);
        EXPECT_EQ(whole.events, 1u);
        EXPECT_EQ(whole.skipped, 0u);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].kind, c.what);
        EXPECT_EQ(out[0].cpu, 3u);
        EXPECT_EQ(out[0].timestampNs, 123456789u);
        // EXIT is listed with two sizes and 16 is the smaller one still accepted, so its short
        // record has 15 bytes. For the other kinds one byte below the listed size is already
        // short: 7 for EXEC.
        size_t least = c.what == ProcessEvent::EXIT ? 16 : c.body;
        auto shorter = decode(record(c.what, least - 1), out);
        EXPECT_EQ(shorter.events, 0u);
        EXPECT_EQ(shorter.skipped, 1u);
        // out still holds the event from the whole record, so a size of 1 means the short one
        // added nothing.
        EXPECT_EQ(out.size(), 1u);
    }
}

TEST(ProcessEventsDecode, FieldsComeFromTheirKindsPlaces) {
    std::vector<ProcessEvent> out;
    // The numbers are all different, here and in the arrays below, so a field read from a
    // neighbouring place would show. In a fork record the parent comes first, but pid and tgid of
    // the event must be the child's.
    const int32_t fork[] = {10, 11, 12, 13}; // parent pid, tgid, child pid, tgid
    decode(record(ProcessEvent::FORK, sizeof(fork), NLMSG_DONE, CN_IDX_PROC, fork), out);
    // The order is pid, tgid, exit code, exit signal, parent pid, parent tgid. The code is a wait
    // status, where exit 7 is stored as 7 << 8 = 1792.
    const uint32_t exit[] = {20, 21, 7 << 8, SIGCHLD, 22, 23};
    decode(record(ProcessEvent::EXIT, sizeof(exit), NLMSG_DONE, CN_IDX_PROC, exit), out);
    // The last two words are the real and the effective id, in that order; the gid record below
    // has the same layout.
    const uint32_t uid[] = {30, 31, 1000, 0};
    decode(record(ProcessEvent::UID, sizeof(uid), NLMSG_DONE, CN_IDX_PROC, uid), out);
    const uint32_t gid[] = {40, 41, 100, 5};
    decode(record(ProcessEvent::GID, sizeof(gid), NLMSG_DONE, CN_IDX_PROC, gid), out);
    // Here the last two words are the tracer's pid and tgid, not a parent's.
    const uint32_t ptrace[] = {50, 51, 52, 53};
    decode(record(ProcessEvent::PTRACE, sizeof(ptrace), NLMSG_DONE, CN_IDX_PROC, ptrace), out);
    // Two 4-byte ids and 16 characters make the 24 bytes a COMM event needs.
    struct {
        int32_t pid = 60, tgid = 61;
        char comm[16];
    } comm;
    memset(comm.comm, 'x', sizeof(comm.comm)); // no NUL: the name stops at 16
    decode(record(ProcessEvent::COMM, sizeof(comm), NLMSG_DONE, CN_IDX_PROC, &comm), out);
    // Events stand in the order they were decoded, so the indexes below follow the calls above.
    ASSERT_EQ(out.size(), 6u);
    const ProcessEvent& f = out[0];
    EXPECT_EQ(f.parentPid, 10);
    EXPECT_EQ(f.parentTgid, 11);
    EXPECT_EQ(f.pid, 12);
    EXPECT_EQ(f.tgid, 13);
    const ProcessEvent& x = out[1];
    EXPECT_EQ(x.pid, 20);
    EXPECT_EQ(x.tgid, 21);
    EXPECT_EQ(x.exitCode, 7u << 8);
    EXPECT_EQ(x.exitSignal, static_cast<uint32_t>(SIGCHLD));
    EXPECT_EQ(x.parentPid, 22);
    EXPECT_EQ(x.parentTgid, 23);
    EXPECT_EQ(out[2].ruid, 1000u);
    EXPECT_EQ(out[2].euid, 0u);
    EXPECT_EQ(out[3].rgid, 100u);
    EXPECT_EQ(out[3].egid, 5u);
    EXPECT_EQ(out[4].tracerPid, 52);
    EXPECT_EQ(out[4].tracerTgid, 53);
    EXPECT_EQ(out[5].comm, std::string(16, 'x'));
    EXPECT_EQ(out[5].pid, 60);
}

TEST(ProcessEventsDecode, WhatIsNotAProcessEventIsSkippedAndCounted) {
    struct Case {
        const char* name;
        std::vector<char> bytes;
        size_t skipped;
    };
    std::vector<char> claimsMore = record(ProcessEvent::FORK, 16);
    uint16_t tooLong = 200; // cn_msg.len past the message
    memcpy(claimsMore.data() + NLMSG_HDRLEN + 16, &tooLong, sizeof(tooLong));
    // 16 + 10 = 26 bytes leave room for only half of the 20-byte cn_msg. The netlink length is
    // then rewritten to 26, so that the message agrees with its datagram and only the cn_msg is
    // short.
    std::vector<char> headerOnly(claimsMore.begin(), claimsMore.begin() + NLMSG_HDRLEN + 10);
    uint32_t cut = static_cast<uint32_t>(headerOnly.size());
    memcpy(headerOnly.data(), &cut, sizeof(cut)); // a cn_msg that does not fit
    std::vector<char> pastEnd = record(ProcessEvent::EXEC, 8);
    // The record has 16 + 20 + 24 = 60 bytes and claims 64, so a reader that believed the claim
    // would read past the buffer.
    uint32_t past = static_cast<uint32_t>(pastEnd.size() + 4);
    memcpy(pastEnd.data(), &past, sizeof(past)); // nlmsg_len past the datagram
    // The row with a body of 0 has the 16-byte event header and nothing behind it, where FORK
    // needs 16 bytes more. The acknowledgement with number 99 is the one row that is not counted
    // as skipped: it is well formed, but answers another request.
    const Case cases[] = {
        {"unknown kind", record(0x400, 16), 1},
        {"another connector index", record(ProcessEvent::FORK, 16, NLMSG_DONE, CN_IDX_PROC + 1), 1},
        {"a netlink error", record(ProcessEvent::FORK, 16, NLMSG_ERROR), 1},
        {"cn_msg len past the message", claimsMore, 1},
        {"cn_msg cut", headerOnly, 1},
        {"message past the datagram", pastEnd, 1},
        {"event header cut", record(ProcessEvent::FORK, 0), 1},
        {"someone else's acknowledgement", record(0, 4, NLMSG_DONE, CN_IDX_PROC, nullptr, 99), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ProcessEvent> out;
        auto found = decode(c.bytes, out);
        EXPECT_EQ(found.events, 0u);
        EXPECT_EQ(found.skipped, c.skipped);
        EXPECT_FALSE(found.acked);
        EXPECT_TRUE(out.empty());
    }
}

TEST(ProcessEventsDecode, TheSubscriptionsAcknowledgementIsKnownByItsNumber) {
    // An acknowledgement has kind 0 and carries an error number as its event data. EPERM is used
    // because a zero could not be told from a field that was never filled.
    const uint32_t err = EPERM;
    std::vector<char> bytes = record(0, sizeof(err), NLMSG_DONE, CN_IDX_PROC, &err, 8);
    std::vector<char> fork = record(ProcessEvent::FORK, 16);
    // Both records travel in one datagram, so the event count below shows that decoding goes on
    // after an acknowledgement.
    bytes.insert(bytes.end(), fork.begin(), fork.end());
    std::vector<ProcessEvent> out;
    auto found = decode(bytes, out, 7);
    EXPECT_TRUE(found.acked);
    EXPECT_EQ(found.ackError, static_cast<uint32_t>(EPERM));
    EXPECT_EQ(found.events, 1u);
}

TEST(ProcessEventsNames, KindsByName) {
    for (uint32_t kind :
         {ProcessEvent::FORK, ProcessEvent::EXEC, ProcessEvent::UID, ProcessEvent::GID, ProcessEvent::SID,
          ProcessEvent::PTRACE, ProcessEvent::COMM, ProcessEvent::COREDUMP, ProcessEvent::EXIT}) {
        ProcessEvent::Kind back;
        // Asserted first, because the name goes straight into kindOf on the next line.
        ASSERT_NE(ProcessEvent::kindName(kind), nullptr);
        ASSERT_TRUE(ProcessEvent::kindOf(ProcessEvent::kindName(kind), back));
        EXPECT_EQ(back, kind);
    }
    ProcessEvent::Kind none;
    // One letter more than a real name: a match on the beginning alone must not be enough.
    EXPECT_FALSE(ProcessEvent::kindOf("forks", none));
    EXPECT_EQ(ProcessEvent::kindName(0x400), nullptr);
}

// ---- against the kernel ----

// Why the kernel's events cannot be had here, or "".
std::string unavailable() {
    // Root stands in for the capability here; the capability itself is not looked up.
    if (geteuid() != 0) {
        return "needs CAP_NET_ADMIN (root)";
    }
    // readlink writes no NUL. The zeroed arrays and the size less one guarantee a terminator for
    // strcmp. Equal link texts mean the same namespace; if either link cannot be read, no reason
    // is given and the test runs.
    char self[64] = {}, init[64] = {};
    if (readlink("/proc/self/ns/net", self, sizeof(self) - 1) > 0 &&
        readlink("/proc/1/ns/net", init, sizeof(init) - 1) > 0 && strcmp(self, init) != 0) {
        return "not in the initial network namespace (process events are given only there)";
    }
    return "";
}

// A macro, so that the return inside GTEST_SKIP leaves the test itself. The do-while makes it a
// single statement that takes a semicolon.
#define VELK_SKIP_WITHOUT_EVENTS()                                                                                     \
    do {                                                                                                               \
        std::string why = unavailable();                                                                               \
        if (!why.empty()) {                                                                                            \
            GTEST_SKIP() << why;                                                                                       \
        }                                                                                                              \
    } while (0)

// A receive buffer no burst of the machine's own processes overruns while a test waits.
const int ROOMY = 8 << 20;

// Starts argv in a child; its pid.
pid_t spawn(std::vector<const char*> argv) {
    // execvp needs a null pointer at the end. argv is passed by value, so the caller's vector does
    // not change.
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execvp(argv[0], const_cast<char* const*>(argv.data()));
        // Reached only when execvp fails. _exit ends the child at once, without running the test
        // program's exit handlers or returning into gtest.
        _exit(127);
    }
    return pid;
}

// Blocks until the child has ended and gives the raw wait status, so callers compare with shifted
// values: exit 3 is 3 << 8 = 768.
int reap(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Turns the loop until done() or a generous time-out; false on the time-out.
template <typename Done> bool turnUntil(EventLoop& loop, Done done, int seconds = 30) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // done() is asked before the clock, so a condition met during the last turn still counts as
    // success. Handlers run inside runOnce on this thread, which is why the tests can share plain
    // variables with them.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        loop.runOnce(100);
    }
    return true;
}

std::string kinds(const std::vector<ProcessEvent>& events) {
    std::string text;
    for (const ProcessEvent& e : events) {
        text += text.empty() ? "" : ",";
        // kindName gives a null pointer for an unknown kind, which must not be appended to a
        // string. Decoded events do not have one, since the decoder skips kinds it does not know.
        text += ProcessEvent::kindName(e.kind);
    }
    return text;
}

TEST(ProcessEventsKernel, AShellsForkExecAndExitWithItsStatus) {
    VELK_SKIP_WITHOUT_EVENTS();
    std::vector<ProcessEvent> mine;
    pid_t child = 0;
    // The handler is written before the reader exists, so it reaches it through this pointer,
    // which is set before run() starts.
    ProcessEvents* self = nullptr;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) {
        // Handed over only while run() turns: child is known by then.
        if (e.pid == child) {
            mine.push_back(e);
            if (e.kind == ProcessEvent::EXIT) {
                self->stop();
            }
        }
    };
    // The subscription is made in the constructor, so the reader has to exist before the child is
    // started. In the other order the fork event could be missed.
    ProcessEvents events(on, ROOMY);
    self = &events;
    child = spawn({"sh", "-c", "exit 7"});
    std::atomic<bool> finished{false};
    std::thread watchdog([&] { // run() has no time-out of its own
        // 300 steps of 100 ms give run() about 30 seconds. stop() is called on both ways out of
        // the loop, after the time-out and after finished is set.
        for (int i = 0; i < 300 && !finished.load(); i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        events.stop();
    });
    events.run();
    // Set before the join, or the join would wait for the rest of the 30 seconds. The join in turn
    // must come before events goes out of scope, because the thread uses it.
    finished.store(true);
    watchdog.join();
    // The exit event is sent when the process ends, not when it is waited for, so the child can be
    // reaped after run().
    EXPECT_EQ(reap(child), 7 << 8);
    EXPECT_EQ(kinds(mine), "fork,exec,exit");
    ASSERT_EQ(mine.size(), 3u);
    EXPECT_EQ(mine[0].tgid, child);
    EXPECT_EQ(mine[0].parentTgid, getpid());
    EXPECT_EQ(mine[2].exitCode, 7u << 8);
    EXPECT_EQ(mine[2].exitSignal, static_cast<uint32_t>(SIGCHLD));
    EXPECT_EQ(mine[2].parentTgid, getpid());
    EXPECT_LE(mine[0].timestampNs, mine[2].timestampNs);
    EXPECT_EQ(events.skipped(), 0u);
    // run() was used without attach(), and afterwards the reader must not count as attached to a
    // loop.
    EXPECT_FALSE(events.attached());
}

TEST(ProcessEventsKernel, AThreadsEventsCarryItsOwnIdAndItsProcesss) {
    VELK_SKIP_WITHOUT_EVENTS();
    std::atomic<pid_t> thread{0};
    bool forked = false, ended = false;
    EventLoop loop;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) {
        // The second half matters while no id is stored: an event with pid 0 would otherwise equal
        // the initial 0.
        if (e.pid != thread.load() || thread.load() == 0) {
            return;
        }
        EXPECT_EQ(e.tgid, getpid());
        forked = forked || e.kind == ProcessEvent::FORK;
        ended = ended || e.kind == ProcessEvent::EXIT;
    };
    ProcessEvents events(on, ROOMY);
    events.attach(loop);
    // The thread has started, stored its id and ended before the loop first turns. Its events wait
    // in the socket's buffer, and by the time the handler sees them the id is known.
    std::thread([&] { thread.store(static_cast<pid_t>(syscall(SYS_gettid))); }).join();
    EXPECT_NE(thread.load(), getpid());
    EXPECT_TRUE(turnUntil(loop, [&] { return forked && ended; }));
}

// /proc/self/FILE as the enrichment gives it: NULs between words as blanks.
std::string ownProc(const char* file) {
    std::string path = std::string("/proc/self/") + file, text;
    if (std::string(file) == "exe") {
        // readlink gives a length and no NUL, so the string is built from that length; a failure
        // gives an empty string.
        char target[4096];
        ssize_t n = readlink(path.c_str(), target, sizeof(target));
        return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    FILE* f = fopen(path.c_str(), "r");
    // c is an int so that EOF stays distinct from every byte. If the file could not be opened, the
    // loop does not start and the result is empty.
    for (int c; f != nullptr && (c = fgetc(f)) != EOF;) {
        text += c == '\0' ? ' ' : static_cast<char>(c);
    }
    if (f != nullptr) {
        fclose(f);
    }
    // The command line ends with a NUL too, which has just become a blank: "sh\0-c\0" reads as "sh
    // -c " and is trimmed to "sh -c".
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text;
}

TEST(ProcessEventsKernel, EnrichmentReadsTheCommandLineOfALivingProcess) {
    VELK_SKIP_WITHOUT_EVENTS();
    std::vector<ProcessEvent> mine;
    pid_t child = 0;
    EventLoop loop;
    ProcessEvents::Options options;
    // Kinds combine as bits. Leaving EXIT out keeps the list at two events, even when the child
    // ends early.
    options.kinds = ProcessEvent::FORK | ProcessEvent::EXEC;
    options.commandLine = true;
    options.execComm = true;
    options.rcvbuf = ROOMY;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) {
        if (e.pid == child) {
            mine.push_back(e);
        }
    };
    ProcessEvents events(on, options);
    events.attach(loop);
    // A child that waits (so /proc still has it at its fork event), then runs a shell that waits too.
    velktest::Ends go;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    go.read = ends[0];
    go.write = ends[1];
    child = fork();
    if (child == 0) {
        char byte;
        // The child stays in this program's image until the byte arrives. That gives the reader
        // time to read /proc for the fork event before the exec replaces what is there.
        if (read(go.read, &byte, 1) == 1) {
            execlp("sh", "sh", "-c", "read line; exit 0", "velk-enrich", static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The byte may be sent only after the fork event has been handled. Sent earlier, the exec
    // could overtake the enrichment, and the fork event would show the shell's command line.
    bool forked = turnUntil(loop, [&] { return !mine.empty(); });
    ASSERT_EQ(write(go.write, "x", 1), 1);
    bool execed = turnUntil(loop, [&] { return mine.size() >= 2; });
    // The child is ended and reaped before the next ASSERT can leave the test, so a failure leaves
    // no process behind.
    kill(child, SIGTERM);
    reap(child);
    ASSERT_TRUE(forked && execed) << kinds(mine);
    EXPECT_EQ(kinds(mine), "fork,exec");
    // At the fork the child is this program still.
    EXPECT_EQ(mine[0].cmdline, ownProc("cmdline"));
    EXPECT_EQ(mine[0].exe, ownProc("exe"));
    // execComm fills the name for exec events alone, so the fork event has none.
    EXPECT_TRUE(mine[0].comm.empty());
    // The shell's name is set before its exec event is sent; its words are read as they are then.
    EXPECT_EQ(mine[1].comm, "sh");
    // Empty is accepted because the shell may have ended before its command line was read, for
    // instance when its standard input is already at the end and its read returns at once.
    EXPECT_TRUE(mine[1].cmdline.empty() || mine[1].cmdline == "sh -c read line; exit 0 velk-enrich") << mine[1].cmdline;
}

TEST(ProcessEventsKernel, ASpacedReaderStillSeesEveryExitAndComesBackAfterQuiet) {
    VELK_SKIP_WITHOUT_EVENTS();
    std::vector<pid_t> children;
    size_t exits = 0;
    EventLoop loop;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) {
        // The children of a round are started and reaped before the loop turns, so each pid is
        // already in the list when its exit event is handled.
        for (pid_t child : children) {
            exits += e.kind == ProcessEvent::EXIT && e.pid == child ? 1 : 0;
        }
    };
    ProcessEvents events(on, ROOMY);
    // The wait between reads lets events pile up, so this checks that spacing delays events but
    // does not drop them.
    events.setReadSpacing(std::chrono::milliseconds(1));
    events.attach(loop);
    for (int round = 0; round < 2; round++) { // a burst, then the same after it has gone quiet
        size_t before = children.size();
        for (int i = 0; i < 20; i++) {
            children.push_back(spawn({"true"}));
            reap(children.back());
        }
        // Both counts run on across rounds: 20 exits after the first and 40 after the second. The
        // second round would time out if the reader did not wake again after a quiet spell.
        EXPECT_TRUE(turnUntil(loop, [&] { return exits == children.size(); })) << exits << " of " << children.size();
        EXPECT_GT(children.size(), before);
    }
}

TEST(ProcessEventsKernel, AnOverrunCallsLostAndEventsAfterItStillArrive) {
    VELK_SKIP_WITHOUT_EVENTS();
    size_t lost = 0;
    size_t afterLost = 0;
    std::vector<pid_t> markers;
    bool markerSeen = false;
    EventLoop loop;
    ProcessEvents::Handlers on;
    on.lost = [&] { lost++; };
    on.event = [&](const ProcessEvent& e) {
        // Counts only events handed over after the first loss, which shows that the reader went on
        // and did not stop at the overrun.
        afterLost += lost > 0 ? 1 : 0;
        for (pid_t marker : markers) {
            markerSeen = markerSeen || (e.pid == marker && e.kind == ProcessEvent::EXIT);
        }
    };
    // The buffer is small on purpose, and it is already subscribed here, before attach(), so
    // events gather with nobody reading.
    ProcessEvents events(on, 4096);
    // Nobody reads while 2,000 children come and go.
    for (int i = 0; i < 2000; i++) {
        // A plain fork without exec is enough: each child gives at least a fork and an exit event,
        // so some 4,000 messages meet a buffer of a few kilobytes.
        pid_t pid = fork();
        if (pid == 0) {
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        reap(pid);
    }
    events.attach(loop);
    ASSERT_TRUE(turnUntil(loop, [&] { return lost > 0; }));
    // The small buffer may overrun again on a busy machine: markers until one gets through.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!markerSeen && std::chrono::steady_clock::now() < until) {
        markers.push_back(spawn({"sh", "-c", "exit 3"}));
        EXPECT_EQ(reap(markers.back()), 3 << 8);
        // Each marker gets one second. If its exit event was lost in another overrun, the loop
        // starts a new one instead of spending the whole 30 seconds on it.
        turnUntil(
            loop, [&] { return markerSeen; }, 1);
    }
    EXPECT_TRUE(markerSeen);
    EXPECT_GT(afterLost, 0u);
    // The reader's own count must agree with the number of calls to the lost handler.
    EXPECT_EQ(events.lostCount(), lost);
}

TEST(ProcessEventsKernel, DestroyedFromItsOwnHandler) {
    VELK_SKIP_WITHOUT_EVENTS();
    EventLoop loop;
    std::unique_ptr<ProcessEvents> events;
    int calls = 0;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent&) {
        calls++;
        // This destroys the reader while it is still calling this handler. The counter is raised
        // first, so nothing captured is used afterwards, and the reader in turn must not touch its
        // own members once the handler returns.
        events.reset();
    };
    events = std::make_unique<ProcessEvents>(on, ROOMY);
    events->attach(loop);
    pid_t child = spawn({"true"});
    EXPECT_TRUE(turnUntil(loop, [&] { return events == nullptr; }));
    reap(child);
    // The child causes several events, but after the first there is no reader left to hand over
    // the rest, even if they came in the same batch.
    EXPECT_EQ(calls, 1);
    // The destructor must also take the reader's watch out of the loop, or the loop would keep one
    // for an object that is gone.
    EXPECT_EQ(loop.watchCount(), 0u);
    // The loop goes on serving others.
    bool more = false;
    ProcessEvents::Handlers next;
    next.event = [&](const ProcessEvent&) { more = true; };
    ProcessEvents again(next, ROOMY);
    again.attach(loop);
    child = spawn({"true"});
    EXPECT_TRUE(turnUntil(loop, [&] { return more; }));
    reap(child);
}

TEST(ProcessEventsKernel, AThrowingHandlerLosesNothing) {
    VELK_SKIP_WITHOUT_EVENTS();
    EventLoop loop;
    pid_t child = 0;
    std::vector<ProcessEvent> mine;
    bool thrown = false;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) {
        if (e.pid != child) {
            return;
        }
        // Stored before the throw, so the event counts as handed over. The final list of exactly
        // three kinds then shows that it was neither repeated nor followed by a gap.
        mine.push_back(e);
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("handler failed");
        }
    };
    ProcessEvents events(on, ROOMY);
    events.attach(loop);
    child = spawn({"sh", "-c", "exit 0"});
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool caught = false;
    // turnUntil would let the exception out of the test, so the loop is written out here with a
    // catch around each turn. It ends at the exit event, the last one a process has.
    while ((mine.empty() || mine.back().kind != ProcessEvent::EXIT) && std::chrono::steady_clock::now() < until) {
        try {
            loop.runOnce(100);
        } catch (const std::runtime_error&) {
            caught = true;
        }
    }
    reap(child);
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(caught);
    EXPECT_EQ(kinds(mine), "fork,exec,exit");
}

TEST(ProcessEventsKernel, ADatagramFromAProcessIsNotAnEvent) {
    VELK_SKIP_WITHOUT_EVENTS();
    const pid_t forged = 0x7ffffff0; // no process has it
    bool delivered = false;
    EventLoop loop;
    ProcessEvents::Handlers on;
    on.event = [&](const ProcessEvent& e) { delivered = delivered || e.pid == forged; };
    ProcessEvents events(on, ROOMY);
    events.attach(loop);
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
    ASSERT_GE(fd, 0);
    sockaddr_nl self = {};
    // The port id stays 0, so the kernel assigns one in bind. Messages from the kernel itself
    // carry port id 0, and that is the difference between this sender and the real source.
    self.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(self)), 0);
    const uint32_t exit[] = {static_cast<uint32_t>(forged), static_cast<uint32_t>(forged), 0, SIGCHLD, 1, 1};
    // The record is well formed and of a known kind, so the decoder alone would accept it. Only
    // its sender can give it away.
    std::vector<char> bytes = record(ProcessEvent::EXIT, sizeof(exit), NLMSG_DONE, CN_IDX_PROC, exit);
    sockaddr_nl group = {};
    group.nl_family = AF_NETLINK;
    // nl_groups is a bit mask, and CN_IDX_PROC is 1, which selects group 1, the one process events
    // are sent to.
    group.nl_groups = CN_IDX_PROC;
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof(group)),
              static_cast<ssize_t>(bytes.size()));
    close(fd);
    // Waiting for the foreign count shows that the datagram has arrived and been judged. Without
    // that, the next check would also pass if nothing had been received yet.
    EXPECT_TRUE(turnUntil(loop, [&] { return events.foreign() > 0; }));
    EXPECT_FALSE(delivered);
}

TEST(ProcessEventsKernel, AFailedReceiveIsReportedWhereItHappened) {
    VELK_SKIP_WITHOUT_EVENTS();
    ProcessEvents events(ProcessEvents::Handlers{});
    sys::Faults::inject(sys::Call::recvmmsg, ENOMEM);
    // onReadable is called directly, without a loop, so the injected failure meets this call and
    // its exception comes straight back.
    std::string message = velktest::messageOf([&] { events.onReadable(); });
    // Cleared before the last call of the test, which has to receive normally again.
    sys::Faults::clear();
    EXPECT_NE(message.find("readReady: Failed to receive: "), std::string::npos) << message;
    EXPECT_NE(message.find(strerror(ENOMEM)), std::string::npos) << message;
    events.onReadable(); // usable again
}

// Drops CAP_NET_ADMIN from this process (a child of the test's).
bool dropNetAdmin() {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 splits the sets into two 32-bit halves and needs both. CAP_NET_ADMIN is below 32,
    // so its bit lies in data[0].
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[0].effective &= ~(1u << CAP_NET_ADMIN);
    // The permitted bit has to go too: the kernel refuses an effective set that is not within the
    // permitted one, and with both gone the process cannot raise the capability again.
    data[0].permitted &= ~(1u << CAP_NET_ADMIN);
    return syscall(SYS_capset, &header, data) == 0;
}

TEST(ProcessEventsKernel, ConstructionSaysWhyTheKernelRefuses) {
    VELK_SKIP_WITHOUT_EVENTS();
    struct Case {
        const char* name;
        std::function<bool()> enter; // what the child does first
        int err;
        const char* says;
    };
    const Case cases[] = {
        {"without CAP_NET_ADMIN", dropNetAdmin, EPERM, "need CAP_NET_ADMIN"},
        {"in a network namespace of its own", [] { return unshare(CLONE_NEWNET) == 0; }, ECONNREFUSED,
         "only in the initial network namespace"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes the process for good, by dropping a capability or moving to another
        // namespace, so it runs in a child and the later tests keep their rights.
        auto result = runInChild([&] {
            if (!c.enter()) {
                printf("could not enter: %s\n", strerror(errno));
                _exit(3);
            }
            try {
                ProcessEvents events(ProcessEvents::Handlers{});
                printf("nothing thrown\n");
            } catch (const Exception& e) {
                printf("%d %s\n", e.getErrno(), e.what());
            }
        });
        ASSERT_EQ(result.status, 0) << result.out;
        // The number must stand at the start and be followed by a blank. EPERM is 1 and
        // ECONNREFUSED 111, and without the blank the first would also match the second.
        EXPECT_EQ(result.out.rfind(std::to_string(c.err) + " ", 0), 0u) << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << result.out;
    }
}

TEST(ProcessEventsKernel, NoKindAskedForIsRefused) {
    ProcessEvents::Options options;
    // There is no skip above: the request must be refused before the kernel is asked, so the test
    // also passes without root.
    options.kinds = 0x400; // none this reader knows
    std::string message = velktest::messageOf([&] { ProcessEvents events(ProcessEvents::Handlers{}, options); });
    EXPECT_NE(message.find("No process event kind asked for"), std::string::npos) << message;
}

} // namespace
