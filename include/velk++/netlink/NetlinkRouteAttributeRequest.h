// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/RouteAttributeRequest.h>

#include <cassert>
#include <cstddef>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// A request record that grows by appended route attributes.
///
///   head (16) | body T | rtattr | data | pad | rtattr | data | pad | ...
///   nlmsg_len grows with every attribute added
///
/// The record is held by value and starts all zero, so padding goes out as
/// zero bytes. The caller sets nlmsg_len to 16 + sizeof(T) before adding.
///
/// Errors: addAttribute() refuses (false) what does not fit; nothing throws.
/// Thread-safety: none.
/// \ingroup netlink
template <typename T> class NetlinkRouteAttributeRequest : public CommonObject {
public:
    /// The capacity of the attribute room.
    static constexpr size_t BUFFER_SIZE = 4096;

    /// Builds the object.
    NetlinkRouteAttributeRequest() : buffer_size(BUFFER_SIZE), buffer_pos(0) {
        memset(&rta_request, 0, sizeof(rta_request));
    }
    /// Nothing to free: nothing is owned.
    ~NetlinkRouteAttributeRequest() override {}

    /// The record's header.
    nlmsghdr* head() { return &rta_request.head; }
    /// The record's payload.
    T* body() { return &rta_request.body; }
    /// The record to send.
    RouteAttributeRequest<T, BUFFER_SIZE>& request() { return rta_request; }
    /// The record's current nlmsg_len: the bytes to send.
    size_t length() { return rta_request.head.nlmsg_len; }

    /// The first free byte when `size` more bytes end before the last byte
    /// of the attribute room, else null. Nothing is reserved.
    char* buffer(size_t size) {
        if (size >= buffer_size || buffer_pos + size >= buffer_size) {
            return nullptr;
        }
        return rta_request.attribute + buffer_pos;
    }

    /// Appends one attribute of `size` data bytes, padded to 4. False, and
    /// nothing changed, when it does not fit.
    bool addAttribute(unsigned short type, void* data, unsigned short size) {
        assert(data != nullptr || size == 0);
        if (size >= BUFFER_SIZE) {
            return false;
        }
        // Counted in size_t: 4 + size rounded up can pass 65535.
        size_t total = RTA_ALIGN(RTA_LENGTH(static_cast<size_t>(size)));
        char* to = buffer(total);
        if (to == nullptr) {
            return false;
        }
        rtattr header;
        header.rta_len = static_cast<unsigned short>(total);
        header.rta_type = type;
        memcpy(to, &header, sizeof(header));
        if (size > 0) {
            memcpy(to + RTA_LENGTH(0), data, size);
        }
        buffer_pos += total;
        rta_request.head.nlmsg_len += static_cast<__u32>(total);
        return true;
    }

private:
    RouteAttributeRequest<T, BUFFER_SIZE> rta_request;
    size_t buffer_size;
    size_t buffer_pos;
};

} // namespace VELK
