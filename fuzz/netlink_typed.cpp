// SPDX-License-Identifier: MIT
// Any datagram through the typed family views, the nest walk and the
// monitor's delivery: every message of every family, any bytes.
#include "fuzz_support.h"

#include <velk++/netlink/NetlinkAttributeNest.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>

#include <cstdint>
#include <cstring>
#include <linux/rtnetlink.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) {
        return 0;
    }
    velkfuzz::Exact bytes(data, size);
    size_t seen = 0;
    VELK::NetlinkMonitorSocket::deliver(bytes.data(), size, false, [&](const VELK::NetlinkEvent& event) {
        seen += static_cast<size_t>(event.kind());
        if (event.kind() == VELK::NetlinkEvent::ROUTE) {
            seen += event.route().nexthops().size() + event.route().metrics().size();
        }
    });
    // The same bytes as one message of each family, whatever type they claim.
    static const uint16_t types[] = {RTM_NEWLINK, RTM_NEWADDR, RTM_NEWROUTE, RTM_NEWNEIGH};
    for (uint16_t type : types) {
        if (size < NLMSG_HDRLEN) {
            break;
        }
        memcpy(bytes.data() + offsetof(nlmsghdr, nlmsg_type), &type, sizeof(type));
        try {
            VELK::NetlinkEvent event = VELK::NetlinkEvent::fromMessage(bytes.data(), size);
            seen += event.type();
        } catch (const VELK::Exception&) {
        }
    }
    for (const VELK::NetlinkAttributeValue& value : VELK::NetlinkAttributeNest(bytes.data(), size)) {
        seen += value.length();
    }
    return seen == 0xdeadbeef ? 1 : 0;
}
