// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkMessageBuilder.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/netlink/NetlinkRuleEntry.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/nexthop.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <net/if.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace VELK {

/// Quiet dumps and change requests over one routing netlink socket.
///
/// `dump()` sends a dump request and hands every answer to a callback as a
/// `NetlinkEvent`, printing nothing. Only messages with the request's
/// sequence number and addressed to this socket's port id count; the dump
/// ends on NLMSG_DONE wherever it stands in a datagram. When the kernel
/// flags NLM_F_DUMP_INTR (the table changed while it was read) the whole
/// dump is read again, at most MAX_DUMP_ATTEMPTS times; the callback only
/// ever sees a dump that was read whole and consistent.
///
/// The change requests return 0 or the kernel's errno and never print; the
/// kernel's extended-acknowledgement text of the last answer is in
/// `lastErrorText()`.
///
/// \code
/// VELK::NetlinkClient client;
/// client.dump(RTM_GETLINK, [](const VELK::NetlinkEvent& event) {
///     printf("%d %s\n", event.link().ifindex, event.link().ifname.c_str());
/// });
/// if (int error = client.setLinkUp(if_nametoindex("eth0"), true)) {
///     fprintf(stderr, "%s (%s)\n", VELK::sys::errorText(error), client.lastErrorText().c_str());
/// }
/// \endcode
///
/// Ownership: owns its channel (a `NetlinkRouteSocket` unless a test hands
/// in a stand-in). Errors: dump() throws `Exception` carrying the errno for
/// an error the kernel reports (in NLMSG_DONE or NLMSG_ERROR, with the
/// extended-ack text in the message), for a failed receive, a cut datagram
/// or a message that cannot be read, and after too many interrupted
/// attempts (EAGAIN); an exception thrown by the callback reaches the
/// caller after the dump has been drained, so the socket stays usable. The
/// change requests throw only when the request cannot be sent or its answer
/// not received. Thread-safety: none; one user at a time.
/// \ingroup netlink
class NetlinkClient : public CommonObject {
public:
    /// What a dump hands each message to.
    using Callback = std::function<void(const NetlinkEvent&)>;

    /// How often an interrupted dump is tried before it is an error.
    static constexpr int MAX_DUMP_ATTEMPTS = 8;

    /// A client on a new routing socket.
    NetlinkClient() : channel(new NetlinkRouteSocket()) {}
    /// A client on the given channel (a stand-in in tests).
    explicit NetlinkClient(std::unique_ptr<NetlinkChannel> use) : channel(std::move(use)) {
        if (!channel) {
            sys::reject(EINVAL, VELK_HERE, "No channel");
        }
    }

    /// The dump request of type (RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE,
    /// RTM_GETNEIGH, RTM_GETNEXTHOP, RTM_GETRULE) for family (AF_UNSPEC for all).
    static NetlinkMessageBuilder dumpRequest(uint16_t type, uint8_t family = AF_UNSPEC) {
        NetlinkMessageBuilder request(type, NLM_F_DUMP);
        switch (type) {
        case RTM_GETLINK:
            familyHeader(request, &ifinfomsg::ifi_family, family);
            break;
        case RTM_GETADDR:
            familyHeader(request, &ifaddrmsg::ifa_family, family);
            break;
        case RTM_GETROUTE:
            familyHeader(request, &rtmsg::rtm_family, family);
            break;
        case RTM_GETRULE:
            familyHeader(request, &fib_rule_hdr::family, family);
            break;
        case RTM_GETNEXTHOP:
            familyHeader(request, &nhmsg::nh_family, family);
            break;
        default:
            familyHeader(request, &ndmsg::ndm_family, family);
            break;
        }
        return request;
    }

    /// A route dump of family (AF_UNSPEC: all), only table (0: all) and
    /// only routes through oif (0: any). The kernel applies the filters on
    /// a socket with strict checking (see NetlinkRouteSocket); without, the
    /// answer holds more.
    static NetlinkMessageBuilder routeDumpRequest(uint8_t family, uint32_t table, uint32_t oif) {
        NetlinkMessageBuilder request(RTM_GETROUTE, NLM_F_DUMP);
        rtmsg info = {};
        info.rtm_family = family;
        info.rtm_table = table < 256 ? static_cast<uint8_t>(table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
        request.payload(info);
        if (table != 0) {
            request.addU32(RTA_TABLE, table);
        }
        if (oif != 0) {
            request.addU32(RTA_OIF, oif);
        }
        return request;
    }

    /// The request for one link (not a dump): answered with that link alone.
    static NetlinkMessageBuilder linkRequest(int32_t ifindex) {
        NetlinkMessageBuilder request(RTM_GETLINK, 0);
        ifinfomsg info = {};
        info.ifi_index = ifindex;
        request.payload(info);
        return request;
    }

    /// A neighbour dump of family (AF_UNSPEC: all), only of link ifindex
    /// (0: every link; applied with strict checking), of the proxy entries
    /// when proxy is set.
    static NetlinkMessageBuilder neighbourDumpRequest(uint8_t family, uint32_t ifindex, bool proxy) {
        NetlinkMessageBuilder request(RTM_GETNEIGH, NLM_F_DUMP);
        ndmsg info = {};
        info.ndm_family = family;
        info.ndm_flags = proxy ? NTF_PROXY : 0;
        request.payload(info);
        if (ifindex != 0) {
            request.addU32(NDA_IFINDEX, ifindex);
        }
        return request;
    }

    using CommonObject::dump;

    /// Runs the dump request and hands each message to callback (see the class).
    void dump(NetlinkMessageBuilder request, const Callback& callback) {
        request.addFlags(NLM_F_DUMP);
        for (int attempt = 1;; attempt++) {
            std::string messages;
            bool interrupted = false;
            uint32_t seq = nextSequence();
            request.setSequence(seq);
            channel->send(request.data(), request.size());
            Answer answer = collect(seq, &messages, &interrupted);
            if (answer.error != 0) {
                sys::reject(answer.error, VELK_HERE, "The kernel refused the dump: %s%s%s",
                            sys::errorText(answer.error), errorText.empty() ? "" : ": ", errorText.c_str());
            }
            if (interrupted) {
                if (attempt < MAX_DUMP_ATTEMPTS) {
                    continue;
                }
                sys::reject(EAGAIN, VELK_HERE, "The dump was interrupted %d times", attempt);
            }
            deliver(messages, callback);
            return;
        }
    }

    /// Runs the dump request once, handing each message to callback as it
    /// arrives, so that a large answer is never held whole. False when the
    /// kernel's table changed under the dump (NLM_F_DUMP_INTR): what was
    /// handed is then no consistent picture, and the caller reads again.
    bool dumpAsItComes(NetlinkMessageBuilder request, const Callback& callback) {
        return askAsItComes(std::move(request), NLM_F_DUMP, "dump", callback);
    }

    /// Sends a request for one object (see linkRequest()) and hands its
    /// answer to callback; throws `Exception` with the kernel's errno when it
    /// refuses (ENODEV: no such link).
    void get(NetlinkMessageBuilder request, const Callback& callback) {
        (void)askAsItComes(std::move(request), NLM_F_ACK, "request", callback);
    }

    /// Dumps every link, address (IPv4 and IPv6), route (every table) or
    /// neighbour: type is RTM_GETLINK, RTM_GETADDR, RTM_GETROUTE or RTM_GETNEIGH.
    void dump(uint16_t type, const Callback& callback) { dump(dumpRequest(type), callback); }

    /// Sends a change request and waits for its acknowledgement: 0 or the kernel's errno.
    int request(NetlinkMessageBuilder message) {
        message.addFlags(NLM_F_ACK);
        uint32_t seq = nextSequence();
        message.setSequence(seq);
        channel->send(message.data(), message.size());
        return collect(seq, nullptr, nullptr).error;
    }

    /// The kernel's extended-acknowledgement text of the last answer ("" when it gave none).
    const std::string& lastErrorText() const { return errorText; }

    /// Sets a link up or down.
    int setLinkUp(int ifindex, bool up) {
        ifinfomsg info = linkInfo(ifindex);
        info.ifi_flags = up ? IFF_UP : 0;
        info.ifi_change = IFF_UP;
        NetlinkMessageBuilder message(RTM_NEWLINK, 0);
        message.payload(info);
        return request(message);
    }
    /// Sets a link's MTU.
    int setMtu(int ifindex, uint32_t mtu) {
        NetlinkMessageBuilder message(RTM_NEWLINK, 0);
        message.payload(linkInfo(ifindex)).addU32(IFLA_MTU, mtu);
        return request(message);
    }
    /// Renames a link (it must be down).
    int rename(int ifindex, std::string_view name) {
        NetlinkMessageBuilder message(RTM_NEWLINK, 0);
        message.payload(linkInfo(ifindex)).addString(IFLA_IFNAME, name);
        return request(message);
    }

    /// Adds an address (family, ifindex, local, prefixlen; peer, broadcast, label when set).
    int addAddress(const NetlinkAddressEntry& address) {
        return request(addressMessage(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, address));
    }
    /// Removes an address.
    int removeAddress(const NetlinkAddressEntry& address) { return request(addressMessage(RTM_DELADDR, 0, address)); }

    /// Adds a route (family, dst and dstLen, gateway, oif, table, priority, type; scope
    /// left at universe becomes host for local routes and link for routes without gateway).
    int addRoute(const NetlinkRouteEntry& route) {
        return request(routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
    }
    /// Adds a route or replaces the one with the same destination.
    int replaceRoute(const NetlinkRouteEntry& route) {
        return request(routeMessage(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, route));
    }
    /// Removes a route (matched on family, table, destination, type and, when set, metric, device, gateway).
    int removeRoute(const NetlinkRouteEntry& route) { return request(routeMessage(RTM_DELROUTE, 0, route)); }

    /// Adds a neighbour, or replaces the one with the same address (family, ifindex, dst, lladdr, state).
    int addNeighbour(const NetlinkNeighbourEntry& neighbour) {
        return request(neighbourMessage(RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_REPLACE, neighbour));
    }
    /// Removes a neighbour.
    int removeNeighbour(const NetlinkNeighbourEntry& neighbour) {
        return request(neighbourMessage(RTM_DELNEIGH, 0, neighbour));
    }

    /// Adds a policy-routing rule (refused with EEXIST when the same rule exists).
    int addRule(const NetlinkRuleEntry& rule) { return request(rule.message(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL)); }
    /// Deletes the first rule that matches every field rule sets.
    int deleteRule(const NetlinkRuleEntry& rule) { return request(rule.message(RTM_DELRULE, 0)); }

private:
    struct Answer {
        int error = 0;
    };

    // The family's fixed header, zero but for its family field.
    template <typename Header, typename Field>
    static void familyHeader(NetlinkMessageBuilder& request, Field Header::*field, uint8_t family) {
        Header info = {};
        info.*field = family;
        request.payload(info);
    }

    uint32_t nextSequence() {
        sequence = sequence + 1 == 0 ? 1 : sequence + 1;
        return sequence;
    }

    static ifinfomsg linkInfo(int ifindex) {
        ifinfomsg info = {};
        info.ifi_family = AF_UNSPEC;
        info.ifi_index = ifindex;
        return info;
    }

    static NetlinkMessageBuilder addressMessage(uint16_t type, uint16_t flags, const NetlinkAddressEntry& address) {
        ifaddrmsg info = {};
        info.ifa_family = address.family;
        info.ifa_prefixlen = address.prefixlen;
        info.ifa_flags = static_cast<uint8_t>(address.flags);
        info.ifa_scope = address.scope;
        info.ifa_index = address.ifindex;
        NetlinkMessageBuilder message(type, flags);
        message.payload(info);
        message.addAddress(IFA_LOCAL, address.local);
        message.addAddress(IFA_ADDRESS, address.peer.empty() ? address.local : address.peer);
        message.addAddress(IFA_BROADCAST, address.broadcast);
        if (!address.label.empty()) {
            message.addString(IFA_LABEL, address.label);
        }
        return message;
    }

    static NetlinkMessageBuilder routeMessage(uint16_t type, uint16_t flags, const NetlinkRouteEntry& route) {
        rtmsg info = {};
        info.rtm_family = route.family;
        info.rtm_dst_len = route.dstLen;
        info.rtm_src_len = route.srcLen;
        info.rtm_tos = route.tos;
        info.rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
        info.rtm_type = route.type;
        info.rtm_flags = route.flags;
        if (type == RTM_DELROUTE) {
            // Any scope and any origin match.
            info.rtm_scope = RT_SCOPE_NOWHERE;
            info.rtm_protocol = 0;
        } else {
            info.rtm_protocol = route.protocol;
            info.rtm_scope = route.scope;
            if (route.scope == RT_SCOPE_UNIVERSE) {
                if (route.type == RTN_LOCAL) {
                    info.rtm_scope = RT_SCOPE_HOST;
                } else if ((route.type == RTN_UNICAST && route.gateway.empty() && route.nexthops().empty()) ||
                           route.type == RTN_BROADCAST || route.type == RTN_MULTICAST) {
                    info.rtm_scope = RT_SCOPE_LINK;
                }
            }
        }
        NetlinkMessageBuilder message(type, flags);
        message.payload(info);
        message.addU32(RTA_TABLE, route.table);
        message.addAddress(RTA_DST, route.dst);
        message.addAddress(RTA_SRC, route.src());
        message.addAddress(RTA_GATEWAY, route.gateway);
        message.addAddress(RTA_PREFSRC, route.prefsrc);
        if (route.oif != 0) {
            message.addU32(RTA_OIF, route.oif);
        }
        if (route.priority != 0) {
            message.addU32(RTA_PRIORITY, route.priority);
        }
        if (!route.metrics().empty()) {
            size_t nest = message.beginNest(RTA_METRICS);
            for (const auto& metric : route.metrics()) {
                message.addU32(metric.first, metric.second);
            }
            message.endNest(nest);
        }
        return message;
    }

    static NetlinkMessageBuilder neighbourMessage(uint16_t type, uint16_t flags,
                                                  const NetlinkNeighbourEntry& neighbour) {
        ndmsg info = {};
        info.ndm_family = neighbour.family;
        info.ndm_ifindex = static_cast<int>(neighbour.ifindex);
        info.ndm_state = neighbour.state;
        info.ndm_flags = neighbour.flags;
        info.ndm_type = neighbour.type;
        NetlinkMessageBuilder message(type, flags);
        message.payload(info);
        message.addAddress(NDA_DST, neighbour.dst);
        message.addAddress(NDA_LLADDR, neighbour.lladdr);
        return message;
    }

    // Receives the answers to request seq until its NLMSG_DONE or
    // NLMSG_ERROR. Data messages are appended to messages (when given);
    // NLM_F_DUMP_INTR on any of them sets interrupted. With each, they are
    // handed to it instead, as they come.
    Answer collect(uint32_t seq, std::string* messages, bool* interrupted, const Callback* each = nullptr) {
        NetlinkChannel::AnswerCallback take;
        if (each != nullptr) {
            take = [each](const NetlinkChannel::Record& record) {
                (*each)(NetlinkEvent::fromMessage(record.bytes, record.length));
                return true;
            };
        } else if (messages != nullptr) {
            take = [messages](const NetlinkChannel::Record& record) {
                messages->append(record.bytes, record.length);
                messages->resize(NLMSG_ALIGN(messages->size()), '\0');
                return true;
            };
        }
        Answer answer;
        answer.error = channel->answer(seq, errorText, take, interrupted);
        return answer;
    }

    // Sends request with flags added and hands each answer to callback as it
    // comes; false when the kernel flagged the answer interrupted.
    bool askAsItComes(NetlinkMessageBuilder request, uint16_t flags, const char* what, const Callback& callback) {
        request.addFlags(flags);
        bool interrupted = false;
        uint32_t seq = nextSequence();
        request.setSequence(seq);
        channel->send(request.data(), request.size());
        Answer answer = collect(seq, nullptr, &interrupted, &callback);
        if (answer.error != 0) {
            sys::reject(answer.error, VELK_HERE, "The kernel refused the %s: %s%s%s", what,
                        sys::errorText(answer.error), errorText.empty() ? "" : ": ", errorText.c_str());
        }
        return !interrupted;
    }

    // Hands each collected message to callback; the first exception from
    // the callback ends the delivery and reaches the caller.
    static void deliver(const std::string& messages, const Callback& callback) {
        Walker(messages.data(), messages.size()).each([&callback](const Walker::Record& record) {
            callback(NetlinkEvent::fromMessage(record.bytes, record.length));
        });
    }

    using Walker = sys::RecordWalker<sys::NetlinkMessageRecord>;

    std::unique_ptr<NetlinkChannel> channel;
    uint32_t sequence = 0;
    std::string errorText;
};

} // namespace VELK
