// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

// A receive record for answers that come one message per datagram: the
// first message's header and payload, then room for its attributes.
// A plain wire record (4128 bytes for ifinfomsg and N = 4096).
template <typename T, size_t N> struct NetlinkReply {
    nlmsghdr head;
    T body;
    char buffer[N];
};

} // namespace VELK
