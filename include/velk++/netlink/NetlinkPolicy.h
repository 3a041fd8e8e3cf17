// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/netlink/NetlinkAttributeValue.h>

#include <cstddef>
#include <cstdint>

namespace VELK {

/// How the request programs' attribute printers (the `*Attribute` views)
/// show a value. The common ones are read by RouteAttribute itself, the
/// rest by the family's view.
enum class NetlinkShown : uint8_t {
    NONE,            ///< not one the printer knows: nothing stored, nothing printed
    SKIP,            ///< known, nothing stored
    UNSPEC,          ///< nothing stored, the name printed as a line of its own
    INTEGER,         ///< the first 4 bytes as a signed integer
    TEXT,            ///< text up to the first NUL or the payload's end, escaped
    BYTES,           ///< every byte in hex; the empty text when there is none
    MAC,             ///< "xx:xx:xx:xx:xx:xx", stored only for exactly 6 bytes
    ADDRESS,         ///< an address of the message's family, as text
    LINK_ADDRESS,    ///< MAC for 6 bytes, an address for 4 or 16, nothing otherwise
    CACHEINFO,       ///< the family's cache information, as a line
    NEXTHOP,         ///< the first rtnexthop, as a line
    STATS,           ///< rtnl_link_stats
    STATS64,         ///< rtnl_link_stats64
    TC_STATS,        ///< tc_stats, as a line
    NUMBER_OR_BYTES, ///< INTEGER when exactly 4 bytes, BYTES otherwise
};

struct NetlinkPolicy;

/// One attribute type of a family, as every reader and printer needs it.
///
/// `kind` and `least` are the length rule the typed reader checks (a value
/// shorter than `leastPayload()` makes the message an error); `nested`
/// gives the rows of what lies inside, where the kernel nests. `shown` and
/// `shownName` are the views' reading and spelling, `ip` the key `ip -j`
/// prints the value under (nullptr where it prints none).
/// A plain record of static data.
/// \ingroup netlink
struct NetlinkPolicyRow {
    uint16_t type;                    ///< the attribute type
    const char* name;                 ///< the kernel's name ("IFLA_MTU")
    NetlinkAttributeValue::Kind kind; ///< what the payload holds
    uint16_t least;                   ///< fewest payload bytes beyond the kind's own (a struct's size)
    const NetlinkPolicy& (*nested)(); ///< the rows inside; nullptr when not nested
    NetlinkShown shown;               ///< how the views show it
    const char* shownName;            ///< the views' spelling; nullptr: the kernel's name
    const char* ip;                   ///< `ip -j`'s key; nullptr when none

    /// The fewest payload bytes a value of this row may have.
    size_t leastPayload() const {
        size_t own = NetlinkAttributeValue::leastPayload(kind);
        return least > own ? least : own;
    }
    /// The name the views print.
    const char* printed() const { return shownName != nullptr ? shownName : name; }

    /// A row no view prints, read by the typed entries alone: one call per
    /// row in the tables of the families the request programs do not show.
    static constexpr NetlinkPolicyRow typed(uint16_t type, const char* name, NetlinkAttributeValue::Kind kind,
                                            const char* ip, uint16_t least = 0,
                                            const NetlinkPolicy& (*nested)() = nullptr) {
        return {type, name, kind, least, nested, NetlinkShown::NONE, nullptr, ip};
    }
};

/// The attribute types of one message family (or of one nest), one row a
/// type. Types without a row are unknown: a reader skips them and a view
/// prints them as it always has, so what a newer kernel adds does no harm.
/// A plain record of static data.
/// \ingroup netlink
struct NetlinkPolicy {
    const char* family;           ///< what the rows describe ("link", "IFLA_LINKINFO")
    const NetlinkPolicyRow* rows; ///< the rows
    size_t count;                 ///< how many

    /// The policy of a table of rows.
    template <size_t N>
    constexpr NetlinkPolicy(const char* what, const NetlinkPolicyRow (&table)[N])
        : family(what), rows(table), count(N) {}

    /// The row of type, or nullptr when the family has none.
    const NetlinkPolicyRow* find(uint16_t type) const {
        // Most tables start at 0 or 1 without gaps: look where the type would stand first.
        for (size_t guess : {static_cast<size_t>(type), static_cast<size_t>(type) - 1}) {
            if (guess < count && rows[guess].type == type) {
                return &rows[guess];
            }
        }
        for (size_t i = 0; i < count; i++) {
            if (rows[i].type == type) {
                return &rows[i];
            }
        }
        return nullptr;
    }
};

} // namespace VELK
