// SPDX-License-Identifier: MIT
#pragma once

// Hand-made netlink datagrams for the unit tests.
//
//   NetlinkDatagram d;
//   d.begin(RTM_NEWLINK).payload(info).attribute(IFLA_IFNAME, "a0").end();
//   d.begin(NLMSG_DONE).payload(0).end();
//   ExactBuffer bytes = d.exact();   // exactly d.size() heap bytes
//
// Messages and attributes are padded to 4 bytes as the kernel pads them;
// lengths can be forced to anything to make malformed input. ExactBuffer
// holds the bytes in an allocation of exactly their size, so a reader that
// runs past them is caught by AddressSanitizer.

#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <vector>

namespace velktest {

class ExactBuffer {
public:
    explicit ExactBuffer(const std::vector<char>& from)
        : bytes(new char[from.empty() ? 1 : from.size()]), count(from.size()) {
        if (!from.empty()) {
            memcpy(bytes.get(), from.data(), from.size());
        }
    }
    char* data() { return bytes.get(); }
    int size() const { return static_cast<int>(count); }
    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes.get()); }

private:
    std::unique_ptr<char[]> bytes;
    size_t count;
};

class NetlinkDatagram {
public:
    // Starts a message; end() writes its length.
    NetlinkDatagram& begin(uint16_t type, uint16_t flags = 0, uint32_t seq = 0, uint32_t pid = 0) {
        start = bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = type;
        h.nlmsg_flags = flags;
        h.nlmsg_seq = seq;
        h.nlmsg_pid = pid;
        return raw(&h, sizeof(h));
    }

    template <typename T> NetlinkDatagram& payload(const T& record) { return raw(&record, sizeof(record)); }

    // rta_len is 4 + len; the value is padded to 4 with zero bytes.
    NetlinkDatagram& attribute(uint16_t type, const void* data, size_t len) {
        return attributeWithLength(static_cast<uint16_t>(RTA_LENGTH(len)), type, data, len);
    }
    NetlinkDatagram& attribute(uint16_t type, uint32_t value) { return attribute(type, &value, sizeof(value)); }
    // The text and its NUL.
    NetlinkDatagram& attribute(uint16_t type, const char* text) { return attribute(type, text, strlen(text) + 1); }

    // An attribute header claiming rtaLen, followed by len bytes (padded).
    NetlinkDatagram& attributeWithLength(uint16_t rtaLen, uint16_t type, const void* data, size_t len) {
        rtattr a{};
        a.rta_len = rtaLen;
        a.rta_type = type;
        raw(&a, sizeof(a));
        raw(data, len);
        return pad();
    }

    NetlinkDatagram& raw(const void* data, size_t len) {
        const char* from = static_cast<const char*>(data);
        bytes.insert(bytes.end(), from, from + len);
        return *this;
    }

    NetlinkDatagram& pad() {
        while (bytes.size() % 4 != 0) {
            bytes.push_back(0);
        }
        return *this;
    }

    // Writes the message length (or the forced one) and pads to 4.
    NetlinkDatagram& end() {
        uint32_t len = static_cast<uint32_t>(bytes.size() - start);
        memcpy(&bytes[start], &len, sizeof(len));
        return pad();
    }
    NetlinkDatagram& endWithLength(uint32_t len) {
        memcpy(&bytes[start], &len, sizeof(len));
        return pad();
    }

    NetlinkDatagram& done() { return begin(NLMSG_DONE, NLM_F_MULTI).payload(int32_t(0)).end(); }

    // An error or acknowledgement answering `request`.
    NetlinkDatagram& error(int32_t code, const nlmsghdr& request) {
        nlmsgerr e{};
        e.error = code;
        e.msg = request;
        return begin(NLMSG_ERROR).payload(e).end();
    }

    // Cuts the datagram to its first len bytes.
    NetlinkDatagram& truncate(size_t len) {
        bytes.resize(len);
        return *this;
    }

    const std::vector<char>& data() const { return bytes; }
    int size() const { return static_cast<int>(bytes.size()); }
    ExactBuffer exact() const { return ExactBuffer(bytes); }

private:
    std::vector<char> bytes;
    size_t start = 0;
};

} // namespace velktest
