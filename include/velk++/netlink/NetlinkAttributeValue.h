// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace VELK {

/// One attribute of a netlink message, read as a typed value.
///
///   0       2       4
///   +-------+-------+--------------------------+
///   |  len  | type  | payload (len - 4 bytes)  |
///   +-------+-------+--------------------------+
///
/// The view lends the payload of a buffer the caller owns, which must
/// outlive it. Errors: every reader checks the payload holds its type and
/// throws `Exception` (errno EINVAL) when it is shorter: a short value is an
/// error, never a zero. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkAttributeValue : public CommonObject {
public:
    /// What an attribute's payload holds; fixes the least payload it needs.
    enum Kind {
        U8,      ///< an unsigned 8-bit integer
        U16,     ///< an unsigned 16-bit integer (host order)
        U32,     ///< an unsigned 32-bit integer (host order)
        U64,     ///< an unsigned 64-bit integer (host order)
        STRING,  ///< text, up to the first NUL or the end of the payload
        ADDRESS, ///< an IPv4 or IPv6 address, by the message's family
        LLADDR,  ///< a link-layer address of any length
        FLAG,    ///< no payload; its presence is the value
        NEST,    ///< nested attributes
        BINARY,  ///< bytes read by the family's own code
    };

    /// The least payload a kind needs (an address needs 4; IPv6 is checked when read).
    static size_t leastPayload(Kind kind) {
        switch (kind) {
        case U8:
            return 1;
        case U16:
            return 2;
        case U32:
        case ADDRESS:
            return 4;
        case U64:
            return 8;
        default:
            return 0;
        }
    }

    /// An attribute of the given type over length payload bytes at payload.
    NetlinkAttributeValue(uint16_t type, const char* payload, size_t length)
        : attrType(type), bytes(payload), count(length) {}

    /// The attribute type without the nested and byte-order bits.
    uint16_t type() const { return attrType; }
    /// The payload.
    const char* payload() const { return bytes; }
    /// The payload length.
    size_t length() const { return count; }

    /// The payload as an unsigned 8-bit integer.
    uint8_t u8() const { return read<uint8_t>("u8"); }
    /// The payload as an unsigned 16-bit integer.
    uint16_t u16() const { return read<uint16_t>("u16"); }
    /// The payload as an unsigned 32-bit integer.
    uint32_t u32() const { return read<uint32_t>("u32"); }
    /// The payload as an unsigned 64-bit integer.
    uint64_t u64() const { return read<uint64_t>("u64"); }

    /// The payload as text, cut at the first NUL.
    std::string string() const {
        const void* nul = count > 0 ? memchr(bytes, '\0', count) : nullptr;
        size_t n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes) : count;
        return std::string(bytes, n);
    }

    /// The payload as an address of family (AF_INET needs 4 bytes, AF_INET6 16).
    NetAddress address(int family) const {
        size_t need = family == AF_INET6 ? 16 : family == AF_INET ? 4 : 0;
        if (need == 0) {
            return linkLayer();
        }
        check(need, family == AF_INET6 ? "IPv6 address" : "IPv4 address");
        return NetAddress(family, bytes, need);
    }

    /// The payload as a link-layer address (all of its bytes, at most NetAddress::MAX_BYTES).
    NetAddress linkLayer() const {
        size_t n = count < NetAddress::MAX_BYTES ? count : NetAddress::MAX_BYTES;
        return NetAddress(AF_PACKET, bytes, n);
    }

    /// Throws when the payload is shorter than kind needs.
    void checkKind(Kind kind) const { check(leastPayload(kind), "value"); }

private:
    template <typename T> T read(const char* what) const {
        check(sizeof(T), what);
        T value;
        memcpy(&value, bytes, sizeof(T));
        return value;
    }

    void check(size_t need, const char* what) const {
        if (count < need) {
            sys::reject(EINVAL, VELK_HERE, "Attribute %u holds %zu bytes, too short for a %s",
                        static_cast<unsigned>(attrType), count, what);
        }
    }

    uint16_t attrType;
    const char* bytes;
    size_t count;
};

} // namespace VELK
