// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// A request whose payload is followed by route attributes: N bytes of
/// room for them behind the header and the payload. A plain wire record.
///
/// Ownership: a plain record held by value. Thread-safety: none.
/// \ingroup netlink
template <typename T, size_t N> struct RouteAttributeRequest {
    nlmsghdr head;     ///< the request header
    T body;            ///< the family payload
    char attribute[N]; ///< room for the appended attributes
};

} // namespace VELK
