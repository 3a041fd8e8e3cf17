// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetlinkAttributeValue.h>
#include <velk++/sys/RecordWalker.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <linux/netlink.h>

namespace VELK {

/// The attributes of a span of bytes (a message's attribute area or a
/// nested attribute's payload), iterated in order:
/// `for (const NetlinkAttributeValue& a : NetlinkAttributeNest(p, n))`.
///
/// The walk is bounded: each attribute is believed only when its header and
/// its length fit in the bytes left; the walk ends at the first one that
/// does not (and reports it through `complete()`). The bytes belong to the
/// caller and must outlive the nest. Nothing throws; no memory is held.
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkAttributeNest : public CommonObject {
    using Walker = sys::RecordWalker<sys::NetlinkAttributeRecord>;

public:
    /// Walks the iterator over the attributes.
    class Iterator {
    public:
        /// Input iteration over attribute values.
        using iterator_category = std::input_iterator_tag;
        /// What the iterator yields.
        using value_type = NetlinkAttributeValue;
        /// Distance between two positions.
        using difference_type = std::ptrdiff_t;
        /// Pointer to a value.
        using pointer = const NetlinkAttributeValue*;
        /// Reference to a value.
        using reference = const NetlinkAttributeValue&;

        /// An iterator at offset of the bytes (size when at the end).
        Iterator(const char* data, size_t size, size_t offset)
            : bytes(data), total(size), at(offset), value(0, data, 0) {
            settle();
        }
        /// The attribute under the iterator.
        const NetlinkAttributeValue& operator*() const { return value; }
        /// The attribute under the iterator.
        const NetlinkAttributeValue* operator->() const { return &value; }
        /// Moves to the following attribute.
        Iterator& operator++() {
            at += step;
            settle();
            return *this;
        }
        /// Same position.
        bool operator==(const Iterator& other) const { return at == other.at; }
        /// Not the same position.
        bool operator!=(const Iterator& other) const { return at != other.at; }

    private:
        void settle() {
            step = 0;
            if (at >= total) {
                at = total;
                return;
            }
            Walker walker(bytes + at, total - at);
            Walker::Record record;
            if (!walker.next(record)) {
                at = total;
                return;
            }
            value = NetlinkAttributeValue(static_cast<uint16_t>(record.header.nla_type & NLA_TYPE_MASK),
                                          record.payload(), record.payloadLength());
            step = walker.offset();
        }

        const char* bytes;
        size_t total;
        size_t at;
        size_t step = 0;
        NetlinkAttributeValue value;
    };

    /// The attributes of size bytes at data.
    NetlinkAttributeNest(const char* data, size_t size) : bytes(data), total(data != nullptr ? size : 0) {}
    /// The attributes nested in an attribute's payload.
    explicit NetlinkAttributeNest(const NetlinkAttributeValue& nest) : bytes(nest.payload()), total(nest.length()) {}

    /// The first attribute.
    Iterator begin() const { return Iterator(bytes, total, 0); }
    /// Past the last attribute that fits.
    Iterator end() const { return Iterator(bytes, total, total); }

    /// True when every byte belongs to an attribute that fits (trailing
    /// padding of fewer than 4 bytes allowed).
    bool complete() const {
        Walker walker(bytes, total);
        walker.each([](const Walker::Record&) {});
        return walker.complete();
    }

private:
    const char* bytes;
    size_t total;
};

} // namespace VELK
