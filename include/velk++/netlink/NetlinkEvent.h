// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkNexthopEntry.h>
#include <velk++/netlink/NetlinkQdiscEntry.h>
#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/NetlinkRuleEntry.h>
#include <velk++/sys/Error.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <variant>

namespace VELK {

/// One routing message as the typed view of its family, or the report that
/// messages were lost.
///
/// Ownership: holds its entry by value. Errors: `fromMessage` throws
/// `Exception` (errno EINVAL) for a message its family view cannot hold;
/// asking for the wrong family's entry throws (errno EINVAL).
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkEvent : public CommonObject {
public:
    /// What the event carries.
    enum Kind {
        LINK,      ///< a link (RTM_NEWLINK / RTM_DELLINK)
        ADDRESS,   ///< an address (RTM_NEWADDR / RTM_DELADDR)
        ROUTE,     ///< a route (RTM_NEWROUTE / RTM_DELROUTE)
        NEIGHBOUR, ///< a neighbour (RTM_NEWNEIGH / RTM_DELNEIGH)
        OTHER,     ///< a message of another type, not interpreted
        OVERRUN,   ///< messages were lost (see lostError()); the tables must be read again
        NEXTHOP,   ///< a next-hop object (RTM_NEWNEXTHOP / RTM_DELNEXTHOP)
        RULE,      ///< a policy-routing rule (RTM_NEWRULE / RTM_DELRULE)
        QDISC,     ///< a queueing discipline (RTM_NEWQDISC / RTM_DELQDISC)
        MULTICAST, ///< a multicast group joined or left on a link (NEW_MULTICAST / DEL_MULTICAST)
    };

    // Kernels from 6.13 send these; older headers lack the names.
    static constexpr uint16_t NEW_MULTICAST = 56; ///< the message type of a multicast group joined
    static constexpr uint16_t DEL_MULTICAST = 57; ///< the message type of a multicast group left
    /// The group they come on for IPv6.
    static constexpr unsigned IPV6_MULTICAST_GROUP = 38;

    /// An event of another kind with nothing in it.
    NetlinkEvent() = default;

    /// The overrun report: error is ENOBUFS (the socket overran), EMSGSIZE
    /// (a datagram arrived cut) or EINVAL (a message could not be read).
    static NetlinkEvent overrun(int error) {
        NetlinkEvent event;
        event.eventKind = OVERRUN;
        event.lost = error;
        return event;
    }

    /// The event of the message at message (available bytes, header included).
    static NetlinkEvent fromMessage(const char* message, size_t available) {
        NetlinkEvent event;
        if (message == nullptr || available < NLMSG_HDRLEN) {
            sys::reject(EINVAL, VELK_HERE, "Message shorter than its header");
        }
        nlmsghdr header;
        memcpy(&header, message, sizeof(header));
        event.messageType = header.nlmsg_type;
        event.messageFlags = header.nlmsg_flags;
        switch (header.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            event.eventKind = LINK;
            event.entry.emplace<NetlinkLinkEntry>(message, available);
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            event.eventKind = ADDRESS;
            event.entry.emplace<NetlinkAddressEntry>(message, available);
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            event.eventKind = ROUTE;
            event.entry.emplace<NetlinkRouteEntry>(message, available);
            break;
        case RTM_NEWNEIGH:
        case RTM_DELNEIGH:
            event.eventKind = NEIGHBOUR;
            event.entry.emplace<NetlinkNeighbourEntry>(message, available);
            break;
        case RTM_NEWNEXTHOP:
        case RTM_DELNEXTHOP:
            event.eventKind = NEXTHOP;
            event.entry.emplace<NetlinkNexthopEntry>(message, available);
            break;
        case RTM_NEWRULE:
        case RTM_DELRULE:
            event.eventKind = RULE;
            event.entry.emplace<NetlinkRuleEntry>(message, available);
            break;
        case RTM_NEWQDISC:
        case RTM_DELQDISC:
            event.eventKind = QDISC;
            event.entry = NetlinkQdiscEntry(message, available);
            break;
        case NEW_MULTICAST:
        case DEL_MULTICAST:
            // An address message: the group is IFA_MULTICAST, the link ifa_index.
            event.eventKind = MULTICAST;
            event.entry = NetlinkAddressEntry(message, available);
            break;
        default:
            break;
        }
        return event;
    }

    /// What the event carries.
    Kind kind() const { return eventKind; }
    /// The message type (RTM_*), 0 for an overrun.
    uint16_t type() const { return messageType; }
    /// The message's NLM_F_* flags.
    uint16_t flags() const { return messageFlags; }
    /// True for a removal (RTM_DEL*).
    bool removed() const {
        return messageType == RTM_DELLINK || messageType == RTM_DELADDR || messageType == RTM_DELROUTE ||
               messageType == RTM_DELNEIGH || messageType == RTM_DELNEXTHOP || messageType == RTM_DELRULE ||
               messageType == RTM_DELQDISC || messageType == DEL_MULTICAST;
    }
    /// For an overrun, why messages were lost (ENOBUFS, EMSGSIZE, EINVAL); 0 otherwise.
    int lostError() const { return lost; }

    /// The link of a LINK event.
    const NetlinkLinkEntry& link() const { return get<NetlinkLinkEntry>(); }
    /// The address of an ADDRESS event, or the link and family of a MULTICAST one.
    const NetlinkAddressEntry& address() const { return get<NetlinkAddressEntry>(); }
    /// The route of a ROUTE event.
    const NetlinkRouteEntry& route() const { return get<NetlinkRouteEntry>(); }
    /// The neighbour of a NEIGHBOUR event.
    const NetlinkNeighbourEntry& neighbour() const { return get<NetlinkNeighbourEntry>(); }
    /// The next hop of a NEXTHOP event.
    const NetlinkNexthopEntry& nexthop() const { return get<NetlinkNexthopEntry>(); }
    /// The rule (kind() RULE); throws `Exception` (EINVAL) for another kind.
    const NetlinkRuleEntry& rule() const { return get<NetlinkRuleEntry>(); }
    /// The queueing discipline of a QDISC event.
    const NetlinkQdiscEntry& qdisc() const { return get<NetlinkQdiscEntry>(); }

private:
    template <typename T> const T& get() const {
        const T* held = std::get_if<T>(&entry);
        if (held == nullptr) {
            sys::reject(EINVAL, VELK_HERE, "The event is of another kind (%d)", static_cast<int>(eventKind));
        }
        return *held;
    }

    Kind eventKind = OTHER;
    uint16_t messageType = 0;
    uint16_t messageFlags = 0;
    int lost = 0;
    std::variant<std::monostate, NetlinkLinkEntry, NetlinkAddressEntry, NetlinkRouteEntry, NetlinkNeighbourEntry,
                 NetlinkNexthopEntry, NetlinkRuleEntry, NetlinkQdiscEntry>
        entry;
};

} // namespace VELK
