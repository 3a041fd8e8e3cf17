// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/DatagramBuffer.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/NetlinkSocket.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>
#include <velk++/TimerDescriptor.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace VELK {

/// One process event of the kernel: a task forked, exec'd, changed its ids,
/// session or name, was traced, dumped core or ended.
///
/// Events are per task: a thread's events carry its own id in pid and its
/// process's in tgid. The ids are the initial pid namespace's, whatever
/// namespace the reader is in. Which fields mean something depends on kind
/// (the others stay 0 or empty).
/// \ingroup watchers
struct ProcessEvent {
    /// What happened; the values are the kernel's bits, so that kinds
    /// or'ed together make a filter.
    enum Kind : uint32_t {
        FORK = proc_event::PROC_EVENT_FORK, ///< a task was made: pid/tgid the child, parentPid/parentTgid the parent
        EXEC = proc_event::PROC_EVENT_EXEC, ///< a task ran a new program
        UID = proc_event::PROC_EVENT_UID,   ///< ruid/euid changed
        GID = proc_event::PROC_EVENT_GID,   ///< rgid/egid changed
        SID = proc_event::PROC_EVENT_SID,   ///< a new session
        PTRACE = proc_event::PROC_EVENT_PTRACE,     ///< attached (tracerPid != 0) or detached
        COMM = proc_event::PROC_EVENT_COMM,         ///< the task's name changed: comm
        COREDUMP = proc_event::PROC_EVENT_COREDUMP, ///< the task dumps core: parentPid/parentTgid its parent
        EXIT = proc_event::PROC_EVENT_EXIT, ///< the task ended: exitCode (a wait status), exitSignal, the parent
    };
    /// Every kind.
    static constexpr uint32_t ALL = FORK | EXEC | UID | GID | SID | PTRACE | COMM | COREDUMP | EXIT;

    Kind kind = FORK;         ///< what happened
    pid_t pid = 0;            ///< the task
    pid_t tgid = 0;           ///< the task's process (its thread group)
    pid_t parentPid = 0;      ///< fork, exit, coredump: the parent task
    pid_t parentTgid = 0;     ///< fork, exit, coredump: the parent process
    pid_t tracerPid = 0;      ///< ptrace: the tracer task (0: detached)
    pid_t tracerTgid = 0;     ///< ptrace: the tracer process
    uint32_t exitCode = 0;    ///< exit: the wait status (WEXITSTATUS, WTERMSIG apply)
    uint32_t exitSignal = 0;  ///< exit: the signal the parent is sent
    uint32_t ruid = 0;        ///< uid: the real user id
    uint32_t euid = 0;        ///< uid: the effective user id
    uint32_t rgid = 0;        ///< gid: the real group id
    uint32_t egid = 0;        ///< gid: the effective group id
    std::string comm;         ///< comm: the new name; exec: read from /proc when asked (see Options)
    uint64_t timestampNs = 0; ///< when, in nanoseconds since boot
    uint32_t cpu = 0;         ///< the CPU it happened on
    std::string cmdline;      ///< fork, exec, when asked: the arguments, joined by blanks
    std::string exe;          ///< fork, exec, when asked: the executable's path

    /// The kind's lower-case name ("fork", "exec", ...); nullptr when unknown.
    static const char* kindName(uint32_t kind) {
        for (const auto& row : NAMES) {
            if (row.kind == kind) {
                return row.name;
            }
        }
        return nullptr;
    }

    /// The kind named name (as kindName() spells it); false when none is.
    static bool kindOf(const std::string& name, Kind& kind) {
        for (const auto& row : NAMES) {
            if (name == row.name) {
                kind = row.kind;
                return true;
            }
        }
        return false;
    }

private:
    struct Name {
        Kind kind;
        const char* name;
    };
    static constexpr Name NAMES[] = {{FORK, "fork"}, {EXEC, "exec"},         {UID, "uid"},
                                     {GID, "gid"},   {SID, "sid"},           {PTRACE, "ptrace"},
                                     {COMM, "comm"}, {COREDUMP, "coredump"}, {EXIT, "exit"}};
};

/// The process events of the whole machine as a loop source: every fork,
/// exec, id change, session, trace, name change, core dump and exit, read
/// from the kernel's process events connector.
///
///     netlink datagram (one record per event)
///     +----------+---------------------------+-------------------------------+
///     | nlmsghdr | cn_msg: id idx/val, seq,  | proc_event: what, cpu,        |
///     | 16 bytes | ack, len, flags (20)      | timestamp (16), then the kind's|
///     |          |                           | data (fork 16 ... exit 24)    |
///     +----------+---------------------------+-------------------------------+
///                |<-- nlmsg_len - 16 ------------------------------------------>|
///                                            |<-- cn_msg.len ----------------->|
///
/// Each record is taken only when the cn_msg fits in the netlink message,
/// its len fits behind it, it is the connector's process index and the
/// event's own fields fit in len; anything else is skipped and counted
/// (skipped()), never read past. Datagrams whose sender is not the kernel
/// are dropped and counted (foreign()).
///
/// Subscribing needs CAP_NET_ADMIN in the initial user namespace and works
/// only in the initial network namespace; elsewhere the constructor throws
/// an Exception saying so. Options::kinds asks the kernel to send only some
/// kinds (Linux 6.6 and later; the same filter runs here for older kernels,
/// and events it drops are counted in filtered()). An overrun of the socket
/// (the reader fell behind) calls Handlers::lost; the events after it follow
/// as usual.
///
/// Options::commandLine and Options::execComm read the process's command
/// line, executable and name from /proc when the event is handed over. That
/// is racy by nature: a short-lived process may be gone by then (the fields
/// stay empty), or have exec'd again (they show its newer program).
///
/// \code
/// VELK::ProcessEvents::Handlers on;
/// on.event = [](const VELK::ProcessEvent& e) {
///     if (e.kind == VELK::ProcessEvent::EXIT)
///         printf("%d ended with status %u\n", e.pid, e.exitCode);
/// };
/// on.lost = [] { puts("events were lost"); };
/// VELK::ProcessEvents::Options options;
/// options.kinds = VELK::ProcessEvent::EXEC | VELK::ProcessEvent::EXIT;
/// VELK::ProcessEvents events(on, options); // throws without CAP_NET_ADMIN
/// VELK::EventLoop loop;
/// events.attach(loop);
/// loop.run();
/// \endcode
///
/// Ownership: owns its socket, the events read and not yet handed over, its
/// registrations on the attached loop and the loop run() uses; the attached
/// loop is not owned (it may go first: the registrations then do nothing).
/// It cannot be moved, since the loop's callbacks point at it. It may be
/// destroyed from its own handlers (not while its own run() runs).
/// Errors: the constructor, attach(), onReadable() and run() throw
/// Exception with the errno; an exception from a handler reaches the caller
/// (through the loop's run() when attached) and loses nothing: the events
/// not yet handed over follow on the loop's next turn. Thread-safety:
/// single-threaded, except stop(), which any thread or a signal handler may
/// call.
/// \ingroup watchers
class ProcessEvents : public CommonObject {
public:
    /// The callbacks; any may be left empty.
    struct Handlers {
        std::function<void(const ProcessEvent&)> event; ///< one event
        std::function<void()> lost;                     ///< events were lost (the socket overran)
        std::function<void()> batchEnd;                 ///< what was ready has been handed over (flush output here)
    };

    /// What to ask of the kernel and what to read from /proc.
    struct Options {
        int rcvbuf = 0;                     ///< the socket's receive buffer in bytes (0: the default)
        uint32_t kinds = ProcessEvent::ALL; ///< the kinds to report (an or of ProcessEvent::Kind)
        bool commandLine = false;           ///< fork, exec: fill cmdline and exe from /proc
        bool execComm = false;              ///< exec: fill comm from /proc
    };

    /// The most of /proc/PID/cmdline read (a longer one is cut there).
    static constexpr size_t CMDLINE_MAX = 4096;
    /// The most receive calls (of up to 64 datagrams each) one onReadable()
    /// makes, so that a busy machine does not keep the loop from its other work.
    static constexpr size_t READ_CALLS = 4;
    /// How long the constructor waits for the kernel to acknowledge the subscription.
    static constexpr int ACK_WAIT_MS = 2000;

    /// Events of every kind to handlers, with a receive buffer of rcvbuf bytes when not 0.
    explicit ProcessEvents(Handlers handlers, int rcvbuf = 0)
        : ProcessEvents(std::move(handlers), withBuffer(rcvbuf)) {}

    /// Events as options say to handlers. Throws when the kernel refuses.
    ProcessEvents(Handlers handlers, const Options& options) : on(std::move(handlers)), wanted(options) {
        if ((wanted.kinds & ProcessEvent::ALL) == 0) {
            sys::reject(EINVAL, VELK_HERE, "No process event kind asked for");
        }
        open();
        subscribe();
    }

    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;

    /// Leaves the attached loop, tells the kernel it no longer listens and closes the socket.
    ~ProcessEvents() override {
        *alive = false;
        detach();
        const uint32_t op = PROC_CN_MCAST_IGNORE;
        (void)sendControl(&op, sizeof(op));
    }

    /// Hands events over on loop from now on. One loop at a time:
    /// attaching again leaves the loop of before.
    void attach(EventLoop& loop) {
        detach();
        socketWatch = loop.io(socket.descriptor(), EventLoop::READABLE, [this](uint32_t) { onReadable(); });
        attachedTo = &loop;
        if (spacer) {
            spacerWatch = loop.io(spacer->getFD(), EventLoop::READABLE, [this](uint32_t) { spaced(); });
        }
        if (next < queue.size()) {
            later();
        }
    }

    /// Stops handing events over (also from inside a handler); false when
    /// not attached. Events keep arriving in the kernel's queue meanwhile
    /// (it may overrun: lost is called once attached again).
    bool detach() {
        const bool was = socketWatch.active();
        attachedTo = nullptr;
        retry.reset();
        socketWatch.reset();
        spacerWatch.reset();
        holding = false;
        return was;
    }

    /// Reads the socket at most once per spacing while events keep coming:
    /// on a busy machine one wake-up then takes many events, not one, at
    /// the price of holding an event back by up to spacing. The first read
    /// after a quiet spell comes at once. 0 (the default) reads whenever an
    /// event is ready. Takes effect at the next attach().
    void setReadSpacing(std::chrono::nanoseconds value) {
        spacing = value.count() > 0 ? value : value.zero();
        if (spacing.count() > 0 && !spacer) {
            spacer = std::make_unique<TimerDescriptor>(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        }
    }

    /// True while attached to a loop (run() attaches to its own).
    bool attached() const { return socketWatch.active(); }

    /// The descriptor to watch for readable in a loop of one's own (then call onReadable()).
    int descriptor() const { return socket.descriptor(); }

    /// Reads what is ready (at most READ_CALLS batches) and hands each
    /// event over; calls lost after an overrun, then batchEnd.
    void onReadable() {
        std::shared_ptr<bool> living = alive;
        size_t got = 0;
        try {
            if (!readReady(living, got)) {
                return;
            }
            if (on.batchEnd) {
                on.batchEnd();
                if (!*living) {
                    return;
                }
            }
        } catch (...) {
            if (*living) {
                space(1); // a held socket comes back with the timer
            }
            throw;
        }
        space(got);
    }

    /// Hands events over until stop(), attached to a loop of its own; this
    /// object must not be attached to another loop meanwhile.
    void run() {
        assert(!attached());
        attach(own);
        struct Leave {
            ProcessEvents* events;
            std::shared_ptr<bool> living;
            ~Leave() {
                if (*living) {
                    events->detach();
                }
            }
        } leave{this, alive};
        own.run();
    }

    /// Makes run() return at once (or the next run(), when none is running);
    /// safe from any thread and from a signal handler. A loop this object
    /// was attached to is stopped with its own stop().
    void stop() noexcept { own.stop(); }

    /// Records skipped because they were short, of an unknown kind or not
    /// the connector's process events.
    size_t skipped() const { return skippedCount; }
    /// Datagrams dropped because a process, not the kernel, sent them.
    size_t foreign() const { return foreignCount; }
    /// Events dropped here by the kind filter (the kernel had sent them: it
    /// cannot filter, or filters otherwise).
    size_t filtered() const { return filteredCount; }
    /// How often events were lost (the socket overran).
    size_t lostCount() const { return losses; }
    /// The kinds reported.
    uint32_t kinds() const { return wanted.kinds; }

    /// What decode() found in one datagram.
    struct Decoded {
        size_t events = 0;     ///< events appended
        size_t skipped = 0;    ///< records skipped: short, unknown, or not process events
        bool acked = false;    ///< the acknowledgement of the subscription numbered ack was there
        uint32_t ackError = 0; ///< its error (0: accepted)
    };

    /// Appends the events of one datagram of size bytes at data to out; an
    /// acknowledgement whose cn_msg ack is ack + 1 is reported in the
    /// result (the kernel's acknowledgements of other readers' subscriptions
    /// are passed over). Reads nothing outside the bytes given.
    static Decoded decode(const char* data, size_t size, uint32_t ack, std::vector<ProcessEvent>& out) {
        Decoded found;
        using Walker = sys::RecordWalker<sys::NetlinkMessageRecord>;
        Walker walker(data, size);
        walker.each([&](const Walker::Record& record) {
            if (record.header.nlmsg_type != NLMSG_DONE) {
                found.skipped++;
                return;
            }
            Raw raw;
            switch (readRecord(record.payload(), record.payloadLength(), raw)) {
            case EVENT:
                out.emplace_back();
                fill(raw, out.back());
                found.events++;
                break;
            case ACK:
                if (raw.cnAck == ack + 1) {
                    found.acked = true;
                    found.ackError = raw.ackError;
                }
                break;
            case SKIP:
                found.skipped++;
                break;
            }
        });
        if (walker.malformed() || !walker.complete()) {
            found.skipped++;
        }
        return found;
    }

private:
    // The bytes of proc_event before its union, and what each kind needs of the union.
    static constexpr size_t EVENT_HEADER = offsetof(proc_event, event_data);
    static_assert(EVENT_HEADER == 16, "proc_event's what, cpu and timestamp take 16 bytes");

    enum RecordKind { EVENT, ACK, SKIP };

    // The fixed part of cn_msg, which ends in a flexible array no copy may hold.
    struct CnHeader {
        uint32_t idx;
        uint32_t val;
        uint32_t seq;
        uint32_t ack;
        uint16_t len;
        uint16_t flags;
    };
    static_assert(sizeof(CnHeader) == sizeof(cn_msg) && offsetof(CnHeader, len) == offsetof(cn_msg, len),
                  "CnHeader must match cn_msg");

    struct Raw {
        proc_event event;
        uint32_t cnAck = 0;
        uint32_t ackError = 0;
    };

    using Data = decltype(proc_event::event_data);
    static_assert(offsetof(Data::id_proc_event, process_tgid) == offsetof(Data::exec_proc_event, process_tgid) &&
                      offsetof(Data::comm_proc_event, process_tgid) == offsetof(Data::exec_proc_event, process_tgid) &&
                      offsetof(Data::exit_proc_event, process_tgid) == offsetof(Data::exec_proc_event, process_tgid),
                  "every kind but fork starts with the task");
    struct Need {
        uint32_t kind;
        size_t bytes;
    };
    static constexpr Need NEEDS[] = {
        {ProcessEvent::FORK, sizeof(Data::fork_proc_event)},
        {ProcessEvent::EXEC, sizeof(Data::exec_proc_event)},
        {ProcessEvent::UID, sizeof(Data::id_proc_event)},
        {ProcessEvent::GID, sizeof(Data::id_proc_event)},
        {ProcessEvent::SID, sizeof(Data::sid_proc_event)},
        {ProcessEvent::PTRACE, sizeof(Data::ptrace_proc_event)},
        {ProcessEvent::COMM, sizeof(Data::comm_proc_event)},
        {ProcessEvent::COREDUMP, sizeof(Data::coredump_proc_event)},
        // Kernels before 4.x sent exit without the parent: 16 bytes are enough.
        {ProcessEvent::EXIT, offsetof(Data::exit_proc_event, parent_pid)},
    };

    // One connector record behind its netlink header: the cn_msg, then the
    // event, each checked against the bytes there are.
    static RecordKind readRecord(const char* payload, size_t length, Raw& raw) {
        CnHeader cn;
        if (length < sizeof(cn)) {
            return SKIP;
        }
        memcpy(&cn, payload, sizeof(cn));
        const size_t data = static_cast<size_t>(cn.len);
        if (cn.idx != CN_IDX_PROC || cn.val != CN_VAL_PROC || data > length - sizeof(cn) || data < EVENT_HEADER) {
            return SKIP;
        }
        memset(&raw.event, 0, sizeof(raw.event));
        memcpy(&raw.event, payload + sizeof(cn), data < sizeof(raw.event) ? data : sizeof(raw.event));
        const uint32_t what = static_cast<uint32_t>(raw.event.what);
        const size_t body = data - EVENT_HEADER;
        if (what == proc_event::PROC_EVENT_NONE) {
            if (body < sizeof(raw.event.event_data.ack)) {
                return SKIP;
            }
            raw.cnAck = cn.ack;
            raw.ackError = raw.event.event_data.ack.err;
            return ACK;
        }
        for (const Need& need : NEEDS) {
            if (need.kind == what) {
                return body >= need.bytes ? EVENT : SKIP;
            }
        }
        return SKIP; // a kind this reader does not know
    }

    static void fill(const Raw& raw, ProcessEvent& e) {
        const proc_event& k = raw.event;
        e.kind = static_cast<ProcessEvent::Kind>(static_cast<uint32_t>(k.what));
        e.cpu = k.cpu;
        e.timestampNs = k.timestamp_ns;
        const auto& d = k.event_data;
        if (e.kind == ProcessEvent::FORK) {
            e.pid = d.fork.child_pid;
            e.tgid = d.fork.child_tgid;
            e.parentPid = d.fork.parent_pid;
            e.parentTgid = d.fork.parent_tgid;
            return;
        }
        // Every other kind's data starts with the task.
        e.pid = d.exec.process_pid;
        e.tgid = d.exec.process_tgid;
        switch (e.kind) {
        case ProcessEvent::UID:
            e.ruid = d.id.r.ruid;
            e.euid = d.id.e.euid;
            break;
        case ProcessEvent::GID:
            e.rgid = d.id.r.rgid;
            e.egid = d.id.e.egid;
            break;
        case ProcessEvent::PTRACE:
            e.tracerPid = d.ptrace.tracer_pid;
            e.tracerTgid = d.ptrace.tracer_tgid;
            break;
        case ProcessEvent::COMM:
            e.comm.assign(d.comm.comm, strnlen(d.comm.comm, sizeof(d.comm.comm)));
            break;
        case ProcessEvent::COREDUMP:
            e.parentPid = d.coredump.parent_pid;
            e.parentTgid = d.coredump.parent_tgid;
            break;
        case ProcessEvent::EXIT:
            e.exitCode = d.exit.exit_code;
            e.exitSignal = d.exit.exit_signal;
            e.parentPid = d.exit.parent_pid; // 0 from a kernel that sent none
            e.parentTgid = d.exit.parent_tgid;
            break;
        default: // EXEC and SID carry the task alone
            break;
        }
    }

    static Options withBuffer(int rcvbuf) {
        Options options;
        options.rcvbuf = rcvbuf;
        return options;
    }

    void open() {
        NetlinkSocket::Setup setup;
        setup.protocol = NETLINK_CONNECTOR;
        setup.type = SOCK_DGRAM;
        setup.nonBlocking = true;
        setup.rcvbuf = wanted.rcvbuf;
        setup.bindGroups = CN_IDX_PROC;
        setup.name = "connector";
        try {
            socket = NetlinkSocket(setup);
        } catch (const Exception& e) {
            if (e.getErrno() == EPERM) {
                sys::reject(EPERM, VELK_HERE, "%s", NEEDS_CAPABILITY);
            }
            throw;
        }
        port = socket.portId();
    }

    // Listens for every kind first, since only that subscription is
    // acknowledged by every kernel (the filtered one's acknowledgement is
    // filtered out with the kinds not asked for), then narrows it.
    void subscribe() {
        const uint32_t listen = PROC_CN_MCAST_LISTEN;
        const uint32_t ack = port; // tells this subscription's acknowledgement from others'
        int sent = sendControl(&listen, sizeof(listen), ack);
        if (sent == ECONNREFUSED) {
            sys::reject(ECONNREFUSED, VELK_HERE,
                        "Process events are given only in the initial network namespace (the kernel refused the "
                        "subscription)");
        }
        if (sent != 0) {
            sys::fail(sent, VELK_HERE, "Failed to subscribe to process events: ");
        }
        waitForAck(ack);
        if ((wanted.kinds & ProcessEvent::ALL) != ProcessEvent::ALL) {
            struct {
                uint32_t op;
                uint32_t kinds;
            } input = {PROC_CN_MCAST_LISTEN, wanted.kinds & ProcessEvent::ALL};
            // A kernel without filters ignores this form; the filter here does the work then.
            sent = sendControl(&input, sizeof(input), ack);
            if (sent != 0) {
                sys::fail(sent, VELK_HERE, "Failed to set the process event filter: ");
            }
        }
    }

    // Reads until the subscription's acknowledgement; the events before it are kept.
    void waitForAck(uint32_t ack) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ACK_WAIT_MS);
        bool acked = false;
        uint32_t error = 0;
        while (!acked) {
            size_t got = NetlinkSocket::readReady([this] { return receiveBatch(); }, 1,
                                                  [&](ssize_t received) {
                                                      for (size_t i = 0; i < static_cast<size_t>(received); i++) {
                                                          if (batch.truncated(i)) {
                                                              lostBeforeAttach = true;
                                                              continue;
                                                          }
                                                          Decoded found =
                                                              decode(batch.data(i), batch.size(i), ack, queue);
                                                          skippedCount += found.skipped;
                                                          acked = acked || found.acked;
                                                          error = found.acked ? found.ackError : error;
                                                      }
                                                      return true;
                                                  },
                                                  [this] {
                                                      lostBeforeAttach = true; // reported with the first events
                                                      return true;
                                                  });
            if (got == 0) {
                auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    return; // no word (an overrun may have taken it): the group delivers events anyway
                }
                pollfd ready = {socket.descriptor(), POLLIN, 0};
                (void)sys::poll(&ready, 1, static_cast<int>(left.count()));
            }
        }
        if (error == EPERM) {
            sys::reject(EPERM, VELK_HERE, "%s", NEEDS_CAPABILITY);
        }
        if (error != 0) {
            sys::reject(static_cast<int>(error), VELK_HERE, "The kernel refused the process events subscription: %s",
                        sys::errorText(static_cast<int>(error)));
        }
    }

    // One receive of what the kernel queued (a process's datagrams are skipped and counted).
    ssize_t receiveBatch() {
        ssize_t got = batch.receive(socket.descriptor(), MSG_DONTWAIT);
        foreignCount += batch.takeForeign();
        return got;
    }

    // Sends one connector control message to the kernel; 0, or the errno.
    int sendControl(const void* data, size_t length, uint32_t ack = 0) {
        struct {
            nlmsghdr header;
            CnHeader cn;
            uint32_t data[2];
        } message = {};
        static_assert(sizeof(message) == NLMSG_HDRLEN + sizeof(CnHeader) + 8, "no padding inside the message");
        assert(length <= sizeof(message.data));
        const size_t total = NLMSG_HDRLEN + sizeof(CnHeader) + length;
        message.header.nlmsg_len = static_cast<__u32>(total);
        message.header.nlmsg_type = NLMSG_DONE;
        message.header.nlmsg_pid = port;
        message.cn.idx = CN_IDX_PROC;
        message.cn.val = CN_VAL_PROC;
        message.cn.ack = ack;
        message.cn.len = static_cast<__u16>(length);
        memcpy(message.data, data, length);
        for (;;) {
            ssize_t sent = sys::send(socket.descriptor(), &message, total, 0);
            if (sent == static_cast<ssize_t>(total)) {
                return 0;
            }
            if (sent < 0 && errno == EINTR) {
                continue;
            }
            return sent < 0 ? errno : EIO;
        }
    }

    // Reads what is ready and hands it over; got counts the datagrams.
    // False when a handler destroyed this object.
    bool readReady(const std::shared_ptr<bool>& living, size_t& got) {
        if (!deliver(living)) {
            return false;
        }
        bool gone = false;
        // One call takes up to a batch's worth; a batch not filled leaves
        // nothing waiting (what comes later wakes the loop again).
        NetlinkSocket::readReady([this] { return receiveBatch(); }, READ_CALLS,
                                 [&](ssize_t received) {
                                     for (size_t i = 0; i < static_cast<size_t>(received); i++) {
                                         if (batch.truncated(i)) {
                                             if (!deliver(living) || !reportLost(living)) {
                                                 gone = true;
                                                 return false;
                                             }
                                             continue;
                                         }
                                         take(batch.data(i), batch.size(i));
                                     }
                                     got += static_cast<size_t>(received);
                                     gone = !deliver(living);
                                     return !gone && batch.full();
                                 },
                                 [&] {
                                     gone = !reportLost(living);
                                     return !gone;
                                 });
        return !gone;
    }

    // With a read spacing, a read that found events holds the socket out of
    // the loop's wait until the spacer fires; one that found none lets it in again.
    void space(size_t got) {
        if (!socketWatch.active() || !spacerWatch.active()) {
            return;
        }
        if (got > 0) {
            if (!holding) {
                socketWatch.modify(0);
                holding = true;
            }
            const long long ns = static_cast<long long>(spacing.count());
            spacer->arm(timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)});
        } else if (holding) {
            socketWatch.modify(EventLoop::READABLE);
            holding = false;
        }
    }

    void spaced() {
        spacer->readExpirations([](uint64_t) {});
        onReadable();
    }

    void take(const char* data, size_t size) {
        if (next == queue.size()) {
            queue.clear();
            next = 0;
        }
        skippedCount += decode(data, size, NO_ACK, queue).skipped;
    }

    // Hands over the events queued; false when a handler destroyed this object.
    bool deliver(const std::shared_ptr<bool>& living) {
        if (lostBeforeAttach) {
            lostBeforeAttach = false;
            if (!reportLost(living)) {
                return false;
            }
        }
        while (next < queue.size()) {
            ProcessEvent& event = queue[next++];
            if ((event.kind & wanted.kinds) == 0) {
                filteredCount++;
                continue;
            }
            if (!on.event) {
                continue;
            }
            enrich(event);
            try {
                on.event(event);
            } catch (...) {
                if (*living && next < queue.size()) {
                    later();
                }
                throw;
            }
            if (!*living) {
                return false;
            }
        }
        queue.clear();
        next = 0;
        return true;
    }

    bool reportLost(const std::shared_ptr<bool>& living) {
        losses++;
        if (on.lost) {
            on.lost();
        }
        return *living;
    }

    // Hands the rest over on the loop's next turn, even when the socket stays quiet.
    void later() {
        if (attachedTo == nullptr || !socketWatch.active() || retry.active()) {
            return;
        }
        retry = attachedTo->defer([this] {
            retry.reset();
            onReadable();
        });
    }

    void enrich(ProcessEvent& event) const {
        const bool forkOrExec = event.kind == ProcessEvent::FORK || event.kind == ProcessEvent::EXEC;
        if (event.kind == ProcessEvent::EXEC && wanted.execComm) {
            event.comm = readProc(event.pid, "comm", 64);
            if (!event.comm.empty() && event.comm.back() == '\n') {
                event.comm.pop_back();
            }
        }
        if (forkOrExec && wanted.commandLine) {
            event.cmdline = readProc(event.pid, "cmdline", CMDLINE_MAX);
            while (!event.cmdline.empty() && event.cmdline.back() == '\0') {
                event.cmdline.pop_back();
            }
            for (char& c : event.cmdline) {
                if (c == '\0') {
                    c = ' ';
                }
            }
            char path[64];
            snprintf(path, sizeof(path), "/proc/%d/exe", static_cast<int>(event.pid));
            char target[4096];
            ssize_t n = sys::readlink(path, target, sizeof(target));
            event.exe.assign(target, n > 0 ? static_cast<size_t>(n) : 0);
        }
    }

    // At most most bytes of /proc/PID/NAME; "" when the process is gone.
    static std::string readProc(pid_t pid, const char* name, size_t most) {
        char path[64];
        snprintf(path, sizeof(path), "/proc/%d/%s", static_cast<int>(pid), name);
        std::string text;
        FileDescriptor file(sys::open(path, O_RDONLY | O_CLOEXEC));
        if (file.getFD() < 0) {
            return text;
        }
        char chunk[1024];
        while (text.size() < most) {
            size_t want = most - text.size() < sizeof(chunk) ? most - text.size() : sizeof(chunk);
            ssize_t n = sys::read(file.getFD(), chunk, want);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < want) {
                break; // /proc gives what there is at once: a short read is the end
            }
        }
        return text;
    }

    static constexpr uint32_t NO_ACK = 0xfffffffe; // an ack + 1 no subscription of ours waits for
    static constexpr const char* NEEDS_CAPABILITY =
        "Process events need CAP_NET_ADMIN in the initial user namespace (permission denied)";

    Handlers on;
    Options wanted;
    NetlinkSocket socket;
    detail::DatagramBatch batch;
    uint32_t port = 0;
    std::vector<ProcessEvent> queue;
    size_t next = 0;
    size_t skippedCount = 0;
    size_t foreignCount = 0;
    size_t filteredCount = 0;
    size_t losses = 0;
    bool lostBeforeAttach = false;
    EventLoop own;
    EventLoop* attachedTo = nullptr; // valid while socketWatch is active
    std::chrono::nanoseconds spacing{0};
    std::unique_ptr<TimerDescriptor> spacer; // the end of a read spacing
    bool holding = false;                    // the socket is out of the loop's wait until the spacer fires
    // After the descriptors they watch, so that they go first.
    EventLoop::Registration socketWatch;
    EventLoop::Registration spacerWatch;
    EventLoop::Registration retry; // the rest of a batch a handler's exception left
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace VELK
