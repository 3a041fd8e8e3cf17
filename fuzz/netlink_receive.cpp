// SPDX-License-Identifier: MIT
// The receive side, on real datagrams: what a dump client and a monitor
// make of the kernel's answers, checked against a model written here.
//
// Input: frames of [control byte][length, 2 bytes little-endian][bytes].
// Control bits:
//     1   the datagram arrives cut (the receive is shortened through the
//         fault seam; a stand-in channel says truncated)
//     2   the receive fails with ENOBUFS instead (an overrun)
//     4   its first message carries the request's sequence number and the
//         socket's port id, 8 ... another port's
//     16  the receive fails with EIO instead
//     32  a 33,000-byte NLMSG_NOOP goes in front (a datagram past 32 KiB)
//     64  a second netlink socket also sends it to the real sockets' ports,
//         where it must be skipped and counted, never taken
//     128 the callback throws on this frame's events
//
// Each input runs through:
// - NetlinkClient::dump() on a stand-in channel that plays the frames;
// - the same dump on a NetlinkRouteSocket whose descriptor is one end of an
//   AF_UNIX datagram pair, the frames queued at the other end, so that
//   they pass the socket's receive buffer (peek, growth, recvmsg, MSG_TRUNC);
// - NetlinkMonitorSocket::readReady() on such a socket, one frame a call;
// - the programs' NetlinkReplyLoop (runDump, runMonitor, runAcknowledge)
//   on a datagram socket that holds the frames and an end behind them;
// - as root: a real monitor and a real dump (in a network namespace of the
//   process's own) while a second netlink socket sends the frames flagged
//   64 to their ports: the monitor hands none of them over, the dump holds
//   the kernel's links only, and every one is counted.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/Socket.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

enum : unsigned {
    CUT = 1,
    OVERRUN = 2,
    OURS = 4,
    OTHER_PORT = 8,
    FAILS = 16,
    LARGE = 32,
    FORGED = 64,
    THROWS = 128,
};

constexpr size_t NOOP_SIZE = 33000;
constexpr uint32_t STAND_IN_PORT = 4242;
// The most frames an input plays (a pair's queue holds fewer: the rest of a
// script is not queued).
constexpr size_t MAX_FRAMES = 48;

velkfuzz::Reach dumpCompleted("dump ended by its done message");
velkfuzz::Reach dumpRefused("dump refused by the kernel's error");
velkfuzz::Reach dumpRetried("dump read again after an interruption");
velkfuzz::Reach dumpCut("dump failed on a cut datagram");
velkfuzz::Reach socketDump("dump through a socket's receive buffer");
velkfuzz::Reach socketLarge("datagram past 32 KiB through a socket's receive buffer");
velkfuzz::Reach monitorEvents("monitor handed over messages");
velkfuzz::Reach monitorCut("monitor reported a cut datagram");
velkfuzz::Reach monitorOverrun("monitor reported an overrun");
velkfuzz::Reach monitorThrow("monitor let a callback's exception out");

struct Frame {
    unsigned control;
    std::string bytes;
};

std::vector<Frame> frames(const uint8_t* data, size_t size) {
    std::vector<Frame> out;
    size_t at = 0;
    while (size - at >= 3 && out.size() < MAX_FRAMES) {
        unsigned control = data[at];
        size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        length = length < size - at ? length : size - at;
        out.push_back({control, std::string(reinterpret_cast<const char*>(data + at), length)});
        at += length;
    }
    return out;
}

// ---- the model ------------------------------------------------------------

// One netlink message as the walk rule has it: a header that fits, a length
// from the header's size to the bytes left, a step rounded up to 4.
struct Message {
    nlmsghdr header;
    size_t offset;
};

std::vector<Message> walk(const std::string& bytes, bool& malformed) {
    std::vector<Message> out;
    malformed = false;
    size_t at = 0;
    while (bytes.size() - at >= sizeof(nlmsghdr)) {
        Message message;
        memcpy(&message.header, bytes.data() + at, sizeof(nlmsghdr));
        message.offset = at;
        const size_t length = message.header.nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > bytes.size() - at) {
            malformed = true;
            break;
        }
        out.push_back(message);
        const size_t step = (length + 3) & ~static_cast<size_t>(3);
        at += step < bytes.size() - at ? step : bytes.size() - at;
    }
    return out;
}

// What a datagram becomes: its first message stamped as asked, the large
// message in front.
std::string datagram(const Frame& frame, uint32_t seq, uint32_t port) {
    std::string bytes = frame.bytes;
    if ((frame.control & (OURS | OTHER_PORT)) != 0 && bytes.size() >= sizeof(nlmsghdr)) {
        const uint32_t pid = (frame.control & OTHER_PORT) != 0 ? port + 1 : port;
        memcpy(&bytes[offsetof(nlmsghdr, nlmsg_seq)], &seq, sizeof(seq));
        memcpy(&bytes[offsetof(nlmsghdr, nlmsg_pid)], &pid, sizeof(pid));
    }
    if ((frame.control & LARGE) != 0) {
        std::string noop(NOOP_SIZE, '\0');
        nlmsghdr header = {};
        header.nlmsg_len = NOOP_SIZE;
        header.nlmsg_type = NLMSG_NOOP;
        memcpy(&noop[0], &header, sizeof(header));
        bytes = noop + bytes;
    }
    return bytes;
}

// The errno a done or error message ends a dump with.
int endError(const std::string& bytes, const Message& message) {
    const size_t payload = message.header.nlmsg_len - sizeof(nlmsghdr);
    int32_t code = 0;
    if (message.header.nlmsg_type == NLMSG_DONE) {
        if (payload >= sizeof(code)) {
            memcpy(&code, bytes.data() + message.offset + NLMSG_HDRLEN, sizeof(code));
        }
    } else {
        if (payload < sizeof(nlmsgerr)) {
            return EBADMSG;
        }
        memcpy(&code, bytes.data() + message.offset + NLMSG_HDRLEN, sizeof(code));
    }
    if (code == INT32_MIN) {
        return EBADMSG;
    }
    return code < 0 ? -code : code;
}

// What one event looks like, for comparing.
struct Seen {
    int kind;
    uint16_t type;
    uint16_t flags;
    int lost;
    bool operator==(const Seen& other) const {
        return kind == other.kind && type == other.type && flags == other.flags && lost == other.lost;
    }
};

Seen seen(const VELK::NetlinkEvent& event) {
    return {event.kind(), event.type(), event.flags(),
            event.kind() == VELK::NetlinkEvent::OVERRUN ? event.lostError() : 0};
}

// The callback's own exception, told apart from the library's.
struct Thrown {};

// What dump() must do with a script: the datagrams it reads (stamped), the
// messages it hands over and how it ends.
struct DumpModel {
    std::vector<std::string> datagrams; // one per frame, as queued
    std::vector<std::string> messages;  // handed to the callback, in order
    int error = 0;                      // errno of the exception, 0 for none
    bool retried = false;
    bool cut = false;
};

constexpr int MODEL_THROWN = -1;

DumpModel modelDump(const std::vector<Frame>& script, uint32_t port, int endErrno, size_t throwAt) {
    DumpModel model;
    uint32_t seq = 1;
    size_t next = 0;
    for (int attempt = 1;; attempt++, seq++) {
        std::vector<std::string> collected;
        bool interrupted = false;
        int failure = 0;
        int answer = 0;
        bool ended = false;
        while (!ended) {
            if (next >= script.size()) {
                model.error = endErrno;
                return model;
            }
            const Frame& frame = script[next++];
            std::string bytes = datagram(frame, seq, port);
            model.datagrams.push_back(bytes);
            if ((frame.control & (OVERRUN | FAILS)) != 0) {
                model.error = (frame.control & OVERRUN) != 0 ? ENOBUFS : EIO;
                return model;
            }
            if ((frame.control & CUT) != 0 && failure == 0) {
                failure = EMSGSIZE;
            }
            bool malformed = false;
            for (const Message& message : walk(bytes, malformed)) {
                if (message.header.nlmsg_seq != seq || message.header.nlmsg_pid != port) {
                    continue;
                }
                if (message.header.nlmsg_type == NLMSG_DONE || message.header.nlmsg_type == NLMSG_ERROR) {
                    answer = endError(bytes, message);
                    ended = true;
                    malformed = false; // the walk stopped here
                    break;
                }
                if (message.header.nlmsg_type != NLMSG_NOOP) {
                    interrupted = interrupted || (message.header.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
                    collected.push_back(bytes.substr(message.offset, message.header.nlmsg_len));
                }
            }
            if (malformed && failure == 0) {
                failure = EBADMSG;
            }
            if (ended && answer == 0 && failure != 0) {
                model.error = failure;
                model.cut = failure == EMSGSIZE;
                return model;
            }
        }
        if (answer != 0) {
            model.error = answer;
            return model;
        }
        if (interrupted) {
            if (attempt < VELK::NetlinkClient::MAX_DUMP_ATTEMPTS) {
                model.retried = true;
                continue;
            }
            model.error = EAGAIN;
            return model;
        }
        // Delivered in order; a message that cannot be read, or the
        // callback's throw, ends the delivery with its exception.
        for (size_t i = 0; i < collected.size(); i++) {
            try {
                (void)VELK::NetlinkEvent::fromMessage(collected[i].data(), collected[i].size());
            } catch (VELK::Exception& e) {
                model.error = e.getErrno() != 0 ? e.getErrno() : EINVAL;
                return model;
            }
            model.messages.push_back(collected[i]);
            if (i == throwAt) {
                model.error = MODEL_THROWN;
                return model;
            }
        }
        return model;
    }
}

// What deliver() must hand over for one datagram.
std::vector<Seen> modelDeliver(const std::string& bytes, bool cut) {
    std::vector<Seen> out;
    const VELK::NetlinkEvent lostCut = VELK::NetlinkEvent::overrun(EMSGSIZE);
    const VELK::NetlinkEvent lostRead = VELK::NetlinkEvent::overrun(EINVAL);
    if (cut) {
        out.push_back(seen(lostCut));
    }
    bool malformed = false;
    for (const Message& message : walk(bytes, malformed)) {
        const uint16_t type = message.header.nlmsg_type;
        if (type == NLMSG_NOOP || type == NLMSG_DONE || type == NLMSG_ERROR) {
            continue;
        }
        try {
            out.push_back(
                seen(VELK::NetlinkEvent::fromMessage(bytes.data() + message.offset, message.header.nlmsg_len)));
        } catch (VELK::Exception&) {
            out.push_back(seen(lostRead));
        }
    }
    if (malformed) {
        out.push_back(seen(lostRead));
    }
    return out;
}

// Runs a dump with a callback that throws at event throwAt; the events and
// the errno it ended with (MODEL_THROWN for the callback's own).
int runDump(VELK::NetlinkClient& client, size_t throwAt, std::vector<Seen>& events) {
    try {
        client.dump(RTM_GETLINK, [&](const VELK::NetlinkEvent& event) {
            events.push_back(seen(event));
            if (events.size() == throwAt + 1) {
                throw Thrown();
            }
        });
    } catch (VELK::Exception& e) {
        return e.getErrno() != 0 ? e.getErrno() : EINVAL;
    } catch (Thrown&) {
        return MODEL_THROWN;
    }
    return 0;
}

void compareDump(const DumpModel& model, int error, const std::vector<Seen>& events) {
    velkfuzz::check(error == model.error, "a dump ends as the model says");
    velkfuzz::check(events.size() == model.messages.size(), "a dump hands over the messages the model says");
    for (size_t i = 0; i < events.size(); i++) {
        const std::string& message = model.messages[i];
        velkfuzz::check(events[i] == seen(VELK::NetlinkEvent::fromMessage(message.data(), message.size())),
                        "a dump hands over each message as it is");
    }
    if (error == 0) {
        dumpCompleted.hit();
    } else if (model.cut) {
        dumpCut.hit();
    } else if (error > 0 && error != EIO && error != EAGAIN && error != ENOBUFS) {
        dumpRefused.hit();
    }
    if (model.retried) {
        dumpRetried.hit();
    }
}

// ---- the stand-in channel -------------------------------------------------

// Plays prepared datagrams as the kernel's answers, whatever is sent.
class ScriptedChannel : public VELK::NetlinkChannel {
public:
    ScriptedChannel(const std::vector<Frame>& script, const std::vector<std::string>& datagrams)
        : script(script), datagrams(datagrams) {}
    void send(const void*, size_t) override {}
    ssize_t receive(int) override {
        if (next >= datagrams.size()) {
            errno = EIO; // the script is over: the dump must end in an exception
            return -1;
        }
        const Frame& frame = script[next];
        current = datagrams[next++];
        if ((frame.control & (OVERRUN | FAILS)) != 0) {
            errno = (frame.control & OVERRUN) != 0 ? ENOBUFS : EIO;
            return -1;
        }
        cut = (frame.control & CUT) != 0;
        return static_cast<ssize_t>(current.size());
    }
    const char* data() const override { return current.data(); }
    bool truncated() const override { return cut; }
    uint32_t portId() const override { return STAND_IN_PORT; }

private:
    const std::vector<Frame>& script;
    const std::vector<std::string>& datagrams;
    size_t next = 0;
    std::string current;
    bool cut = false;
};

// ---- sockets over a datagram pair -----------------------------------------

// A netlink socket object whose descriptor has become one end of an AF_UNIX
// datagram pair: everything it receives is what the other end sends, through
// its own receive path. The peer end is non-blocking, so a full queue shows.
struct Paired {
    std::unique_ptr<VELK::NetlinkRouteSocket> socket;
    int peer = -1;
};

bool pairUp(VELK::NetlinkRouteSocket& socket, int& peer) {
    int ends[2];
    if (VELK::sys::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    // Room for the large datagrams; root may pass the system's limit.
    int room = 8 * 1024 * 1024;
    if (VELK::sys::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room)) != 0) {
        (void)VELK::sys::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room));
    }
    (void)VELK::sys::setsockopt(ends[0], SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof(room));
    const bool moved = VELK::sys::dup2(ends[0], socket.descriptor()) >= 0;
    VELK::sys::close(ends[0]);
    if (!moved) {
        VELK::sys::close(ends[1]);
        return false;
    }
    peer = ends[1];
    return true;
}

// Empties a descriptor's queue (requests the client sent, datagrams left).
void drain(int fd) {
    static std::vector<char> scratch(1 << 17);
    while (VELK::sys::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) >= 0) {
    }
}

// Queues datagrams at the peer until its queue is full; how many went.
size_t queue(int peer, const std::vector<std::string>& datagrams) {
    size_t sent = 0;
    for (const std::string& bytes : datagrams) {
        if (VELK::sys::send(peer, bytes.data(), bytes.size(), MSG_DONTWAIT) != static_cast<ssize_t>(bytes.size())) {
            break;
        }
        sent++;
    }
    return sent;
}

// A dump client's socket on a pair, made once; the client is made afresh per
// input around it, so that its sequence numbers start at 1.
Paired& dumpPair() {
    static Paired pair;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            std::unique_ptr<VELK::NetlinkRouteSocket> socket(new VELK::NetlinkRouteSocket({}, true));
            if (pairUp(*socket, pair.peer)) {
                pair.socket = std::move(socket);
            }
        } catch (VELK::Exception&) {
            // No netlink here: the stand-in still runs.
        }
    }
    return pair;
}

// A channel that lends a socket owned elsewhere, for a client made per input.
class Lent : public VELK::NetlinkChannel {
public:
    explicit Lent(VELK::NetlinkRouteSocket& socket) : socket(socket) {}
    void send(const void* bytes, size_t length) override { socket.send(bytes, length); }
    ssize_t receive(int flags) override { return socket.receive(flags); }
    const char* data() const override { return socket.data(); }
    bool truncated() const override { return socket.truncated(); }
    uint32_t portId() const override { return socket.portId(); }

private:
    VELK::NetlinkRouteSocket& socket;
};

void dumpThroughSocket(const std::vector<Frame>& script, size_t throwAt) {
    Paired& pair = dumpPair();
    if (!pair.socket) {
        return;
    }
    drain(pair.socket->descriptor());
    drain(pair.peer);
    const uint32_t port = pair.socket->portId();
    // Only the first receive can be made to fail or come cut (a fault plans
    // the next call); later frames go as they are.
    std::vector<Frame> played;
    for (size_t i = 0; i < script.size(); i++) {
        Frame frame = script[i];
        if (i > 0 && (frame.control & (OVERRUN | FAILS)) != 0) {
            continue;
        }
        if (i > 0 || datagram(frame, 1, port).size() < 2) {
            frame.control &= ~static_cast<unsigned>(CUT);
        }
        played.push_back(frame);
    }
    const bool firstFails = !played.empty() && (played[0].control & (OVERRUN | FAILS)) != 0;
    DumpModel model = modelDump(played, port, EAGAIN, throwAt);
    // The datagrams the model reads are queued (a failing first receive
    // takes none); when the pair's queue is full, the script is what it took.
    std::vector<std::string> queued(model.datagrams.begin() + (firstFails ? 1 : 0), model.datagrams.end());
    const size_t sent = queue(pair.peer, queued);
    if (sent < queued.size()) {
        played.resize(sent + (firstFails ? 1 : 0));
        model = modelDump(played, port, EAGAIN, throwAt);
    }
    if (firstFails) {
        // The receive's peek is the call that fails.
        VELK::sys::Faults::inject(VELK::sys::Call::recv, (played[0].control & OVERRUN) != 0 ? ENOBUFS : EIO);
    } else if (!played.empty() && (played[0].control & CUT) != 0) {
        VELK::sys::Faults::shorten(VELK::sys::Call::recvmsg, model.datagrams[0].size() / 2);
    }
    VELK::NetlinkClient client(std::unique_ptr<VELK::NetlinkChannel>(new Lent(*pair.socket)));
    std::vector<Seen> events;
    const int error = runDump(client, throwAt, events);
    VELK::sys::Faults::clear();
    compareDump(model, error, events);
    socketDump.hit();
    for (const std::string& bytes : model.datagrams) {
        if (bytes.size() > 32768) {
            socketLarge.hit();
        }
    }
    drain(pair.socket->descriptor());
    drain(pair.peer);
}

// ---- the monitor ----------------------------------------------------------

std::unique_ptr<VELK::NetlinkMonitorSocket>& pairedMonitor(int& peer) {
    static std::unique_ptr<VELK::NetlinkMonitorSocket> monitor;
    static int monitorPeer = -1;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            monitor.reset(new VELK::NetlinkMonitorSocket(std::vector<unsigned>()));
            if (!pairUp(monitor->routeSocket(), monitorPeer)) {
                monitor.reset();
            }
        } catch (VELK::Exception&) {
            monitor.reset();
        }
    }
    peer = monitorPeer;
    return monitor;
}

// One frame a call: every fault planned for that call, the datagram queued.
void monitorFrames(const std::vector<Frame>& script) {
    int peer = -1;
    std::unique_ptr<VELK::NetlinkMonitorSocket>& monitor = pairedMonitor(peer);
    if (!monitor) {
        return;
    }
    drain(monitor->descriptor());
    const uint32_t port = monitor->routeSocket().portId();
    for (const Frame& frame : script) {
        std::vector<Seen> events;
        bool throwing = (frame.control & THROWS) != 0;
        auto callback = [&](const VELK::NetlinkEvent& event) {
            events.push_back(seen(event));
            if (throwing) {
                throw Thrown();
            }
        };
        std::vector<Seen> expected;
        int expectedError = 0;
        const std::string bytes = datagram(frame, 0, port);
        if ((frame.control & OVERRUN) != 0) {
            VELK::sys::Faults::inject(VELK::sys::Call::recv, ENOBUFS);
            expected.push_back(seen(VELK::NetlinkEvent::overrun(ENOBUFS)));
            monitorOverrun.hit();
        } else if ((frame.control & FAILS) != 0) {
            VELK::sys::Faults::inject(VELK::sys::Call::recv, EIO);
            expectedError = EIO;
            throwing = false;
        } else {
            if (queue(peer, {bytes}) != 1) {
                continue; // no room: nothing to read
            }
            const bool cut = (frame.control & CUT) != 0 && bytes.size() >= 2;
            if (cut) {
                VELK::sys::Faults::shorten(VELK::sys::Call::recvmsg, bytes.size() / 2);
                monitorCut.hit();
            }
            expected = modelDeliver(bytes, cut);
        }
        if (throwing && !expected.empty()) {
            expectedError = MODEL_THROWN;
            monitorThrow.hit();
        }
        int error = 0;
        size_t read = 0;
        try {
            read = monitor->readReady(callback, 1);
        } catch (VELK::Exception& e) {
            error = e.getErrno();
        } catch (Thrown&) {
            error = MODEL_THROWN;
        }
        VELK::sys::Faults::clear();
        velkfuzz::check(error == expectedError, "the monitor ends a read as the model says");
        velkfuzz::check(error != 0 || read == 1, "the monitor reads the one datagram it is asked for");
        if ((frame.control & CUT) != 0 && bytes.size() >= 2 && error == 0 && (frame.control & (OVERRUN | FAILS)) == 0) {
            // What fits of a cut datagram is handed over, behind the report.
            velkfuzz::check(!events.empty() && events[0] == expected[0], "a cut datagram is reported first");
            velkfuzz::check(events.size() <= expected.size(), "a cut datagram gives no more than it holds");
            for (size_t i = 0; i < events.size(); i++) {
                velkfuzz::check(events[i] == expected[i] || i + 1 == events.size(), "what fits of it is handed over");
            }
        } else {
            velkfuzz::check(events.size() == expected.size(), "the monitor hands over what the datagram holds");
            for (size_t i = 0; i < events.size(); i++) {
                velkfuzz::check(events[i] == expected[i], "the monitor hands over each message as deliver() reads it");
            }
        }
        if (!events.empty() && events[0].kind != VELK::NetlinkEvent::OVERRUN) {
            monitorEvents.hit();
        }
        velkfuzz::check(monitor->readReady(
                            [](const VELK::NetlinkEvent&) { velkfuzz::fail("the monitor made up a datagram"); }) == 0,
                        "nothing is left after the datagram");
    }
}

// ---- the programs' reply loop ----------------------------------------------

velkfuzz::Reach loopDump("NetlinkReplyLoop::runDump through a socket's receive buffer");
velkfuzz::Reach loopMonitor("NetlinkReplyLoop::runMonitor through a socket's receive buffer");
velkfuzz::Reach loopEmpty("NetlinkReplyLoop::runDump on an empty datagram");

// What the loop must show of datagrams queued in order: every message of
// the walk until a done or error message; runDump lets the view's exception
// for an empty datagram out, runMonitor goes on past it.
struct LoopModel {
    size_t shown = 0;
    bool ended = false;
    bool emptyThrows = false;
};

LoopModel modelLoop(const std::vector<std::string>& datagrams, bool monitor) {
    LoopModel model;
    for (const std::string& bytes : datagrams) {
        if (bytes.empty()) {
            if (!monitor) {
                model.emptyThrows = true;
                return model;
            }
            continue;
        }
        bool malformed = false;
        for (const Message& message : walk(bytes, malformed)) {
            if (message.header.nlmsg_type == NLMSG_DONE || message.header.nlmsg_type == NLMSG_ERROR) {
                model.ended = true;
                return model;
            }
            model.shown++;
        }
    }
    return model;
}

void replyLoop(const std::vector<Frame>& script, bool monitor) {
    static int ends[2] = {-1, -1};
    static std::unique_ptr<VELK::Socket> socket;
    if (!socket) {
        if (VELK::sys::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        int room = 8 * 1024 * 1024;
        (void)VELK::sys::setsockopt(ends[1], SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof(room));
        socket.reset(new VELK::Socket(ends[0], VELK::UNIX, VELK::DATAGRAM, 0));
    }
    drain(ends[0]);
    // The frames as they come (no faults here: the loop prints what it
    // meets), and a done message behind them so that every run ends.
    std::vector<std::string> datagrams;
    for (const Frame& frame : script) {
        if ((frame.control & (OVERRUN | FAILS | CUT)) == 0 && datagrams.size() < 8) {
            datagrams.push_back(datagram(frame, 0, 0));
        }
    }
    nlmsghdr done = {};
    done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
    done.nlmsg_type = NLMSG_DONE;
    std::string last(reinterpret_cast<const char*>(&done), sizeof(done));
    last.append(sizeof(int), '\0');
    datagrams.push_back(last);
    if (queue(ends[1], datagrams) != datagrams.size()) {
        drain(ends[0]);
        return; // the pair's queue is full: no script to check
    }
    const LoopModel model = modelLoop(datagrams, monitor);
    size_t shown = 0;
    bool ended = false;
    bool thrown = false;
    auto show = [&](VELK::NetlinkMsgHeader& header) {
        velkfuzz::check(!header.isDone() && !header.isError(), "the loop shows no done or error message");
        shown++;
    };
    try {
        VELK::NetlinkReplyLoop loop(*socket);
        ended = monitor ? loop.runMonitor(show) : loop.runDump(show);
    } catch (VELK::Exception&) {
        thrown = true;
    }
    velkfuzz::check(thrown == model.emptyThrows, "only an empty datagram makes a dump's view throw");
    velkfuzz::check(thrown || ended, "the loop ends at the done message");
    velkfuzz::check(shown == model.shown, "the loop shows every message before the done or error message");
    (void)model.ended;
    (model.emptyThrows ? loopEmpty : monitor ? loopMonitor : loopDump).hit();
    drain(ends[0]);
}

// runAcknowledge(): datagrams until the first whose first message is an
// error (an acknowledgement is one), shown, and nothing after it taken.
void acknowledgeLoop(const std::vector<Frame>& script) {
    static velkfuzz::Reach acknowledged("NetlinkReplyLoop::runAcknowledge ended on its answer");
    static velkfuzz::Reach skipped("NetlinkReplyLoop::runAcknowledge read past a datagram that is no answer");
    static int ends[2] = {-1, -1};
    static std::unique_ptr<VELK::Socket> socket;
    if (!socket) {
        if (VELK::sys::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        socket.reset(new VELK::Socket(ends[0], VELK::UNIX, VELK::DATAGRAM, 0));
    }
    drain(ends[0]);
    using Reply = VELK::NetlinkReply<ifinfomsg, 4096>;
    // Datagrams the record holds whole (a longer one is reported cut on
    // standard error), then an acknowledgement so that every run ends.
    std::vector<std::string> datagrams;
    for (const Frame& frame : script) {
        if ((frame.control & (OVERRUN | FAILS | CUT | LARGE)) == 0 && frame.bytes.size() <= sizeof(Reply) &&
            datagrams.size() < 8) {
            datagrams.push_back(datagram(frame, 0, 0));
        }
    }
    std::string ack(NLMSG_LENGTH(sizeof(nlmsgerr)), '\0');
    nlmsghdr header = {};
    header.nlmsg_len = static_cast<__u32>(ack.size());
    header.nlmsg_type = NLMSG_ERROR;
    memcpy(&ack[0], &header, sizeof(header));
    datagrams.push_back(ack);
    if (queue(ends[1], datagrams) != datagrams.size()) {
        drain(ends[0]);
        return;
    }
    size_t answer = 0;
    while (answer + 1 < datagrams.size()) {
        const std::string& bytes = datagrams[answer];
        nlmsghdr first;
        if (bytes.size() >= sizeof(first)) {
            memcpy(&first, bytes.data(), sizeof(first));
            if (first.nlmsg_len >= sizeof(first) && first.nlmsg_len <= bytes.size() &&
                first.nlmsg_type == NLMSG_ERROR) {
                break;
            }
        }
        answer++;
    }
    Reply reply;
    bool ended = false;
    try {
        VELK::NetlinkReplyLoop loop(*socket);
        ended = loop.runAcknowledge(reply);
    } catch (VELK::Exception&) {
    }
    velkfuzz::check(ended, "the acknowledgement loop ends on an error message");
    size_t left = 0;
    char scratch[8];
    while (VELK::sys::recv(ends[0], scratch, sizeof(scratch), MSG_DONTWAIT) >= 0) {
        left++;
    }
    velkfuzz::check(left == datagrams.size() - answer - 1, "the loop takes every datagram up to its answer, no more");
    (answer > 0 ? skipped : acknowledged).hit();
}

// ---- real netlink sockets and a forger ------------------------------------

struct Real {
    bool ready = false;
    std::unique_ptr<VELK::NetlinkMonitorSocket> monitor;
    std::unique_ptr<VELK::NetlinkRouteSocket> forger;
    std::vector<int> links; // the kernel's links in this namespace
};

Real& real() {
    static Real state;
    static bool tried = false;
    if (tried) {
        return state;
    }
    tried = true;
    // A namespace of the process's own holds one link (lo) that nobody changes.
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        return state;
    }
    try {
        state.monitor.reset(new VELK::NetlinkMonitorSocket(std::vector<unsigned>()));
        state.forger.reset(new VELK::NetlinkRouteSocket({}, true));
        VELK::NetlinkClient client;
        client.dump(RTM_GETLINK, [&](const VELK::NetlinkEvent& event) { state.links.push_back(event.link().ifindex); });
        state.ready = !state.links.empty();
    } catch (VELK::Exception&) {
        state.ready = false;
    }
    return state;
}

// Sends bytes from the forger to port; false when the forger was refused.
bool forge(Real& state, uint32_t port, const std::string& bytes) {
    sockaddr_nl to = {};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    return VELK::sys::sendto(state.forger->descriptor(), bytes.data(), bytes.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&to), sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

void forgedFrames(const std::vector<Frame>& script) {
    static velkfuzz::Reach* forgedMonitor = nullptr;
    static velkfuzz::Reach* forgedDump = nullptr;
    Real& state = real();
    if (!state.ready) {
        return;
    }
    if (forgedMonitor == nullptr) {
        forgedMonitor = new velkfuzz::Reach("forged datagram skipped by the monitor");
        forgedDump = new velkfuzz::Reach("forged datagram skipped by a dump");
    }
    // The monitor: each forged datagram skipped and counted, none handed over.
    const uint32_t monitorPort = state.monitor->routeSocket().portId();
    for (const Frame& frame : script) {
        if ((frame.control & FORGED) == 0) {
            continue;
        }
        const size_t before = state.monitor->routeSocket().ignoredDatagrams();
        if (!forge(state, monitorPort, datagram(frame, 0, monitorPort))) {
            continue;
        }
        const size_t read = state.monitor->readReady(
            [](const VELK::NetlinkEvent&) { velkfuzz::fail("the monitor took a datagram another process sent"); });
        velkfuzz::check(read == 0, "a forged datagram is no datagram read");
        velkfuzz::check(state.monitor->routeSocket().ignoredDatagrams() == before + 1, "a forged datagram is counted");
        forgedMonitor->hit();
    }
    // A dump: forged answers (a done message of its own sequence number, say)
    // waiting before the kernel's; the kernel's links come out all the same.
    std::unique_ptr<VELK::NetlinkRouteSocket> socket(new VELK::NetlinkRouteSocket());
    VELK::NetlinkRouteSocket* raw = socket.get();
    const uint32_t port = raw->portId();
    size_t forged = 0;
    for (const Frame& frame : script) {
        if ((frame.control & FORGED) != 0 && forged < 8 && forge(state, port, datagram(frame, 1, port))) {
            forged++;
        }
    }
    if (forged == 0) {
        return;
    }
    VELK::NetlinkClient client(std::unique_ptr<VELK::NetlinkChannel>(std::move(socket)));
    std::vector<int> links;
    client.dump(RTM_GETLINK, [&](const VELK::NetlinkEvent& event) {
        velkfuzz::check(event.kind() == VELK::NetlinkEvent::LINK, "a link dump gives links");
        links.push_back(event.link().ifindex);
    });
    velkfuzz::check(links == state.links, "a dump holds the kernel's links, whatever else was sent to it");
    velkfuzz::check(raw->ignoredDatagrams() == forged, "every forged answer is counted");
    forgedDump->hit();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    const std::vector<Frame> script = frames(data, size);
    size_t throwAt = static_cast<size_t>(-1);
    for (size_t i = 0; i < script.size(); i++) {
        if ((script[i].control & THROWS) != 0) {
            throwAt = i;
            break;
        }
    }

    // The stand-in: every fault at any frame.
    DumpModel model = modelDump(script, STAND_IN_PORT, EIO, throwAt);
    {
        VELK::NetlinkClient client(std::unique_ptr<VELK::NetlinkChannel>(new ScriptedChannel(script, model.datagrams)));
        std::vector<Seen> events;
        const int error = runDump(client, throwAt, events);
        compareDump(model, error, events);
    }
    dumpThroughSocket(script, throwAt);
    monitorFrames(script);
    replyLoop(script, (size & 1) != 0);
    acknowledgeLoop(script);
    forgedFrames(script);
    VELK::sys::Faults::clear();
    return 0;
}
