// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/netlink/NetlinkAttributeTable.h>
#include <velk++/netlink/NetlinkQdiscPolicy.h>

#include <cstddef>
#include <cstdint>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <string>

namespace VELK {

/// A queueing discipline (RTM_NEWQDISC / RTM_DELQDISC), as values: where it
/// sits and its kind, not its options.
///
///   nlmsghdr | tcmsg (family, ifindex, handle, parent, info) | TCA_* attributes
///
/// Owns copies of everything. Errors: the parsing constructor throws
/// `Exception` (errno EINVAL) when the fixed payload does not fit or a known
/// attribute is too short. Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkQdiscEntry : public CommonObject {
public:
    int32_t ifindex = 0; ///< the link it sits on
    uint32_t handle = 0; ///< its handle (major:minor)
    uint32_t parent = 0; ///< TC_H_ROOT, TC_H_INGRESS or a class's handle
    std::string kind;    ///< TCA_KIND ("pfifo", "htb", ...)

    /// An empty queueing discipline.
    NetlinkQdiscEntry() = default;

    /// Parses the message at message (available bytes, header included).
    NetlinkQdiscEntry(const char* message, size_t available) {
        tcmsg info;
        NetlinkAttributeTable attrs =
            NetlinkAttributeTable::ofMessage(NetlinkQdiscPolicy::policy(), message, available, info);
        ifindex = info.tcm_ifindex;
        handle = info.tcm_handle;
        parent = info.tcm_parent;
        kind = attrs.string(TCA_KIND);
    }

    /// True for the link's root (egress) discipline, the one a link message names.
    bool root() const { return parent == TC_H_ROOT; }

    /// Same values in every field.
    bool operator==(const NetlinkQdiscEntry& o) const {
        return ifindex == o.ifindex && handle == o.handle && parent == o.parent && kind == o.kind;
    }
    /// Some field differs.
    bool operator!=(const NetlinkQdiscEntry& o) const { return !(*this == o); }
};

} // namespace VELK
