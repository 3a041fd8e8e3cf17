// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Attribute.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Integer.h>
#include <velk++/netlink/NetlinkMsg.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkPolicy.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/tool/Escape.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/rtnetlink.h>
#include <string>

namespace VELK {

/// Walks the route attributes that follow a message's typed payload.
///
///     0       2       4
///     +-------+-------+-----------------------+---------+
///     |rta_len|  type |  value (rta_len - 4)  | pad to 4|
///     +-------+-------+-----------------------+---------+
///     |<------- rta_len ------->|
///
/// Ownership: nothing here is owned (a view never owns its bytes): the
/// attributes are bytes of the caller's buffer, and `attrlen` is what is left
/// of them. rta_len comes from outside, so an attribute is read only after
/// ok() has seen that it fits, and a value is never read past its own
/// payload: a value shorter than its kind reads is read as far as it goes and
/// the rest taken as zero bytes.
///
/// Errors: the constructor throws "Message has no attribute"; a malformed run
/// ends the walk without an exception; parse() may throw from setAttribute.
/// Thread-safety: none; one walk belongs to one thread.
/// \ingroup netlink
template <typename T> class RouteAttribute : public CommonObject {
public:
    /// Positioned on the first attribute of the message under header.
    explicit RouteAttribute(NetlinkMsgHeader& header)
        : attribute(nullptr), attrlen(header.attributeLength(sizeof(T))), msg(static_cast<T*>(header.data())) {
        if (attrlen <= 0) {
            sys::reject(0, VELK_HERE, "Message has no attribute");
        }
        attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(msg) + sizeof(T));
    }

    /// The type of the current attribute; -1 when no whole attribute header is left.
    int type() { return attrlen >= static_cast<int>(sizeof(rtattr)) ? attribute->rta_type : -1; }
    /// The address of the current value, 4 bytes after the attribute header (not a read).
    void* data() { return reinterpret_cast<char*>(attribute) + RTA_LENGTH(0); }
    /// The value's length: rta_len - 4, cut to the bytes of the message; 0
    /// when no whole attribute header is left.
    int payload() {
        const int head = static_cast<int>(RTA_LENGTH(0));
        if (attrlen < head) {
            return 0;
        }
        int claimed = static_cast<int>(attribute->rta_len) - head;
        return claimed < attrlen - head ? claimed : attrlen - head;
    }

    /// True when the current attribute fits: a whole header, and rta_len within the bytes left.
    bool ok() { return attrlen >= 0 && Walker::fits(attribute, static_cast<size_t>(attrlen)); }

    /// Moves to the following attribute; true when it fits.
    bool next() {
        if (!ok()) {
            return false;
        }
        const int step = static_cast<int>(Walker::step(attribute->rta_len, static_cast<size_t>(attrlen)));
        attrlen -= step;
        if (attrlen <= 0) {
            return false;
        }
        attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(attribute) + step);
        return ok();
    }

    /// Turns the current attribute into a stored value; nothing in the template.
    virtual void parse() {}

    /// parse() on every attribute that fits, the first one included; the
    /// walk ends at the first that does not.
    void walk() {
        for (bool more = ok(); more; more = next()) {
            parse();
        }
    }

    /// Copies the value into out, zero-filling what the payload lacks.
    /// Returns the bytes copied.
    size_t value(void* out, size_t size) {
        memset(out, 0, size);
        size_t have = ok() && payload() > 0 ? static_cast<size_t>(payload()) : 0;
        size_t take = have < size ? have : size;
        if (take > 0) {
            memcpy(out, data(), take);
        }
        return take;
    }

    /// The first four bytes of the value as an int (zero-filled when shorter).
    int intValue() {
        int result = 0;
        value(&result, sizeof(result));
        return result;
    }

    /// The text up to its NUL, or up to the payload's end when it has none (raw, not escaped).
    CharString textValue() {
        CharString text("", true);
        if (!ok() || payload() <= 0) {
            return text;
        }
        const char* from = static_cast<const char*>(data());
        size_t len = strnlen(from, static_cast<size_t>(payload()));
        if (len > 0) {
            text.deepCopy(const_cast<char*>(from), static_cast<int>(len));
        }
        return text;
    }

    /// The text escaped for printing (control bytes, backslashes and invalid
    /// UTF-8 as escapes), so a name from outside cannot forge output.
    CharString printableText() {
        CharString raw = textValue();
        const char* text = raw.toString();
        std::string shown = tool::escapeText(text);
        if (text != nullptr && shown == text) {
            return raw;
        }
        CharString escaped("", true);
        if (!shown.empty()) {
            escaped.deepCopy(const_cast<char*>(shown.c_str()), static_cast<int>(shown.size()));
        }
        return escaped;
    }

    /// Bytes of the payload (a new object for the caller); an empty payload
    /// (the kernel sends empty nested attributes) has the empty text instead.
    CommonObject* bytesValue() {
        if (!ok() || payload() <= 0) {
            return new CharString("", true);
        }
        return new Bytes(static_cast<unsigned char*>(data()), static_cast<size_t>(payload()), ':');
    }

    /// A six-byte hardware address as a new text, or null for any other length.
    CommonObject* macValue() {
        if (!ok() || payload() != 6) {
            return nullptr;
        }
        const unsigned char* b = static_cast<const unsigned char*>(data());
        char text[32];
        snprintf(text, sizeof(text), "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", b[0], b[1], b[2], b[3], b[4], b[5]);
        return new CharString(text, true);
    }

    /// The one parse of a table-driven family: reads the current attribute by
    /// its policy row and stores it in target under its type. Rows the views
    /// read their own way are handed to own(row), which returns the value or
    /// null. Types the views do not know are skipped, so a newer kernel's
    /// attributes never stop a walk.
    template <typename Own> void parseRow(NetlinkMsg<T>& target, const NetlinkPolicy& policy, Own own) {
        if (!ok()) {
            return;
        }
        const NetlinkPolicyRow* row = policy.find(static_cast<uint16_t>(type()));
        if (row == nullptr) {
            return;
        }
        CommonObject* result = nullptr;
        switch (row->shown) {
        case NetlinkShown::NONE:
        case NetlinkShown::SKIP:
            return;
        case NetlinkShown::UNSPEC:
            puts(row->printed());
            return;
        case NetlinkShown::INTEGER:
            result = new Integer(intValue());
            break;
        case NetlinkShown::TEXT:
            // Names come from outside (any user may name a link): shown escaped.
            result = new CharString(printableText());
            break;
        case NetlinkShown::BYTES:
            result = bytesValue();
            break;
        case NetlinkShown::MAC:
            result = macValue();
            break;
        case NetlinkShown::NUMBER_OR_BYTES:
            // A number only when it is exactly one 32-bit word.
            result = payload() == 4 ? static_cast<CommonObject*>(new Integer(intValue())) : bytesValue();
            break;
        default:
            result = own(*row);
            break;
        }
        if (result == nullptr) {
            return;
        }
        // setAttribute owns attr from the call on, even when it throws.
        target.setAttribute(static_cast<size_t>(type()), new Attribute(row->printed(), result));
    }

private:
    using Walker = sys::RecordWalker<sys::RouteAttributeRecord>;

protected:
    rtattr* attribute; ///< the current attribute (not owned)
    int attrlen;       ///< the attribute bytes from `attribute` to the message's end
    T* msg;            ///< the message's payload (not owned)
};

} // namespace VELK
