// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/Locale.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReply.h>
#include <velk++/netlink/NetlinkReplyLoop.h>
#include <velk++/netlink/NetlinkRequest.h>
#include <velk++/netlink/NetlinkRouteAttributeRequest.h>
#include <velk++/netlink/RoutingTableMsg.h>
#include <velk++/netlink/SocketNetlink.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/Usage.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

namespace VELK {

/// What the dump programs share: a request record without attributes, sent
/// on a socket of its own, and the dump reply loop over the answer. A program
/// derives its own request class, fills the header in the base's
/// constructor and what is left of the payload through body():
///
///   class LinkLayerRequest : public NetlinkDumpRequest<ifinfomsg, LinkLayerMsg, LinkLayerAttribute> {
///   public:
///       explicit LinkLayerRequest(unsigned char family) : NetlinkDumpRequest(RTM_GETLINK, NLM_F_REQUEST | NLM_F_ROOT,
///       1, 0) {
///           body().family(family);
///       }
///   };
///
/// Body is the family payload (ifinfomsg, rtmsg, ...), Msg its view class,
/// Attribute the attribute class that recv() shows each message with.
///
/// Ownership: owns the record and the socket. Errors: the constructor and
/// send() throw `Exception`; recv() displays what one datagram throws and
/// goes on (see NetlinkReplyLoop). Thread-safety: none.
/// \ingroup netlink
template <typename Body, typename Msg, typename Attribute> class NetlinkDumpRequest : public CommonObject {
public:
    /// Readies the socket for answers of any size first (see
    /// NetlinkReplyLoop::prime), then sends the request in one call.
    int send() { return NetlinkReplyLoop::sendDump(socketNetlink, &request, sizeof(request)); }

    /// Shows every message of the answer until the done or error message.
    void recv() { NetlinkReplyLoop::dump<Msg, Attribute>(socketNetlink); }

protected:
    /// A zeroed record whose header carries type, flags, seq and pid and whose
    /// length covers the header and the whole payload.
    NetlinkDumpRequest(__u16 type, __u16 flags, __u32 seq, __u32 pid) : socketNetlink(DATAGRAM) {
        memset(&request, 0, sizeof(request));
        NetlinkMsgHeader header(&request.head);
        header.type(type);
        header.flags(flags);
        header.seq(seq);
        header.pid(pid);
        header.length(static_cast<__u32>(NLMSG_HDRLEN + body().size()));
    }

    /// A view of the record's payload, to fill the fields the header leaves.
    Msg body() { return Msg(&request.body); }

    NetlinkRequest<Body> request; ///< the request record, header and payload
    SocketNetlink socketNetlink;  ///< the socket the request goes out on
};

/// What the route add and delete programs share: a host route to dest
/// through gateway (IPv4 addresses in network byte order), sent with an
/// acknowledgement asked for, and the acknowledgement loop over the answer.
/// The two requests differ only in type (RTM_NEWROUTE, RTM_DELROUTE) and
/// in the source prefix length (32 for an add, 0 for a delete).
///
/// Ownership: owns the record, the socket and the reply record. Errors: the
/// constructor and send() throw `Exception`. Thread-safety: none.
/// \ingroup netlink
class NetlinkRouteChangeRequest : public CommonObject {
public:
    /// Sends the record with its attributes in one call.
    int send() { return NetlinkReplyLoop::send(socketNetlink, &request.request(), request.length()); }

    /// Prints the kernel's acknowledgement or error.
    void recv() { NetlinkReplyLoop::acknowledge(socketNetlink, reply); }

protected:
    /// The record of a route change of the given type (RTM_NEWROUTE or
    /// RTM_DELROUTE) and source prefix length, for family.
    NetlinkRouteChangeRequest(__u16 type, unsigned char srclen, unsigned char family, __u32 dest, __u32 gateway)
        : socketNetlink(DATAGRAM) {
        NetlinkMsgHeader header(request.head());
        header.type(type);
        header.flags(NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE);
        header.seq(100);
        header.pid(0);
        RoutingTableMsg msg(request.body());
        header.length(static_cast<__u32>(NLMSG_HDRLEN + msg.size()));
        msg.family(family);
        msg.table(0);
        msg.dstlen(32);
        msg.srclen(srclen);
        msg.scope(RT_SCOPE_UNIVERSE);
        msg.type(RTN_UNICAST);
        msg.protocol(0);
        msg.flags(RTM_F_NOTIFY);
        // Two 8-byte attributes always fit in the record.
        request.addAttribute(RTA_DST, &dest, sizeof(dest));
        request.addAttribute(RTA_GATEWAY, &gateway, sizeof(gateway));
    }

    NetlinkRouteAttributeRequest<rtmsg> request; ///< the request record with its attributes
    SocketNetlink socketNetlink;                 ///< the socket the request goes out on
    NetlinkReply<rtmsg, 4096> reply;             ///< the record the answer is received into
};

/// The main of a dump program: standard output checked at exit (see
/// tool::OutputCheck), the locale taken from the environment, then run();
/// an `Exception` it throws is displayed. 0 in every case.
template <typename Run> int runDumpProgram(Run run) {
    tool::OutputCheck::install();
    Locale locale;
    try {
        run();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}

/// The main of a route change program: "destIP gatewayIP" on the command
/// line, each an IPv4 address, then Request (family AF_INET, the two
/// addresses) sent and its answer shown. A wrong argument count prints the
/// usage line; an address that does not convert is reported as located at
/// file, line and function (the caller's main). 0 in every case.
template <typename Request>
int runRouteChangeProgram(int argc, char* argv[], const char* file, int line, const char* function) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, "Usage: %s destIP gatewayIP\n");
    if (argc != 3) {
        printf("Usage: %s destIP gatewayIP\n", argv[0]);
        return 0;
    }
    try {
        in_addr dest;
        in_addr gateway;
        if (inet_pton(AF_INET, argv[1], &dest) != 1) {
            sys::reject(0, file, line, function, "Invalid destIP %s", argv[1]);
        }
        if (inet_pton(AF_INET, argv[2], &gateway) != 1) {
            sys::reject(0, file, line, function, "Invalid gatewayIP %s", argv[2]);
        }
        Request request(AF_INET, dest.s_addr, gateway.s_addr);
        request.send();
        request.recv();
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}

} // namespace VELK
