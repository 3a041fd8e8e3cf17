// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <string_view>
#include <vector>

namespace VELK {

/// Builds one request message: header, fixed payload, attributes (nests
/// too), each padded to 4 bytes as the kernel expects.
///
///   nlmsghdr | fixed payload | attr | nest [ attr | attr ] | ...
///
/// Ownership: owns its bytes. Errors: an attribute or message larger than
/// its 16- or 32-bit length field throws `Exception` (errno EMSGSIZE).
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkMessageBuilder : public CommonObject {
public:
    /// A message of type with the NLM_F_* flags (NLM_F_REQUEST is always added).
    NetlinkMessageBuilder(uint16_t type, uint16_t flags) : bytes(NLMSG_HDRLEN, '\0') {
        nlmsghdr header = {};
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<uint16_t>(flags | NLM_F_REQUEST);
        memcpy(bytes.data(), &header, sizeof(header));
        setLength();
    }

    /// Appends the fixed family payload (an ifinfomsg, rtmsg, ...).
    template <typename T> NetlinkMessageBuilder& payload(const T& fixed) {
        append(&fixed, sizeof(fixed));
        return *this;
    }

    /// Appends an attribute of type with length payload bytes.
    NetlinkMessageBuilder& add(uint16_t type, const void* data, size_t length) {
        if (length > 0xffff - NLA_HDRLEN) {
            sys::reject(EMSGSIZE, VELK_HERE, "Attribute of %zu bytes is too long", length);
        }
        nlattr header = {static_cast<uint16_t>(NLA_HDRLEN + length), type};
        append(&header, sizeof(header));
        append(data, length);
        return *this;
    }
    /// Appends an 8-bit attribute.
    NetlinkMessageBuilder& addU8(uint16_t type, uint8_t value) { return add(type, &value, sizeof(value)); }
    /// Appends a 16-bit attribute.
    NetlinkMessageBuilder& addU16(uint16_t type, uint16_t value) { return add(type, &value, sizeof(value)); }
    /// Appends a 32-bit attribute.
    NetlinkMessageBuilder& addU32(uint16_t type, uint32_t value) { return add(type, &value, sizeof(value)); }
    /// Appends a string attribute with its NUL.
    NetlinkMessageBuilder& addString(uint16_t type, std::string_view text) {
        std::vector<char> copy(text.begin(), text.end());
        copy.push_back('\0');
        return add(type, copy.data(), copy.size());
    }
    /// Appends an address attribute (its bytes); nothing when the address is empty.
    NetlinkMessageBuilder& addAddress(uint16_t type, const NetAddress& address) {
        return address.empty() ? *this : add(type, address.data(), address.size());
    }
    /// Starts a nested attribute; pass what it returns to endNest().
    size_t beginNest(uint16_t type) {
        size_t at = bytes.size();
        add(static_cast<uint16_t>(type | NLA_F_NESTED), nullptr, 0);
        return at;
    }
    /// Ends the nested attribute begun at start.
    void endNest(size_t start) {
        size_t length = bytes.size() - start;
        if (length > 0xffff) {
            sys::reject(EMSGSIZE, VELK_HERE, "Nest of %zu bytes is too long", length);
        }
        uint16_t value = static_cast<uint16_t>(length);
        memcpy(bytes.data() + start, &value, sizeof(value));
    }

    /// Sets the sequence number.
    void setSequence(uint32_t seq) { memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_seq), &seq, sizeof(seq)); }
    /// Adds NLM_F_* flags.
    void addFlags(uint16_t flags) {
        uint16_t value;
        memcpy(&value, bytes.data() + offsetof(nlmsghdr, nlmsg_flags), sizeof(value));
        value = static_cast<uint16_t>(value | flags);
        memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_flags), &value, sizeof(value));
    }
    /// The message type.
    uint16_t type() const {
        uint16_t value;
        memcpy(&value, bytes.data() + offsetof(nlmsghdr, nlmsg_type), sizeof(value));
        return value;
    }
    /// The message bytes.
    const char* data() const { return bytes.data(); }
    /// The message length.
    size_t size() const { return bytes.size(); }

private:
    // Grown first and copied into, rather than a vector insert, which g++ 12
    // at -O2 under ThreadSanitizer wrongly warns is out of bounds.
    void append(const void* data, size_t length) {
        size_t at = bytes.size();
        bytes.resize(NLMSG_ALIGN(at + length), '\0');
        if (length > 0) {
            memcpy(bytes.data() + at, data, length);
        }
        setLength();
    }

    void setLength() {
        uint32_t length = static_cast<uint32_t>(bytes.size());
        memcpy(bytes.data(), &length, sizeof(length));
    }

    std::vector<char> bytes;
};

} // namespace VELK
