// SPDX-License-Identifier: MIT
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace VELK {

/// The bytes of a request without attributes: the header and the family's
/// payload, back to back (32 bytes for ifinfomsg). A plain wire record, so
/// it has no base and no virtual table; a program zeroes it before filling.
///
/// Ownership: a plain record held by value. Thread-safety: none.
/// \ingroup netlink
template <typename T> struct NetlinkRequest {
    nlmsghdr head; ///< the request header
    T body;        ///< the family payload
};

} // namespace VELK
