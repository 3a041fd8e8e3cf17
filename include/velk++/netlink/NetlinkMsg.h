// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Attribute.h>
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/Pair.h>

#include <cstddef>
#include <linux/rtnetlink.h>

namespace VELK {

// The typed payload of one routing message (T is ifinfomsg, rtmsg, ...) and
// the attributes parsed from it, one slot per attribute type.
//
//   header (16) | T payload (sizeof(T)) | rtattr | rtattr | ...
//                 ^ message
//
// The payload stays the caller's buffer; the slot table and every Attribute
// stored in it belong to this object and die with it.
template <typename T> class NetlinkMsg : public CommonObject {
public:
    NetlinkMsg(void* msg, size_t highest) : NetlinkMsg(static_cast<T*>(msg), highest) {}

    NetlinkMsg(T* msg, size_t highest) : message(msg), attrSize(highest + 1), attributes(nullptr) {
        if (msg == nullptr || attrSize == 0) {
            throw Exception("%s (%d) %s: Invalid argument", VELK_HERE);
        }
        attributes = new Attribute*[attrSize]();
    }

    NetlinkMsg(const NetlinkMsg&) = delete;
    NetlinkMsg& operator=(const NetlinkMsg&) = delete;

    ~NetlinkMsg() override {
        for (size_t i = 0; i < attrSize; i++) {
            delete attributes[i];
        }
        delete[] attributes;
    }

    // Takes ownership of attr. A type met twice keeps the later value.
    virtual void setAttribute(size_t index, Attribute* attr) {
        if (index >= attrSize) {
            throw Exception("%s (%d) %s: Invalid attribute index %d", VELK_HERE, static_cast<int>(index));
        }
        if (attributes[index] != attr) {
            delete attributes[index];
        }
        attributes[index] = attr;
    }

    virtual Attribute* getAttribute(size_t index) {
        if (index >= attrSize) {
            throw Exception("%s (%d) %s: Invalid attribute index %d", VELK_HERE, static_cast<int>(index));
        }
        return attributes[index];
    }

    virtual int size() { return static_cast<int>(sizeof(T)); }

    virtual rtattr* routingAttr() { return nullptr; }

    virtual void displayAttributes() {
        for (size_t i = 0; i < attrSize; i++) {
            if (attributes[i] != nullptr) {
                attributes[i]->display();
            }
        }
    }

    virtual void displayAttribute(size_t index) {
        if (index >= attrSize) {
            throw Exception("%s (%d) %s: Invalid index (%d)", VELK_HERE, static_cast<int>(index));
        }
        if (attributes[index] != nullptr) {
            attributes[index]->display();
        }
    }

    // Never throws: an empty or unknown slot has the empty text.
    virtual CharString getAttributeValue(size_t index) {
        if (index >= attrSize || attributes[index] == nullptr) {
            return CharString("", true);
        }
        return attributes[index]->getValue();
    }

    const char* getFamily(unsigned char family) {
        static const Pair<int, const char*> families[] = {
            {1, "AF_UNIX"}, {2, "AF_INET"},   {10, "AF_INET6"},    {4, "AF_IPX"},     {16, "AF_NETLINK"}, {9, "AF_X25"},
            {3, "AF_AX25"}, {8, "AF_ATMPVC"}, {5, "AF_APPLETALK"}, {17, "AF_PACKET"}, {0, "AF_UNSPEC"},
        };
        KeyNamePairs<int> names(families, sizeof(families) / sizeof(families[0]));
        return names.match(family);
    }

    T* getMessage() { return message; }

    // The number of slots: one more than the highest type kept.
    size_t getAttributeSize() { return attrSize; }

protected:
    T* message;
    size_t attrSize;
    Attribute** attributes;
};

} // namespace VELK
