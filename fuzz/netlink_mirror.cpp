// SPDX-License-Identifier: MIT
// NetlinkMirror fed a random sequence of notifications (and overruns)
// through stand-in channels. The input is a list of records
//
//   u8 op | u16 length | length bytes
//
// op % 4: 0 a notification datagram of those bytes, as they come;
//         1 an overrun (ENOBUFS) on the notification channel;
//         2 a message of type (first two bytes) for the stand-in kernel's
//           tables, answered to every dump (kept only when it parses);
//         3 the mirror follows what is queued.
// Properties: nothing crashes or reads outside a message, and after a final
// overrun the mirror's tables equal what the stand-in's dumps gave.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMirror.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <vector>

namespace {

const uint32_t PORT = 4242;

// Datagrams queued by the input; an empty one stands for an overrun.
class Notifications : public VELK::NetlinkChannel {
public:
    std::deque<std::string> queue;

    void send(const void*, size_t) override {}
    ssize_t receive(int) override {
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        last = std::move(queue.front());
        queue.pop_front();
        if (last.empty()) {
            errno = ENOBUFS;
            return -1;
        }
        return static_cast<ssize_t>(last.size());
    }
    const char* data() const override { return last.data(); }
    bool truncated() const override { return false; }
    uint32_t portId() const override { return PORT; }

private:
    std::string last;
};

// Answers every dump with the messages of its family, whatever the filter.
class Kernel : public VELK::NetlinkChannel {
public:
    explicit Kernel(const std::vector<std::string>* held) : tables(held) {}

    void send(const void* bytes, size_t length) override {
        nlmsghdr request;
        if (length < sizeof(request)) {
            throw VELK::Exception(EINVAL, "%s (%d) %s: short request", VELK_HERE);
        }
        memcpy(&request, bytes, sizeof(request));
        answer.clear();
        for (const std::string& message : *tables) {
            nlmsghdr header;
            memcpy(&header, message.data(), sizeof(header));
            if (answers(request.nlmsg_type, header.nlmsg_type)) {
                header.nlmsg_seq = request.nlmsg_seq;
                header.nlmsg_pid = PORT;
                header.nlmsg_flags = NLM_F_MULTI;
                std::string copy = message;
                memcpy(&copy[0], &header, sizeof(header));
                answer += copy;
            }
        }
        nlmsghdr done = {};
        done.nlmsg_len = NLMSG_LENGTH(sizeof(int));
        done.nlmsg_type = NLMSG_DONE;
        done.nlmsg_seq = request.nlmsg_seq;
        done.nlmsg_pid = PORT;
        answer.append(reinterpret_cast<const char*>(&done), sizeof(done));
        answer.append(sizeof(int), '\0');
        pending = true;
    }
    ssize_t receive(int) override {
        if (!pending) {
            errno = EAGAIN;
            return -1;
        }
        pending = false;
        return static_cast<ssize_t>(answer.size());
    }
    const char* data() const override { return answer.data(); }
    bool truncated() const override { return false; }
    uint32_t portId() const override { return PORT; }

    static bool answers(uint16_t request, uint16_t type) {
        return (request == RTM_GETLINK && type == RTM_NEWLINK) || (request == RTM_GETADDR && type == RTM_NEWADDR) ||
               (request == RTM_GETROUTE && type == RTM_NEWROUTE) || (request == RTM_GETNEIGH && type == RTM_NEWNEIGH) ||
               (request == RTM_GETNEXTHOP && type == RTM_NEWNEXTHOP);
    }

private:
    const std::vector<std::string>* tables;
    std::string answer;
    bool pending = false;
};

// The tables a whole re-read of the stand-in's messages gives: the first
// message of each key, as a dump is taken in.
template <typename Map, typename Pick> Map expected(const std::vector<std::string>& held, const Pick& pick) {
    Map out;
    for (const std::string& message : held) {
        VELK::NetlinkEvent event = VELK::NetlinkEvent::fromMessage(message.data(), message.size());
        if (event.removed()) {
            continue; // a dump answers with RTM_NEW* messages only
        }
        if (const auto* entry = pick(event)) {
            out.emplace(entry->key(), *entry);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    if (size > 65536) {
        return 0;
    }
    std::vector<std::string> held;
    auto notifications = std::make_unique<Notifications>();
    Notifications* queue = notifications.get();
    VELK::NetlinkMirror mirror(VELK::NetlinkMirror::Handlers{}, std::move(notifications),
                               std::make_unique<Kernel>(&held));
    try {
        mirror.start();
        size_t at = 0;
        while (size - at >= 3) {
            uint8_t op = data[at];
            size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
            at += 3;
            length = length < size - at ? length : size - at;
            // Exactly the record's bytes, so that a read past them is seen.
            std::string bytes(reinterpret_cast<const char*>(data + at), length);
            at += length;
            switch (op % 4) {
            case 0:
                queue->queue.push_back(bytes);
                break;
            case 1:
                queue->queue.push_back(std::string());
                break;
            case 2: {
                if (bytes.size() < 2) {
                    break;
                }
                uint16_t type;
                memcpy(&type, bytes.data(), sizeof(type));
                nlmsghdr header = {};
                header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + bytes.size() - 2);
                header.nlmsg_type = type;
                std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
                message.append(bytes, 2, std::string::npos);
                message.resize(NLMSG_ALIGN(message.size()), '\0');
                try {
                    VELK::NetlinkEvent::fromMessage(message.data(), message.size());
                    held.push_back(message);
                } catch (const VELK::Exception&) {
                    // A dump never holds a message that cannot be read.
                }
                break;
            }
            default:
                mirror.onReadable();
                break;
            }
        }
        queue->queue.push_back(std::string());
        mirror.onReadable();
        while (mirror.pending()) {
            mirror.onReadable();
        }
    } catch (const VELK::Exception& e) {
        // The kernel refused a dump or a socket failed: not a finding here.
        return 0;
    }
    using M = VELK::NetlinkMirror;
    velkfuzz::check(mirror.links() == expected<M::LinkTable>(held, M::mirroredLink), "links equal the dump");
    velkfuzz::check(mirror.addresses() == expected<M::AddressTable>(held, M::mirroredAddress),
                    "addresses equal the dump");
    velkfuzz::check(mirror.routes() == expected<M::RouteTable>(held, M::mirroredRoute), "routes equal the dump");
    velkfuzz::check(mirror.neighbours() == expected<M::NeighbourTable>(held, M::mirroredNeighbour),
                    "neighbours equal the dump");
    velkfuzz::check(mirror.nexthops() == expected<M::NexthopTable>(held, M::mirroredNexthop),
                    "next hops equal the dump");
    return 0;
}
