// SPDX-License-Identifier: MIT
// The receive side: datagrams as a socket hands them to the dump client and
// to the monitor, cut short, from a foreign sender, or replaced by an overrun.
//
// Input: frames of [control byte][length, 2 bytes little-endian][bytes].
// Control bits: 1 the datagram arrived cut (MSG_TRUNC), 2 the receive fails
// with ENOBUFS instead, 4 its first message is stamped with the request's
// sequence number and the socket's port id, 8 ... with another sender's,
// 16 the monitor's receive fails with EIO (a failure that is not an overrun).
// The frames with bit 2 also make the monitor's own socket overrun.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Frame {
    unsigned control;
    std::string bytes;
};

std::vector<Frame> frames(const uint8_t* data, size_t size) {
    std::vector<Frame> out;
    size_t at = 0;
    while (size - at >= 3 && out.size() < 64) {
        unsigned control = data[at];
        size_t length = data[at + 1] | static_cast<size_t>(data[at + 2]) << 8;
        at += 3;
        length = length < size - at ? length : size - at;
        out.push_back({control, std::string(reinterpret_cast<const char*>(data + at), length)});
        at += length;
    }
    return out;
}

// Plays the frames as the kernel's answers to whatever is sent.
class ScriptedChannel : public VELK::NetlinkChannel {
public:
    explicit ScriptedChannel(const std::vector<Frame>& script) : script(script) {}
    void send(const void* bytes, size_t length) override {
        nlmsghdr header;
        if (length >= sizeof(header)) {
            memcpy(&header, bytes, sizeof(header));
            seq = header.nlmsg_seq;
        }
    }
    ssize_t receive(int) override {
        if (next >= script.size()) {
            errno = EIO; // the script is over: the dump must end in an exception
            return -1;
        }
        const Frame& frame = script[next++];
        if ((frame.control & 2) != 0) {
            errno = ENOBUFS;
            return -1;
        }
        current = frame.bytes;
        if ((frame.control & 12) != 0 && current.size() >= sizeof(nlmsghdr)) {
            const uint32_t pid = (frame.control & 8) != 0 ? PORT + 1 : PORT;
            memcpy(&current[offsetof(nlmsghdr, nlmsg_seq)], &seq, sizeof(seq));
            memcpy(&current[offsetof(nlmsghdr, nlmsg_pid)], &pid, sizeof(pid));
        }
        cut = (frame.control & 1) != 0;
        return static_cast<ssize_t>(current.size());
    }
    const char* data() const override { return current.data(); }
    bool truncated() const override { return cut; }
    uint32_t portId() const override { return PORT; }

private:
    static constexpr uint32_t PORT = 4242;
    const std::vector<Frame>& script;
    size_t next = 0;
    std::string current;
    uint32_t seq = 0;
    bool cut = false;
};

// A real monitor socket joined to no group: nothing but the planned
// failures of its first receive call (the peek, where the kernel reports an
// overrun) reaches it, and the real receive after them finds nothing.
VELK::NetlinkMonitorSocket* monitorSocket() {
    static std::unique_ptr<VELK::NetlinkMonitorSocket> socket;
    static bool tried = false;
    if (!tried) {
        tried = true;
        try {
            socket.reset(new VELK::NetlinkMonitorSocket(std::vector<unsigned>()));
        } catch (VELK::Exception&) {
            // No netlink here: the datagram paths above still run.
        }
    }
    return socket.get();
}

// Every overrun planned must come out as one ENOBUFS event, a few per
// readReady() call as an event loop reads, and a failure that is not an
// overrun must throw with its errno once the overruns before it are out.
void overrunMonitor(const std::vector<Frame>& script) {
    VELK::NetlinkMonitorSocket* monitor = monitorSocket();
    if (monitor == nullptr) {
        return;
    }
    int overruns = 0;
    bool failing = false;
    for (const Frame& frame : script) {
        overruns += (frame.control & 2) != 0 ? 1 : 0;
        failing = failing || (frame.control & 16) != 0;
    }
    size_t seen = 0;
    auto count = [&](const VELK::NetlinkEvent& event) {
        velkfuzz::check(event.kind() == VELK::NetlinkEvent::OVERRUN && event.lostError() == ENOBUFS,
                        "the monitor hands an overrun as an ENOBUFS event");
        seen++;
    };
    VELK::sys::Faults::inject(VELK::sys::Call::recv, ENOBUFS, overruns);
    const size_t perCall = 1 + script.size() % 3;
    size_t total = 0;
    for (int round = 0; round <= overruns; round++) {
        size_t read = monitor->readReady(count, perCall);
        velkfuzz::check(read <= perCall, "readReady reads at most what it is asked");
        total += read;
        if (read == 0) {
            break;
        }
    }
    velkfuzz::check(total == static_cast<size_t>(overruns) && seen == total, "every overrun is reported once");
    velkfuzz::check(VELK::sys::Faults::pending(VELK::sys::Call::recv) == 0, "no planned overrun is left");
    if (failing) {
        VELK::sys::Faults::inject(VELK::sys::Call::recv, EIO);
        bool thrown = false;
        try {
            monitor->readReady(count);
        } catch (VELK::Exception& e) {
            thrown = e.getErrno() == EIO;
        }
        velkfuzz::check(thrown, "a failed receive throws with its errno");
    }
    VELK::sys::Faults::clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    const std::vector<Frame> script = frames(data, size);
    try {
        VELK::NetlinkClient client(std::unique_ptr<VELK::NetlinkChannel>(new ScriptedChannel(script)));
        client.dump(RTM_GETLINK, [](const VELK::NetlinkEvent& event) { (void)event.kind(); });
    } catch (VELK::Exception& e) {
        (void)e.getErrno();
    }
    // The monitor takes every frame as one notification datagram.
    for (const Frame& frame : script) {
        try {
            VELK::NetlinkMonitorSocket::deliver(frame.bytes.data(), frame.bytes.size(), (frame.control & 1) != 0,
                                                [](const VELK::NetlinkEvent& event) { (void)event.kind(); });
        } catch (VELK::Exception& e) {
            (void)e.getErrno();
        }
    }
    overrunMonitor(script);
    return 0;
}
