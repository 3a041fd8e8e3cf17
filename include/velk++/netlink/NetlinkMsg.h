// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Attribute.h>
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/Pair.h>
#include <velk++/sys/Error.h>

#include <cstddef>
#include <linux/rtnetlink.h>

namespace VELK {

/// The typed payload of one routing message (T is ifinfomsg, rtmsg, ...) and
/// the attributes parsed from it, one slot per attribute type.
///
///     header (16) | T payload (sizeof(T)) | rtattr | rtattr | ...
///                   ^ message
///
/// Ownership: the payload stays the caller's buffer (a view never owns its
/// bytes); the slot table and every Attribute stored in it belong to this
/// object and die with it.
///
/// Errors: the constructors throw "Invalid argument" for a missing payload
/// and, from a header, "Message shorter than its payload" when the fixed
/// payload does not fit in the message; the slot accessors throw on an index
/// past the table. Thread-safety: none; one thread owns a message.
/// \ingroup netlink
template <typename T> class NetlinkMsg : public CommonObject {
public:
    /// Over a payload the caller vouches for; `highest` is the highest attribute type kept.
    NetlinkMsg(void* msg, size_t highest) : NetlinkMsg(static_cast<T*>(msg), highest) {}

    /// Over a typed payload the caller vouches for.
    NetlinkMsg(T* msg, size_t highest) : message(msg), attrSize(highest + 1), attributes(nullptr) {
        if (msg == nullptr || attrSize == 0) {
            sys::reject(0, VELK_HERE, "Invalid argument");
        }
        attributes = new Attribute*[attrSize]();
    }

    /// Over the payload of the message under `header`, which must fit in it whole.
    NetlinkMsg(NetlinkMsgHeader& header, size_t highest) : NetlinkMsg(checkedPayload(header), highest) {}

    /// Not copyable: the stored attributes have one owner.
    NetlinkMsg(const NetlinkMsg&) = delete;
    /// Not assignable, for the same reason.
    NetlinkMsg& operator=(const NetlinkMsg&) = delete;

    /// Deletes every stored attribute, then the table.
    ~NetlinkMsg() override {
        for (size_t i = 0; i < attrSize; i++) {
            delete attributes[i];
        }
        delete[] attributes;
    }

    /// Stores attr in slot index, taking ownership of it (also when it throws:
    /// an index past the table deletes attr). A type met twice keeps the later value.
    virtual void setAttribute(size_t index, Attribute* attr) {
        if (index >= attrSize) {
            if (attr != nullptr && !holds(attr)) {
                delete attr;
            }
            sys::reject(0, VELK_HERE, "Invalid attribute index %d", static_cast<int>(index));
        }
        if (attributes[index] != attr) {
            delete attributes[index];
        }
        attributes[index] = attr;
    }

    /// The attribute in slot index, or null (the message keeps it).
    virtual Attribute* getAttribute(size_t index) {
        if (index >= attrSize) {
            sys::reject(0, VELK_HERE, "Invalid attribute index %d", static_cast<int>(index));
        }
        return attributes[index];
    }

    /// The payload size, sizeof(T).
    virtual int size() { return static_cast<int>(sizeof(T)); }

    /// The first attribute; null in the template.
    virtual rtattr* routingAttr() { return nullptr; }

    /// Displays every stored attribute in slot order.
    virtual void displayAttributes() {
        for (size_t i = 0; i < attrSize; i++) {
            if (attributes[i] != nullptr) {
                attributes[i]->display();
            }
        }
    }

    /// Displays the attribute in slot index, if any; throws on an index past the table.
    virtual void displayAttribute(size_t index) {
        if (index >= attrSize) {
            sys::reject(0, VELK_HERE, "Invalid index (%d)", static_cast<int>(index));
        }
        if (attributes[index] != nullptr) {
            attributes[index]->display();
        }
    }

    /// The text of the attribute in slot index; never throws: an empty or unknown slot has the empty text.
    virtual CharString getAttributeValue(size_t index) {
        if (index >= attrSize || attributes[index] == nullptr) {
            return CharString("", true);
        }
        return attributes[index]->getValue();
    }

    /// The name of an address family, "" when it has none.
    const char* getFamily(unsigned char family) {
        static const Pair<int, const char*> families[] = {
            {1, "AF_UNIX"}, {2, "AF_INET"},   {10, "AF_INET6"},    {4, "AF_IPX"},     {16, "AF_NETLINK"}, {9, "AF_X25"},
            {3, "AF_AX25"}, {8, "AF_ATMPVC"}, {5, "AF_APPLETALK"}, {17, "AF_PACKET"}, {0, "AF_UNSPEC"},
        };
        KeyNamePairs<int> names(families, sizeof(families) / sizeof(families[0]));
        return names.match(family);
    }

    /// The payload viewed (not owned).
    T* getMessage() { return message; }

    /// The number of slots: one more than the highest type kept.
    size_t getAttributeSize() { return attrSize; }

protected:
    /// True when attr is stored in some slot (it must then not be freed twice).
    bool holds(const Attribute* attr) const {
        for (size_t i = 0; i < attrSize; i++) {
            if (attributes[i] == attr) {
                return true;
            }
        }
        return false;
    }

    T* message;             ///< the typed payload, inside the caller's buffer (not owned)
    size_t attrSize;        ///< the number of slots: one more than the highest type kept
    Attribute** attributes; ///< one owned Attribute (or null) per attribute type

private:
    static T* checkedPayload(NetlinkMsgHeader& header) {
        void* payload = header.payload(sizeof(T));
        if (payload == nullptr) {
            sys::reject(0, __FILE__, __LINE__, "NetlinkMsg", "Message shorter than its payload");
        }
        return static_cast<T*>(payload);
    }
};

} // namespace VELK
