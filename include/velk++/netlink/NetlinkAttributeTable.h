// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <string>

namespace VELK {

/// The attributes of one message, walked once against its family's table
/// and indexed by type.
///
///   nlmsghdr | fixed family payload | attr | attr | ...
///            |<----- fixed ------->|<--- walked, bounded --->|
///
/// Each family's attributes are the rows of its `NetlinkPolicy`. A listed
/// attribute whose payload is shorter than its row allows makes the message
/// an error (`Exception`, errno EINVAL); an unlisted one (up to MAX_TYPE) is
/// kept unchecked, for a caller that reads it itself, and harms nothing, so
/// what a newer kernel adds does no harm. The table lends the
/// caller's bytes, which must outlive it. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkAttributeTable : public CommonObject {
public:
    /// The highest attribute type indexed.
    static constexpr uint16_t MAX_TYPE = 127;

    /// Checks the message at message (available bytes, header included)
    /// holds its header and a fixed payload of fixed bytes; the message's
    /// length, cut to what is available. Throws (errno EINVAL) otherwise.
    static size_t messageLength(const char* message, size_t available, size_t fixed) {
        nlmsghdr header;
        if (message == nullptr || available < NLMSG_HDRLEN) {
            sys::reject(EINVAL, VELK_HERE, "Message shorter than its header");
        }
        memcpy(&header, message, sizeof(header));
        size_t length = header.nlmsg_len < available ? header.nlmsg_len : available;
        if (length < NLMSG_HDRLEN + fixed) {
            sys::reject(EINVAL, VELK_HERE, "Message of %zu bytes cannot hold its %zu-byte payload", length, fixed);
        }
        return length;
    }

    /// Reads a whole message: checks it holds its header and the fixed
    /// payload, copies that payload into fixed and walks the attributes
    /// behind it against policy. Throws (errno EINVAL) when anything is short.
    template <typename Fixed>
    static NetlinkAttributeTable ofMessage(const NetlinkPolicy& policy, const char* message, size_t available,
                                           Fixed& fixed) {
        size_t length = messageLength(message, available, sizeof(Fixed));
        memcpy(&fixed, message + NLMSG_HDRLEN, sizeof(Fixed));
        const size_t skip = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Fixed));
        return NetlinkAttributeTable(policy, message + skip, length > skip ? length - skip : 0);
    }

    /// Walks size bytes of attributes at data against policy.
    NetlinkAttributeTable(const NetlinkPolicy& policy, const char* data, size_t size) : rules(&policy), present{} {
        for (const NetlinkAttributeValue& value : NetlinkAttributeNest(data, size)) {
            if (value.type() > MAX_TYPE) {
                continue;
            }
            // A type without a row is kept as it came: no rule to check it by.
            const NetlinkPolicyRow* row = policy.find(value.type());
            if (row != nullptr && value.length() < row->leastPayload()) {
                sys::reject(EINVAL, VELK_HERE, "%s holds %zu bytes, too short for its value", row->name,
                            value.length());
            }
            present[value.type()] = true;
            where[value.type()] = value.payload();
            lengths[value.type()] = value.length();
        }
    }

    /// The policy the attributes were read against.
    const NetlinkPolicy& policy() const { return *rules; }

    /// The attributes nested in the attribute of type, read against its
    /// row's nested policy; an empty table when it is absent.
    NetlinkAttributeTable nested(uint16_t type) const {
        const NetlinkPolicyRow* row = rules->find(type);
        if (row == nullptr || row->nested == nullptr) {
            sys::reject(EINVAL, VELK_HERE, "Attribute %u of %s nests no table", static_cast<unsigned>(type),
                        rules->family);
        }
        if (!has(type)) {
            return NetlinkAttributeTable(row->nested(), nullptr, 0);
        }
        return NetlinkAttributeTable(row->nested(), where[type], lengths[type]);
    }

    /// Reads each nest inside the attribute of type (a list of nests, as
    /// the kernel numbers them 1, 2, ... or by what they are) against
    /// policy and hands it to visit(nest's type, its table); nothing when
    /// the attribute is absent.
    template <typename Visit> void eachNested(uint16_t type, const NetlinkPolicy& policy, Visit&& visit) const {
        if (has(type)) {
            eachIn(get(type), policy, visit);
        }
    }
    /// The same over the nests inside list.
    template <typename Visit>
    static void eachIn(const NetlinkAttributeValue& list, const NetlinkPolicy& policy, Visit&& visit) {
        for (const NetlinkAttributeValue& nest : NetlinkAttributeNest(list)) {
            visit(nest.type(), NetlinkAttributeTable(policy, nest.payload(), nest.length()));
        }
    }

    /// The attribute of type, or false when the message has none.
    bool has(uint16_t type) const { return type <= MAX_TYPE && present[type]; }

    /// The attribute of type; throws when absent (check has() first).
    NetlinkAttributeValue get(uint16_t type) const {
        if (!has(type)) {
            sys::reject(ENOENT, VELK_HERE, "No attribute %u", static_cast<unsigned>(type));
        }
        return NetlinkAttributeValue(type, where[type], lengths[type]);
    }

    /// The u8 of type, or fallback when absent.
    uint8_t u8(uint16_t type, uint8_t fallback = 0) const { return has(type) ? get(type).u8() : fallback; }
    /// The u16 of type, or fallback when absent.
    uint16_t u16(uint16_t type, uint16_t fallback = 0) const { return has(type) ? get(type).u16() : fallback; }
    /// The u32 of type, or fallback when absent.
    uint32_t u32(uint16_t type, uint32_t fallback = 0) const { return has(type) ? get(type).u32() : fallback; }
    /// The u64 of type, or fallback when absent.
    uint64_t u64(uint16_t type, uint64_t fallback = 0) const { return has(type) ? get(type).u64() : fallback; }
    /// The string of type, or "" when absent.
    std::string string(uint16_t type) const { return has(type) ? get(type).string() : std::string(); }
    /// The address of type in family, or an empty address when absent.
    NetAddress address(uint16_t type, int family) const { return has(type) ? get(type).address(family) : NetAddress(); }
    /// The link-layer address of type, or an empty address when absent.
    NetAddress linkLayer(uint16_t type) const { return has(type) ? get(type).linkLayer() : NetAddress(); }

private:
    const NetlinkPolicy* rules;
    bool present[MAX_TYPE + 1];
    const char* where[MAX_TYPE + 1] = {};
    size_t lengths[MAX_TYPE + 1] = {};
};

} // namespace VELK
