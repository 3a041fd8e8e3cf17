// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkLifetime.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <string>
#include <tuple>

namespace VELK {

/// An interface address (RTM_NEWADDR / RTM_DELADDR), as values.
///
///   nlmsghdr | ifaddrmsg (family, prefixlen, flags, scope, index) | IFA_* attributes
///
/// `local` is the interface's own address (IFA_LOCAL, or IFA_ADDRESS when
/// the kernel sends only that, as it does for IPv6); `peer` is the other end
/// of a point-to-point address (IFA_ADDRESS when it differs from IFA_LOCAL).
/// Owns copies of everything. Errors: the parsing constructor throws
/// `Exception` (errno EINVAL) when the fixed payload does not fit or a known
/// attribute is too short. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkAddressEntry : public CommonObject {
public:
    uint8_t family = 0;        ///< AF_INET or AF_INET6
    uint8_t prefixlen = 0;     ///< prefix length
    uint32_t flags = 0;        ///< IFA_F_* (IFA_FLAGS when present)
    uint8_t scope = 0;         ///< RT_SCOPE_*
    uint32_t ifindex = 0;      ///< interface index
    NetAddress local;          ///< the interface's address
    NetAddress peer;           ///< the peer of a point-to-point address, empty otherwise
    NetAddress broadcast;      ///< IFA_BROADCAST
    std::string label;         ///< IFA_LABEL
    NetlinkLifetime valid;     ///< IFA_CACHEINFO's valid lifetime, endless when absent
    NetlinkLifetime preferred; ///< IFA_CACHEINFO's preferred lifetime, endless when absent

    /// An empty address (to be filled for a request).
    NetlinkAddressEntry() = default;

    /// The address family's attributes (IFA_*), the views' spellings and `ip -j`'s keys.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using S = NetlinkShown;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            {IFA_UNSPEC, "IFA_UNSPEC", K::BINARY, 0, nullptr, S::UNSPEC, nullptr, nullptr},
            {IFA_ADDRESS, "IFA_ADDRESS", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "address"},
            {IFA_LOCAL, "IFA_LOCAL", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "local"},
            {IFA_LABEL, "IFA_LABEL", K::STRING, 0, nullptr, S::TEXT, nullptr, "label"},
            {IFA_BROADCAST, "IFA_BROADCAST", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "broadcast"},
            {IFA_ANYCAST, "IFA_ANYCAST", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "anycast"},
            {IFA_CACHEINFO, "IFA_CACHEINFO", K::BINARY, sizeof(ifa_cacheinfo), nullptr, S::CACHEINFO, nullptr, nullptr},
            {IFA_MULTICAST, "IFA_MULTICAST", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, nullptr},
            {IFA_FLAGS, "IFA_FLAGS", K::U32, 0, nullptr, S::NONE, nullptr, nullptr},
            {IFA_RT_PRIORITY, "IFA_RT_PRIORITY", K::U32, 0, nullptr, S::NONE, nullptr, "metric"},
            {IFA_TARGET_NETNSID, "IFA_TARGET_NETNSID", K::U32, 0, nullptr, S::NONE, nullptr, nullptr},
            {IFA_PROTO, "IFA_PROTO", K::U8, 0, nullptr, S::NONE, nullptr, "protocol"},
        };
        // clang-format on
        static constexpr NetlinkPolicy table("address", rows);
        return table;
    }

    /// Parses the address message at message (available bytes, header included).
    NetlinkAddressEntry(const char* message, size_t available) {
        ifaddrmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
        family = info.ifa_family;
        prefixlen = info.ifa_prefixlen;
        flags = info.ifa_flags;
        scope = info.ifa_scope;
        ifindex = info.ifa_index;
        NetAddress address = attrs.address(IFA_ADDRESS, family);
        local = attrs.has(IFA_LOCAL) ? attrs.address(IFA_LOCAL, family) : address;
        if (attrs.has(IFA_LOCAL) && address != local) {
            peer = address;
        }
        broadcast = attrs.address(IFA_BROADCAST, family);
        label = attrs.string(IFA_LABEL);
        flags = attrs.u32(IFA_FLAGS, flags);
        if (attrs.has(IFA_CACHEINFO)) {
            NetlinkAttributeValue info2 = attrs.get(IFA_CACHEINFO);
            ifa_cacheinfo cache;
            memcpy(&cache, info2.payload(), sizeof(cache));
            auto now = NetlinkLifetime::Clock::now();
            valid = NetlinkLifetime(cache.ifa_valid, now);
            preferred = NetlinkLifetime(cache.ifa_prefered, now);
        }
    }

    /// The scope as `ip -j` names it ("global", "link", ...), its number when it has no name.
    std::string scopeName() const { return names::ipName(names::SCOPES, &names::ScopeRow::ip, scope); }

    /// What tells two addresses apart in the kernel's table: an IPv6
    /// address is one per device and local address (a replace with another
    /// prefix or peer changes it), an IPv4 one also by prefix length and peer.
    std::tuple<uint8_t, uint32_t, uint8_t, NetAddress, NetAddress> key() const {
        if (family == AF_INET6) {
            return std::make_tuple(family, ifindex, uint8_t(0), local, NetAddress());
        }
        return std::make_tuple(family, ifindex, prefixlen, local, peer);
    }

    /// Same values in every field.
    bool operator==(const NetlinkAddressEntry& o) const {
        return key() == o.key() && prefixlen == o.prefixlen && peer == o.peer && flags == o.flags && scope == o.scope &&
               broadcast == o.broadcast && label == o.label && valid == o.valid && preferred == o.preferred;
    }
    /// Some field differs.
    bool operator!=(const NetlinkAddressEntry& o) const { return !(*this == o); }
};

} // namespace VELK
