// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// A receive record for answers that come one message per datagram: the
/// first message's header and payload, then room for its attributes.
/// A plain wire record (4128 bytes for ifinfomsg and N = 4096).
///
/// Ownership: a plain record held by value. Thread-safety: none.
/// \ingroup netlink
template <typename T, size_t N> struct NetlinkReply {
    nlmsghdr head;  ///< the first message's header
    T body;         ///< its payload
    char buffer[N]; ///< room for its attributes
};

} // namespace VELK
