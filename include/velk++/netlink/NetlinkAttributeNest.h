#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetlinkAttributeValue.h>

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
class NetlinkAttributeNest : public CommonObject {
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
            if (at >= total || total - at < NLA_HDRLEN) {
                at = total;
                return;
            }
            nlattr header;
            memcpy(&header, bytes + at, sizeof(header));
            size_t length = header.nla_len;
            if (length < NLA_HDRLEN || length > total - at) {
                at = total;
                return;
            }
            value = NetlinkAttributeValue(static_cast<uint16_t>(header.nla_type & NLA_TYPE_MASK),
                                          bytes + at + NLA_HDRLEN, length - NLA_HDRLEN);
            size_t aligned = NLA_ALIGN(length);
            step = aligned < total - at ? aligned : total - at;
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
        size_t at = 0;
        while (total - at >= NLA_HDRLEN) {
            nlattr header;
            memcpy(&header, bytes + at, sizeof(header));
            if (header.nla_len < NLA_HDRLEN || header.nla_len > total - at) {
                return false;
            }
            size_t aligned = NLA_ALIGN(static_cast<size_t>(header.nla_len));
            at += aligned < total - at ? aligned : total - at;
        }
        return total - at < NLA_ALIGNTO;
    }

private:
    const char* bytes;
    size_t total;
};

} // namespace VELK
