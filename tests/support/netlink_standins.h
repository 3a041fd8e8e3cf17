// SPDX-License-Identifier: MIT
#pragma once
// Stand-ins for the mirror's two netlink channels: a queue of notification
// datagrams (an empty one is an overrun, ENOBUFS; any may arrive cut), and a kernel that answers
// each dump with the messages held for its request type, or refuses the
// next dumps of a type with the errnos queued for it, once each.

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkMirror.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace velktest {

constexpr uint32_t STANDIN_PORT = 4242;

class StandInNotifications : public VELK::NetlinkChannel {
public:
    std::deque<std::string> queue;

    /// The datagram queued last arrives cut (MSG_TRUNC).
    void cutLast() { cuts.insert(taken + queue.size() - 1); }

    void send(const void*, size_t) override {}
    ssize_t receive(int) override {
        if (queue.empty()) {
            errno = EAGAIN;
            return -1;
        }
        last = std::move(queue.front());
        queue.pop_front();
        lastCut = cuts.erase(taken++) != 0;
        if (last.empty()) {
            errno = ENOBUFS;
            return -1;
        }
        return static_cast<ssize_t>(last.size());
    }
    const char* data() const override { return last.data(); }
    bool truncated() const override { return lastCut; }
    uint32_t portId() const override { return STANDIN_PORT; }

private:
    std::string last;
    bool lastCut = false;
    size_t taken = 0;      // datagrams received so far
    std::set<size_t> cuts; // the datagrams, by number, that arrive cut
};

class StandInKernel : public VELK::NetlinkChannel {
public:
    std::map<uint16_t, std::vector<std::string>> tables; // messages by the request type that dumps them
    std::map<uint16_t, std::deque<int>> refusals;        // errnos by request type, in order
    std::vector<std::string> requests;                   // every request sent, as its bytes

    /// The dump request type whose answer holds messages of type, 0 when none.
    static uint16_t requestFor(uint16_t type) {
        switch (type) {
        case RTM_NEWLINK:
            return RTM_GETLINK;
        case RTM_NEWADDR:
            return RTM_GETADDR;
        case RTM_NEWROUTE:
            return RTM_GETROUTE;
        case RTM_NEWNEIGH:
            return RTM_GETNEIGH;
        case RTM_NEWNEXTHOP:
            return RTM_GETNEXTHOP;
        case RTM_NEWRULE:
            return RTM_GETRULE;
        default:
            return 0;
        }
    }

    void send(const void* bytes, size_t length) override {
        nlmsghdr request;
        if (length < sizeof(request)) {
            throw VELK::Exception(EINVAL, "%s (%d) %s: short request", VELK_HERE);
        }
        memcpy(&request, bytes, sizeof(request));
        requests.emplace_back(static_cast<const char*>(bytes), length);
        answer.clear();
        std::deque<int>& refused = refusals[request.nlmsg_type];
        if (!refused.empty()) {
            nlmsgerr error = {};
            error.error = -refused.front();
            error.msg = request;
            refused.pop_front();
            append(NLMSG_ERROR, 0, request.nlmsg_seq, &error, sizeof(error));
        } else {
            for (const std::string& message : tables[request.nlmsg_type]) {
                nlmsghdr header;
                memcpy(&header, message.data(), sizeof(header));
                header.nlmsg_seq = request.nlmsg_seq;
                header.nlmsg_pid = STANDIN_PORT;
                header.nlmsg_flags = NLM_F_MULTI;
                std::string copy = message;
                memcpy(&copy[0], &header, sizeof(header));
                answer += copy;
            }
            int done = 0;
            append(NLMSG_DONE, NLM_F_MULTI, request.nlmsg_seq, &done, sizeof(done));
        }
        ready = true;
    }
    ssize_t receive(int) override {
        if (!ready) {
            errno = EAGAIN;
            return -1;
        }
        ready = false;
        return static_cast<ssize_t>(answer.size());
    }
    const char* data() const override { return answer.data(); }
    bool truncated() const override { return false; }
    uint32_t portId() const override { return STANDIN_PORT; }

private:
    void append(uint16_t type, uint16_t flags, uint32_t seq, const void* payload, size_t size) {
        nlmsghdr header = {};
        header.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(size));
        header.nlmsg_type = type;
        header.nlmsg_flags = flags;
        header.nlmsg_seq = seq;
        header.nlmsg_pid = STANDIN_PORT;
        answer.append(reinterpret_cast<const char*>(&header), sizeof(header));
        answer.append(static_cast<const char*>(payload), size);
        answer.resize(NLMSG_ALIGN(answer.size()), '\0');
    }

    std::string answer;
    bool ready = false;
};

// A mirror on a clock the test steps.
class SteppedMirror : public VELK::NetlinkMirror {
public:
    using NetlinkMirror::NetlinkMirror;
    std::chrono::milliseconds stepped{0};

protected:
    Clock::time_point now() const override { return Clock::time_point(std::chrono::hours(1)) + stepped; }
};

} // namespace velktest
