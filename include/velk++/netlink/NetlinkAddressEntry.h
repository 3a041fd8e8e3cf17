// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkLifetime.h>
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

    /// Parses the address message at message (available bytes, header included).
    NetlinkAddressEntry(const char* message, size_t available) {
        static const NetlinkAttributeTable::Row rows[] = {
            {IFA_ADDRESS, "IFA_ADDRESS", NetlinkAttributeValue::ADDRESS},
            {IFA_LOCAL, "IFA_LOCAL", NetlinkAttributeValue::ADDRESS},
            {IFA_LABEL, "IFA_LABEL", NetlinkAttributeValue::STRING},
            {IFA_BROADCAST, "IFA_BROADCAST", NetlinkAttributeValue::ADDRESS},
            {IFA_FLAGS, "IFA_FLAGS", NetlinkAttributeValue::U32},
            {IFA_CACHEINFO, "IFA_CACHEINFO", NetlinkAttributeValue::BINARY},
        };
        ifaddrmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(rows, message, available, info);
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
            if (info2.length() < sizeof(ifa_cacheinfo)) {
                sys::reject(EINVAL, VELK_HERE, "IFA_CACHEINFO holds %zu bytes, too short for its value",
                            info2.length());
            }
            ifa_cacheinfo cache;
            memcpy(&cache, info2.payload(), sizeof(cache));
            auto now = NetlinkLifetime::Clock::now();
            valid = NetlinkLifetime(cache.ifa_valid, now);
            preferred = NetlinkLifetime(cache.ifa_prefered, now);
        }
    }

    /// What tells two addresses apart in the kernel's table.
    std::tuple<uint8_t, uint32_t, uint8_t, NetAddress, NetAddress> key() const {
        return std::make_tuple(family, ifindex, prefixlen, local, peer);
    }

    /// Same values in every field.
    bool operator==(const NetlinkAddressEntry& o) const {
        return key() == o.key() && flags == o.flags && scope == o.scope && broadcast == o.broadcast &&
               label == o.label && valid == o.valid && preferred == o.preferred;
    }
    /// Some field differs.
    bool operator!=(const NetlinkAddressEntry& o) const { return !(*this == o); }
};

} // namespace VELK
