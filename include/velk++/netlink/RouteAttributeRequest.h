// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

// A request whose payload is followed by route attributes: N bytes of
// room for them behind the header and the payload. A plain wire record.
template <typename T, size_t N> struct RouteAttributeRequest {
    nlmsghdr head;
    T body;
    char attribute[N];
};

} // namespace VELK
