// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <type_traits>

/// One bounded walk over the length-prefixed records the kernel hands back
/// to back: netlink messages, attributes, next hops, inotify and fanotify
/// events.
///
///     |<------------------ bytes given (size) ------------------>|
///     +--------+---------+-----+--------+-------------+-----+-----+
///     | header | payload | pad | header |   payload   | pad |tail |
///     +--------+---------+-----+--------+-------------+-----+-----+
///     |<--- length ----->|           length counts the header, or
///     |<-- aligned step ---->|       only the payload behind it
///
/// A record is taken only when a whole header is left, and its length
/// (header included) lies between the header's size and the bytes left. The
/// header is copied out, so the bytes need no alignment. The walk then steps
/// by the length rounded up to the kind's alignment, cut to what is left.
/// It stops at the first record that does not fit and says so (malformed());
/// fewer bytes than a header at the end are the tail(), which a caller may
/// take as padding or as a cut record.
///
/// Ownership: a walker never owns its bytes; they are the caller's and must
/// outlive it and every Record it hands out (a Record points into them).
/// Nothing allocates and nothing throws. Thread-safety: a plain value.
namespace VELK {
namespace sys {

/// The layout of one kind of record: its header, the header's length field,
/// the alignment between records and whether the length counts the header.
/// \ingroup foundation
template <typename H, typename L, L H::*LENGTH, size_t ALIGN, bool INCLUDES_HEADER> struct RecordKind {
    /// The record's fixed header.
    using Header = H;
    /// The bytes of a header.
    static constexpr size_t HEADER = sizeof(H);
    /// Records start on multiples of this from the first one.
    static constexpr size_t ALIGNMENT = ALIGN;
    /// The record's whole length, header included, as its header says.
    static size_t length(const H& header) {
        const size_t field = static_cast<size_t>(header.*LENGTH);
        return INCLUDES_HEADER ? field : HEADER + field;
    }
};

/// Netlink messages of a datagram.
using NetlinkMessageRecord = RecordKind<nlmsghdr, __u32, &nlmsghdr::nlmsg_len, NLMSG_ALIGNTO, true>;
/// Route attributes behind a routing message's fixed payload.
using RouteAttributeRecord = RecordKind<rtattr, unsigned short, &rtattr::rta_len, RTA_ALIGNTO, true>;
/// Netlink attributes (the same layout as rtattr, under the generic names).
using NetlinkAttributeRecord = RecordKind<nlattr, __u16, &nlattr::nla_len, NLA_ALIGNTO, true>;
/// The next hops of an RTA_MULTIPATH attribute.
using NexthopRecord = RecordKind<rtnexthop, unsigned short, &rtnexthop::rtnh_len, RTNH_ALIGNTO, true>;
/// The fixed part of an inotify_event, which ends in a flexible array that
/// no copy may hold.
/// \ingroup foundation
struct InotifyHeader {
    int32_t wd;      ///< the watch descriptor
    uint32_t mask;   ///< the event bits
    uint32_t cookie; ///< ties the two halves of a rename together
    uint32_t len;    ///< the bytes of the padded name behind the header
};
static_assert(sizeof(InotifyHeader) == sizeof(inotify_event) &&
                  offsetof(InotifyHeader, len) == offsetof(inotify_event, len),
              "InotifyHeader must match inotify_event");
/// inotify events: the length is the padded name's behind the header.
using InotifyRecord = RecordKind<InotifyHeader, uint32_t, &InotifyHeader::len, 1, false>;
/// fanotify event metadata: event_len covers the header and its information records.
using FanotifyRecord = RecordKind<fanotify_event_metadata, __u32, &fanotify_event_metadata::event_len, 1, true>;

/// The walk over the records of one span of bytes.
/// \ingroup foundation
template <typename Kind> class RecordWalker {
public:
    /// The kind's header.
    using Header = typename Kind::Header;

    /// One record that fits.
    struct Record {
        const char* bytes; ///< the record's first byte (its header), in the caller's bytes
        size_t length;     ///< the record's length, header included
        size_t offset;     ///< where the record starts in the walked bytes
        Header header;     ///< a copy of the header
        /// The first byte behind the header.
        const char* payload() const { return bytes + Kind::HEADER; }
        /// The bytes behind the header.
        size_t payloadLength() const { return length - Kind::HEADER; }
    };

    /// Over size bytes at data (none when data is null).
    RecordWalker(const void* data, size_t size)
        : bytes(static_cast<const char*>(data)), total(data != nullptr ? size : 0) {}

    /// Hands the record at the current place to out and moves past it;
    /// false at the end or on a record that does not fit.
    bool next(Record& out) {
        if (stopped || total - at < Kind::HEADER) {
            stopped = true;
            return false;
        }
        memcpy(&out.header, bytes + at, Kind::HEADER);
        const size_t length = Kind::length(out.header);
        if (length < Kind::HEADER || length > total - at) {
            stopped = true;
            bad = true;
            badLength = length;
            return false;
        }
        out.bytes = bytes + at;
        out.length = length;
        out.offset = at;
        at += step(length, total - at);
        return true;
    }

    /// Calls visit(const Record&) for every record left, in order. A visit
    /// that returns false stops the walk before its record (which then stays
    /// unwalked). Returns offset().
    template <typename Visit> size_t each(Visit visit) {
        Record record;
        while (next(record)) {
            if constexpr (std::is_same_v<decltype(visit(record)), bool>) {
                if (!visit(record)) {
                    at = record.offset;
                    stopped = true;
                    break;
                }
            } else {
                visit(record);
            }
        }
        return at;
    }

    /// True when the walk stopped on a record whose length does not fit.
    bool malformed() const { return bad; }
    /// The length the record that did not fit claimed (0 when none did).
    size_t claimed() const { return badLength; }
    /// The bytes walked: up to the end of the last record taken.
    size_t offset() const { return at; }
    /// The bytes behind the last record taken.
    size_t tail() const { return total - at; }
    /// True when every byte was walked, but for padding shorter than the alignment.
    bool complete() const { return !bad && tail() < Kind::ALIGNMENT; }

    /// The step from a record of length bytes to the next: the length
    /// rounded up to the alignment, cut to the left bytes.
    static size_t step(size_t length, size_t left) {
        const size_t aligned = (length + Kind::ALIGNMENT - 1) & ~(Kind::ALIGNMENT - 1);
        return aligned < left ? aligned : left;
    }

    /// True when the record at data has a whole header in left bytes and its
    /// length fits in them; its header is copied to out when given.
    static bool fits(const void* data, size_t left, Header* out = nullptr) {
        if (data == nullptr || left < Kind::HEADER) {
            return false;
        }
        Header header;
        memcpy(&header, data, Kind::HEADER);
        if (out != nullptr) {
            *out = header;
        }
        const size_t length = Kind::length(header);
        return length >= Kind::HEADER && length <= left;
    }

private:
    const char* bytes;
    size_t total;
    size_t at = 0;
    bool stopped = false;
    bool bad = false;
    size_t badLength = 0;
};

} // namespace sys
} // namespace VELK
