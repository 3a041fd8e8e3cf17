// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkLifetime.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace VELK {

namespace detail {
/// A unique_ptr whose copies copy what it points to.
template <typename T> class CopiedPointer : public std::unique_ptr<T> {
public:
    CopiedPointer() = default;
    CopiedPointer(const CopiedPointer& o) : std::unique_ptr<T>(o ? new T(*o) : nullptr) {}
    CopiedPointer(CopiedPointer&&) noexcept = default;
    CopiedPointer& operator=(const CopiedPointer& o) {
        this->reset(o ? new T(*o) : nullptr);
        return *this;
    }
    CopiedPointer& operator=(CopiedPointer&&) noexcept = default;
};
} // namespace detail

/// A route (RTM_NEWROUTE / RTM_DELROUTE), as values.
///
///   nlmsghdr | rtmsg (family, dst_len, src_len, tos, table, protocol, scope, type, flags) | RTA_*
///   RTA_MULTIPATH:  rtnexthop (len, flags, hops, ifindex) | RTA_* | rtnexthop | ...
///   RTA_METRICS:    RTAX_* u32 attributes (RTAX_CC_ALGO: a name)
///   RTA_VIA:        u16 family | address (a gateway of another family)
///
/// `table` is RTA_TABLE when present (tables above 255), rtm_table
/// otherwise. Owns copies of everything. Errors: the parsing constructor
/// throws `Exception` (errno EINVAL) when the fixed payload does not fit or a
/// known attribute (also inside a nexthop or the metrics) is too short.
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkRouteEntry : public CommonObject {
public:
    /// An address of a route as it is held: an IP address (or another
    /// family's of up to 16 bytes, for RTA_VIA) in 20 bytes, where a
    /// NetAddress takes 48, since a table holds many. Converts to and from
    /// NetAddress; making one from a longer address throws `Exception`.
    struct Address {
        uint16_t addressFamily = AF_UNSPEC; ///< AF_INET, AF_INET6, AF_UNSPEC (none), ...
        uint8_t count = 0;                  ///< the number of bytes
        uint8_t bytes[16] = {};             ///< the bytes

        /// No address.
        Address() = default;
        /// The same address as a NetAddress.
        Address(const NetAddress& address)
            : addressFamily(static_cast<uint16_t>(address.family())), count(static_cast<uint8_t>(address.size())) {
            if (address.size() > sizeof(bytes)) {
                sys::reject(EINVAL, VELK_HERE, "A route address of %zu bytes is too long", address.size());
            }
            memcpy(bytes, address.data(), address.size());
        }
        /// As a NetAddress.
        operator NetAddress() const { return NetAddress(addressFamily, bytes, count); }
        /// See NetAddress::family().
        int family() const { return addressFamily; }
        /// The number of bytes.
        size_t size() const { return count; }
        /// The bytes.
        const uint8_t* data() const { return bytes; }
        /// True when no address is held.
        bool empty() const { return count == 0; }
        /// See NetAddress::text().
        std::string text() const { return NetAddress(*this).text(); }

        /// Same family and bytes.
        friend bool operator==(const Address& a, const Address& b) {
            return a.addressFamily == b.addressFamily && a.count == b.count && memcmp(a.bytes, b.bytes, a.count) == 0;
        }
        /// Same family and bytes.
        friend bool operator==(const Address& a, const NetAddress& b) { return NetAddress(a) == b; }
        /// Same family and bytes.
        friend bool operator==(const NetAddress& a, const Address& b) { return a == NetAddress(b); }
        /// Not the same address.
        friend bool operator!=(const Address& a, const Address& b) { return !(a == b); }
        /// Not the same address.
        friend bool operator!=(const Address& a, const NetAddress& b) { return !(a == b); }
        /// Not the same address.
        friend bool operator!=(const NetAddress& a, const Address& b) { return !(a == b); }
    };

    /// A route's identity as bytes that order as std::string would order
    /// them (see key()). Short ones, an IPv4 route's, are held inside, so a
    /// table of routes needs no block per key; longer ones in a block of
    /// their own.
    class Key {
    public:
        Key() = default;
        /// A copy of n bytes.
        Key(const char* bytes, size_t n) : length(static_cast<uint32_t>(n)) {
            char* to = inside;
            if (n > INSIDE) {
                to = new char[n];
                memcpy(inside, &to, sizeof(to));
            }
            memcpy(to, bytes, n);
        }
        /// A copy of o.
        Key(const Key& o) : Key(o.data(), o.size()) {}
        /// Takes o's bytes; o is left empty. The block's pointer is held as bytes, so they move whole.
        Key(Key&& o) noexcept : length(o.length) {
            memcpy(inside, o.inside, INSIDE);
            o.length = 0;
        }
        /// Takes o's bytes.
        Key& operator=(Key o) noexcept {
            std::swap(length, o.length);
            char held[INSIDE];
            memcpy(held, inside, INSIDE);
            memcpy(inside, o.inside, INSIDE);
            memcpy(o.inside, held, INSIDE);
            return *this;
        }
        ~Key() {
            if (length > INSIDE) {
                delete[] outside();
            }
        }

        /// The bytes.
        const char* data() const { return length > INSIDE ? outside() : inside; }
        /// How many.
        size_t size() const { return length; }
        /// Ordered as the bytes are, unsigned, a prefix first.
        bool operator<(const Key& o) const {
            int order = memcmp(data(), o.data(), length < o.length ? length : o.length);
            return order < 0 || (order == 0 && length < o.length);
        }
        /// The same bytes.
        bool operator==(const Key& o) const { return length == o.length && memcmp(data(), o.data(), length) == 0; }
        /// Not the same bytes.
        bool operator!=(const Key& o) const { return !(*this == o); }

    private:
        static constexpr size_t INSIDE = 28;
        char* outside() const {
            char* block;
            memcpy(&block, inside, sizeof(block));
            return block;
        }
        // First and aligned, so a block's pointer sits where leak checkers look for pointers.
        alignas(char*) char inside[INSIDE] = {};
        uint32_t length = 0;
    };

    /// One path of a multipath route.
    struct Nexthop {
        uint32_t ifindex = 0; ///< the path's interface
        uint8_t hops = 0;     ///< its weight minus one
        uint8_t flags = 0;    ///< RTNH_F_*
        Address gateway;      ///< its gateway, empty when none
        Address via;          ///< its gateway of another family (RTA_VIA), empty when none
        uint32_t flow = 0;    ///< its realms (RTA_FLOW: from << 16 | to), 0 when none

        /// The same path (device and gateway), whatever its weight and flags.
        bool samePath(const Nexthop& o) const { return ifindex == o.ifindex && gateway == o.gateway && via == o.via; }
        /// Same path, weight, flags and realms.
        bool operator==(const Nexthop& o) const {
            return samePath(o) && hops == o.hops && flags == o.flags && flow == o.flow;
        }
    };

    /// What few routes have, held apart so that an ordinary route carries
    /// one pointer for all of it.
    struct Extra {
        Address src;                                        ///< RTA_SRC
        Address via;                                        ///< RTA_VIA (its own family), empty when none
        bool expiring = false;                              ///< RTA_CACHEINFO gives an expiry
        NetlinkLifetime expires;                            ///< when it expires (see expiring)
        std::vector<std::pair<uint16_t, uint32_t>> metrics; ///< RTA_METRICS as {RTAX_*, value}, RTAX_CC_ALGO aside
        std::string congctl;                                ///< RTAX_CC_ALGO, "" when none
        std::vector<Nexthop> nexthops;                      ///< RTA_MULTIPATH
        uint32_t flow = 0;                                  ///< RTA_FLOW (realms: from << 16 | to), 0 when none
    };

    uint8_t family = 0;                ///< AF_INET or AF_INET6
    uint8_t dstLen = 0;                ///< destination prefix length
    uint8_t srcLen = 0;                ///< source prefix length
    uint8_t tos = 0;                   ///< type of service
    uint32_t table = RT_TABLE_MAIN;    ///< routing table
    uint8_t protocol = RTPROT_BOOT;    ///< RTPROT_* origin
    uint8_t scope = RT_SCOPE_UNIVERSE; ///< RT_SCOPE_*
    uint8_t type = RTN_UNICAST;        ///< RTN_* (unicast, local, broadcast, blackhole, ...)
    uint32_t flags = 0;                ///< RTM_F_* / RTNH_F_*
    Address dst;                       ///< RTA_DST, empty for the default route
    Address gateway;                   ///< RTA_GATEWAY
    Address prefsrc;                   ///< RTA_PREFSRC
    uint32_t oif = 0;                  ///< RTA_OIF
    uint32_t priority = 0;             ///< RTA_PRIORITY (the metric)
    uint32_t nhid = 0;                 ///< RTA_NH_ID, 0 when the route has its own next hops
    bool hasPref = false;              ///< RTA_PREF is present
    uint8_t pref = 0;                  ///< RTA_PREF (IPv6 router preference)

    /// An empty route (to be filled for a request).
    NetlinkRouteEntry() = default;

    /// The rare fields, empty ones when the route has none.
    const Extra& extra() const { return more ? *more : none(); }
    /// The rare fields to be set; makes them when the route has none.
    Extra& extra() {
        if (!more) {
            more.reset(new Extra);
        }
        return *more;
    }
    /// RTA_SRC.
    const Address& src() const { return extra().src; }
    /// RTA_VIA (its own family), empty when none.
    const Address& via() const { return extra().via; }
    /// RTA_CACHEINFO gives an expiry.
    bool expiring() const { return extra().expiring; }
    /// When it expires (see expiring()).
    const NetlinkLifetime& expires() const { return extra().expires; }
    /// RTA_METRICS as {RTAX_*, value}, RTAX_CC_ALGO aside.
    const std::vector<std::pair<uint16_t, uint32_t>>& metrics() const { return extra().metrics; }
    /// RTAX_CC_ALGO, "" when none.
    const std::string& congctl() const { return extra().congctl; }
    /// RTA_MULTIPATH.
    const std::vector<Nexthop>& nexthops() const { return extra().nexthops; }
    /// RTA_FLOW (realms: from << 16 | to), 0 when none.
    uint32_t flow() const { return extra().flow; }

    /// The route family's attributes (RTA_*), the views' spellings and `ip -j`'s keys.
    /// An RTA_MULTIPATH hop carries attributes of this same family. One row
    /// for every type up to the last, so a lookup is an index.
    static const NetlinkPolicy& policy() {
        using K = NetlinkAttributeValue;
        using S = NetlinkShown;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            {RTA_UNSPEC, "RTA_UNSPEC", K::BINARY, 0, nullptr, S::UNSPEC, nullptr, nullptr},
            {RTA_DST, "RTA_DST", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "dst"},
            {RTA_SRC, "RTA_SRC", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "src"},
            {RTA_IIF, "RTA_IIF", K::U32, 0, nullptr, S::INTEGER, nullptr, "iif"},
            {RTA_OIF, "RTA_OIF", K::U32, 0, nullptr, S::INTEGER, nullptr, "dev"},
            {RTA_GATEWAY, "RTA_GATEWAY", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "gateway"},
            {RTA_PRIORITY, "RTA_PRIORITY", K::U32, 0, nullptr, S::INTEGER, nullptr, "metric"},
            {RTA_PREFSRC, "RTA_PREFSRC", K::ADDRESS, 0, nullptr, S::ADDRESS, nullptr, "prefsrc"},
            // The views show the first word of the nest: the first metric's header.
            {RTA_METRICS, "RTA_METRICS", K::NEST, 0, &metricsPolicy, S::INTEGER, nullptr, "metrics"},
            {RTA_MULTIPATH, "RTA_MULTIPATH", K::BINARY, 0, &policy, S::NEXTHOP, nullptr, "nexthops"},
            {RTA_PROTOINFO, "RTA_PROTOINFO", K::BINARY, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_FLOW, "RTA_FLOW", K::U32, 0, nullptr, S::INTEGER, nullptr, "flow"},
            {RTA_CACHEINFO, "RTA_CACHEINFO", K::BINARY, sizeof(rta_cacheinfo), nullptr, S::CACHEINFO, nullptr, nullptr},
            {RTA_SESSION, "RTA_SESSION", K::BINARY, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_MP_ALGO, "RTA_MP_ALGO", K::BINARY, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_TABLE, "RTA_TABLE", K::U32, 0, nullptr, S::INTEGER, nullptr, "table"},
            {RTA_MARK, "RTA_MARK", K::U32, 0, nullptr, S::INTEGER, nullptr, "mark"},
            {RTA_MFC_STATS, "RTA_MFC_STATS", K::BINARY, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_VIA, "RTA_VIA", K::BINARY, sizeof(uint16_t), nullptr, S::NONE, nullptr, "via"},
            {RTA_NEWDST, "RTA_NEWDST", K::BINARY, 0, nullptr, S::NONE, nullptr, "newdst"},
            {RTA_PREF, "RTA_PREF", K::U8, 0, nullptr, S::NONE, nullptr, "pref"},
            {RTA_ENCAP_TYPE, "RTA_ENCAP_TYPE", K::U16, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_ENCAP, "RTA_ENCAP", K::NEST, 0, nullptr, S::NONE, nullptr, "encap"},
            {RTA_EXPIRES, "RTA_EXPIRES", K::BINARY, 0, nullptr, S::NONE, nullptr, "expires"},
            {RTA_PAD, "RTA_PAD", K::BINARY, 0, nullptr, S::NONE, nullptr, nullptr},
            {RTA_UID, "RTA_UID", K::U32, 0, nullptr, S::NONE, nullptr, "uid"},
            {RTA_TTL_PROPAGATE, "RTA_TTL_PROPAGATE", K::U8, 0, nullptr, S::NONE, nullptr, "ttl-propagate"},
            {RTA_IP_PROTO, "RTA_IP_PROTO", K::U8, 0, nullptr, S::NONE, nullptr, "ipproto"},
            {RTA_SPORT, "RTA_SPORT", K::U16, 0, nullptr, S::NONE, nullptr, "sport"},
            {RTA_DPORT, "RTA_DPORT", K::U16, 0, nullptr, S::NONE, nullptr, "dport"},
            {RTA_NH_ID, "RTA_NH_ID", K::U32, 0, nullptr, S::NONE, nullptr, "nhid"},
        };
        // clang-format on
        static constexpr NetlinkPolicy table("route", rows);
        return table;
    }

    /// What RTA_METRICS nests (RTAX_*), as a route's "metrics" object names them.
    static const NetlinkPolicy& metricsPolicy() {
        using K = NetlinkAttributeValue;
        using R = NetlinkPolicyRow;
        // clang-format off
        static constexpr NetlinkPolicyRow rows[] = {
            R::typed(RTAX_LOCK, "RTAX_LOCK", K::U32, "lock"),
            R::typed(RTAX_MTU, "RTAX_MTU", K::U32, "mtu"),
            R::typed(RTAX_WINDOW, "RTAX_WINDOW", K::U32, "window"),
            R::typed(RTAX_RTT, "RTAX_RTT", K::U32, "rtt"),
            R::typed(RTAX_RTTVAR, "RTAX_RTTVAR", K::U32, "rttvar"),
            R::typed(RTAX_SSTHRESH, "RTAX_SSTHRESH", K::U32, "ssthresh"),
            R::typed(RTAX_CWND, "RTAX_CWND", K::U32, "cwnd"),
            R::typed(RTAX_ADVMSS, "RTAX_ADVMSS", K::U32, "advmss"),
            R::typed(RTAX_REORDERING, "RTAX_REORDERING", K::U32, "reordering"),
            R::typed(RTAX_HOPLIMIT, "RTAX_HOPLIMIT", K::U32, "hoplimit"),
            R::typed(RTAX_INITCWND, "RTAX_INITCWND", K::U32, "initcwnd"),
            R::typed(RTAX_FEATURES, "RTAX_FEATURES", K::U32, "features"),
            R::typed(RTAX_RTO_MIN, "RTAX_RTO_MIN", K::U32, "rto_min"),
            R::typed(RTAX_INITRWND, "RTAX_INITRWND", K::U32, "initrwnd"),
            R::typed(RTAX_QUICKACK, "RTAX_QUICKACK", K::U32, "quickack"),
            R::typed(RTAX_CC_ALGO, "RTAX_CC_ALGO", K::STRING, "congctl"),
            R::typed(RTAX_FASTOPEN_NO_COOKIE, "RTAX_FASTOPEN_NO_COOKIE", K::U32, "fastopen_no_cookie"),
        };
        // clang-format on
        static constexpr NetlinkPolicy table("RTA_METRICS", rows);
        return table;
    }

    /// Parses the route message at message (available bytes, header included).
    NetlinkRouteEntry(const char* message, size_t available) {
        rtmsg info;
        NetlinkAttributeTable attrs = NetlinkAttributeTable::ofMessage(policy(), message, available, info);
        family = info.rtm_family;
        dstLen = info.rtm_dst_len;
        srcLen = info.rtm_src_len;
        tos = info.rtm_tos;
        table = info.rtm_table;
        protocol = info.rtm_protocol;
        scope = info.rtm_scope;
        type = info.rtm_type;
        flags = info.rtm_flags;
        dst = attrs.address(RTA_DST, family);
        if (attrs.has(RTA_SRC)) {
            extra().src = attrs.address(RTA_SRC, family);
        }
        gateway = attrs.address(RTA_GATEWAY, family);
        prefsrc = attrs.address(RTA_PREFSRC, family);
        oif = attrs.u32(RTA_OIF);
        priority = attrs.u32(RTA_PRIORITY);
        table = attrs.u32(RTA_TABLE, table);
        nhid = attrs.u32(RTA_NH_ID);
        hasPref = attrs.has(RTA_PREF);
        pref = attrs.u8(RTA_PREF);
        if (attrs.has(RTA_VIA)) {
            extra().via = viaAddress(attrs.get(RTA_VIA));
        }
        if (attrs.u32(RTA_FLOW) != 0) {
            extra().flow = attrs.u32(RTA_FLOW);
        }
        if (attrs.has(RTA_CACHEINFO)) {
            NetlinkAttributeValue cache = attrs.get(RTA_CACHEINFO);
            rta_cacheinfo ci;
            memcpy(&ci, cache.payload(), sizeof(ci));
            if (ci.rta_expires != 0) {
                // In clock ticks, negative once past: an expired route stays
                // until the kernel collects it.
                long hz = sys::sysconf(_SC_CLK_TCK);
                int64_t ticks = ci.rta_expires;
                extra().expiring = true;
                extra().expires =
                    NetlinkLifetime::endingIn(std::chrono::milliseconds(ticks * 1000 / (hz > 0 ? hz : 100)));
            }
        }
        if (attrs.has(RTA_METRICS)) {
            for (const NetlinkAttributeValue& metric : NetlinkAttributeNest(attrs.get(RTA_METRICS))) {
                if (metric.type() == RTAX_CC_ALGO) {
                    extra().congctl = metric.string();
                } else {
                    extra().metrics.emplace_back(metric.type(), metric.u32());
                }
            }
        }
        if (attrs.has(RTA_MULTIPATH)) {
            parseNexthops(attrs.get(RTA_MULTIPATH));
        }
    }

    /// The table as `ip -j` names it ("main", "local", ...), its number when it has no name.
    std::string tableName() const { return names::ipName(names::ROUTE_TABLES, &names::RouteTableRow::ip, table); }
    /// The protocol as `ip -j` names it ("kernel", "static", ...), its number when it has no name.
    std::string protocolName() const { return names::ipName(names::PROTOCOLS, &names::ProtocolRow::ip, protocol); }
    /// The scope as `ip -j` names it ("global", "link", "host", ...), its number when it has no name.
    std::string scopeName() const { return names::ipName(names::SCOPES, &names::ScopeRow::ip, scope); }
    /// The type as `ip -j` names it ("unicast", "local", "blackhole", ...), its number when it has no name.
    std::string typeName() const { return names::ipName(names::ROUTE_TYPES, &names::RouteTypeRow::ip, type); }

    /// What routes to one destination share: family, table, destination,
    /// source, tos and metric.
    using Prefix = std::tuple<uint8_t, uint32_t, Address, uint8_t, Address, uint8_t, uint8_t, uint32_t>;
    /// This route's prefix.
    Prefix prefix() const { return std::make_tuple(family, table, dst, dstLen, src(), srcLen, tos, priority); }

    /// True when the kernel keeps every gateway route to this prefix as one
    /// route with several next hops (IPv6); an IPv4 route's next hops are
    /// part of its identity instead.
    bool mergesNexthops() const {
        return family == AF_INET6 && type == RTN_UNICAST && nhid == 0 &&
               (!gateway.empty() || !via().empty() || !nexthops().empty());
    }

    /// What tells two routes apart in the kernel's tables: the prefix and,
    /// unless the kernel merges them, the next hops; for IPv4 also what
    /// makes two routes to one prefix, tos and metric distinct (protocol,
    /// scope, prefsrc, metrics, realm). Packed into bytes that
    /// order as the prefix's fields do (numbers big-endian behind their
    /// length), so a table of routes holds no second copy of its addresses.
    Key key() const {
        // Each address takes at most 3 + 1 + MAX_BYTES bytes, each number 5.
        const size_t address = 4 + sizeof(Address::bytes);
        const size_t most = 3 + 5 + 2 * address + 3 + 5 + 1 + 5 + 5 + 2 * address +
                            nexthops().size() * (11 + 2 * address) + 2 + address + 5 + 1 + metrics().size() * 6 + 1 +
                            congctl().size();
        char small[512];
        std::vector<char> large(most > sizeof(small) ? most : 0);
        char* const start = most > sizeof(small) ? large.data() : small;
        char* at = start;
        *at++ = static_cast<char>(family);
        putNumber(at, table);
        putAddress(at, dst);
        *at++ = static_cast<char>(dstLen);
        putAddress(at, src());
        *at++ = static_cast<char>(srcLen);
        *at++ = static_cast<char>(tos);
        putNumber(at, priority);
        if (!mergesNexthops()) {
            *at++ = static_cast<char>(type);
            putNumber(at, nhid);
            if (nhid != 0) {
                // The object's next hops are its own: they change under the route.
            } else if (nexthops().empty()) {
                putNumber(at, oif);
                putAddress(at, gateway);
                putAddress(at, via());
            } else {
                for (const Nexthop& hop : nexthops()) {
                    putNumber(at, hop.ifindex);
                    *at++ = static_cast<char>(hop.hops);
                    putAddress(at, hop.gateway);
                    putAddress(at, hop.via);
                    putNumber(at, hop.flow); // the kernel tells hops apart by realm too
                }
            }
        }
        if (family == AF_INET) {
            // The kernel keeps such routes side by side (append, prepend).
            *at++ = static_cast<char>(protocol);
            *at++ = static_cast<char>(scope);
            putAddress(at, prefsrc);
            putNumber(at, flow());
            *at++ = static_cast<char>(metrics().size());
            for (const auto& metric : metrics()) {
                *at++ = static_cast<char>(metric.first);
                putNumber(at, metric.second);
            }
            *at++ = static_cast<char>(congctl().size());
            memcpy(at, congctl().data(), congctl().size());
            at += congctl().size();
        }
        assert(static_cast<size_t>(at - start) <= most);
        return Key(start, static_cast<size_t>(at - start));
    }

    /// The route's next hops as paths: its RTA_MULTIPATH or its one gateway
    /// and device (with the next-hop flags of rtm_flags).
    std::vector<Nexthop> paths() const {
        if (!nexthops().empty()) {
            return nexthops();
        }
        Nexthop hop;
        hop.ifindex = oif;
        hop.gateway = gateway;
        hop.via = via();
        hop.flags = static_cast<uint8_t>(flags & NEXTHOP_FLAGS);
        return {hop};
    }

    /// Sets the next hops as the kernel shows them: one path as a plain
    /// gateway and device, several as RTA_MULTIPATH.
    void setPaths(const std::vector<Nexthop>& hops) {
        flags &= ~NEXTHOP_FLAGS;
        if (hops.size() == 1) {
            oif = hops[0].ifindex;
            gateway = hops[0].gateway;
            flags |= hops[0].flags;
            if (more || !hops[0].via.empty()) {
                extra().nexthops.clear();
                extra().via = hops[0].via;
            }
        } else {
            extra().nexthops = hops;
            oif = 0;
            gateway = Address();
            extra().via = Address();
        }
    }

    /// True when the route goes out through the link ifindex (any next hop).
    bool usesLink(uint32_t ifindex) const {
        if (oif == ifindex) {
            return true;
        }
        for (const Nexthop& hop : nexthops()) {
            if (hop.ifindex == ifindex) {
                return true;
            }
        }
        return false;
    }

    /// Same values in every field.
    bool operator==(const NetlinkRouteEntry& o) const {
        return key() == o.key() && type == o.type && protocol == o.protocol && scope == o.scope && flags == o.flags &&
               oif == o.oif && gateway == o.gateway && via() == o.via() && prefsrc == o.prefsrc &&
               hasPref == o.hasPref && pref == o.pref && expiring() == o.expiring() &&
               (!expiring() || expires() == o.expires()) && metrics() == o.metrics() && congctl() == o.congctl() &&
               flow() == o.flow() && nexthops() == o.nexthops();
    }
    /// Some field differs.
    bool operator!=(const NetlinkRouteEntry& o) const { return !(*this == o); }

    /// The RTNH_F_* bits of rtm_flags (a single next hop's own flags).
    static constexpr uint32_t NEXTHOP_FLAGS = 0xFF;

private:
    static const Extra& none() {
        static const Extra empty;
        return empty;
    }

    // Copied with the route, so a route stays a plain value.
    detail::CopiedPointer<Extra> more;

    // Its length, then its bytes without leading zeros: a longer text is a larger number.
    static void putNumber(char*& at, uint32_t value) {
        char bytes[4];
        int length = 0;
        for (; value != 0; value >>= 8) {
            bytes[length++] = static_cast<char>(value & 0xff);
        }
        *at++ = static_cast<char>(length);
        while (length > 0) {
            *at++ = bytes[--length];
        }
    }
    static void putAddress(char*& at, const Address& address) {
        if (address.empty()) {
            *at++ = 0; // one byte, still before every address
            return;
        }
        putNumber(at, static_cast<uint32_t>(address.family()));
        *at++ = static_cast<char>(address.size());
        memcpy(at, address.data(), address.size());
        at += address.size();
    }

    // RTA_VIA: a u16 family and that family's address.
    static NetAddress viaAddress(const NetlinkAttributeValue& attr) {
        uint16_t viaFamily = 0;
        if (attr.length() < sizeof(viaFamily)) {
            sys::reject(EINVAL, VELK_HERE, "RTA_VIA holds %zu bytes, too short for its value", attr.length());
        }
        memcpy(&viaFamily, attr.payload(), sizeof(viaFamily));
        NetlinkAttributeValue address(RTA_VIA, attr.payload() + sizeof(viaFamily), attr.length() - sizeof(viaFamily));
        if (viaFamily != AF_INET && viaFamily != AF_INET6) {
            const size_t most = sizeof(Address::bytes);
            return NetAddress(viaFamily, address.payload(), address.length() < most ? address.length() : most);
        }
        return address.address(viaFamily);
    }

    void parseNexthops(const NetlinkAttributeValue& multipath) {
        using Walker = sys::RecordWalker<sys::NexthopRecord>;
        Walker walker(multipath.payload(), multipath.length());
        walker.each([this](const Walker::Record& record) {
            Nexthop hop;
            hop.ifindex = static_cast<uint32_t>(record.header.rtnh_ifindex);
            hop.hops = record.header.rtnh_hops;
            hop.flags = record.header.rtnh_flags;
            const size_t head = RTNH_ALIGN(sizeof(rtnexthop));
            if (record.length > head) {
                NetlinkAttributeTable attrs(policy(), record.bytes + head, record.length - head);
                hop.gateway = attrs.address(RTA_GATEWAY, family);
                if (attrs.has(RTA_VIA)) {
                    hop.via = viaAddress(attrs.get(RTA_VIA));
                }
                hop.flow = attrs.u32(RTA_FLOW);
            }
            extra().nexthops.push_back(hop);
        });
        if (walker.malformed()) {
            sys::reject(EINVAL, VELK_HERE, "RTA_MULTIPATH nexthop of %zu bytes does not fit", walker.claimed());
        }
    }
};

} // namespace VELK
