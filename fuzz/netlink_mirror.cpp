// SPDX-License-Identifier: MIT
// NetlinkMirror fed a random sequence of notifications (and overruns)
// through stand-in channels. The input is a list of records
//
//   u8 op | u16 length | length bytes
//
// op % 4: 0 a notification datagram of those bytes, as they come;
//         1 an overrun (ENOBUFS) on the notification channel;
//         2 a message of type (first two bytes) for the stand-in kernel's
//           tables, answered to every dump (kept only when it parses);
//         3 the mirror follows what is queued.
// Properties: nothing crashes or reads outside a message, and after a final
// overrun the mirror's tables equal what the stand-in's dumps gave.
#include "../tests/support/netlink_standins.h"
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMirror.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <memory>
#include <string>
#include <vector>

namespace {

// The tables a whole re-read of the stand-in's messages gives: the first
// message of each key, as a dump is taken in.
template <typename Map, typename Pick> Map expected(const std::vector<std::string>& held, const Pick& pick) {
    Map out;
    for (const std::string& message : held) {
        VELK::NetlinkEvent event = VELK::NetlinkEvent::fromMessage(message.data(), message.size());
        if (event.removed()) {
            continue; // a dump answers with RTM_NEW* messages only
        }
        if (const auto* entry = pick(event)) {
            out.emplace(entry->key(), *entry);
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    if (size > 65536) {
        return 0;
    }
    std::vector<std::string> held;
    auto notifications = std::make_unique<velktest::StandInNotifications>();
    velktest::StandInNotifications* queue = notifications.get();
    auto standIn = std::make_unique<velktest::StandInKernel>();
    velktest::StandInKernel* kernel = standIn.get();
    VELK::NetlinkMirror mirror(VELK::NetlinkMirror::Handlers{}, std::move(notifications), std::move(standIn));
    try {
        mirror.start();
        size_t at = 0;
        while (size - at >= 3) {
            uint8_t op = data[at];
            size_t length = static_cast<size_t>(data[at + 1]) | static_cast<size_t>(data[at + 2]) << 8;
            at += 3;
            length = length < size - at ? length : size - at;
            // Exactly the record's bytes, so that a read past them is seen.
            std::string bytes(reinterpret_cast<const char*>(data + at), length);
            at += length;
            switch (op % 4) {
            case 0:
                queue->queue.push_back(bytes);
                break;
            case 1:
                queue->queue.push_back(std::string());
                break;
            case 2: {
                if (bytes.size() < 2) {
                    break;
                }
                uint16_t type;
                memcpy(&type, bytes.data(), sizeof(type));
                nlmsghdr header = {};
                header.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + bytes.size() - 2);
                header.nlmsg_type = type;
                std::string message(reinterpret_cast<const char*>(&header), sizeof(header));
                message.append(bytes, 2, std::string::npos);
                message.resize(NLMSG_ALIGN(message.size()), '\0');
                try {
                    VELK::NetlinkEvent::fromMessage(message.data(), message.size());
                    held.push_back(message);
                    if (uint16_t request = velktest::StandInKernel::requestFor(type)) {
                        kernel->tables[request].push_back(message);
                    }
                } catch (const VELK::Exception&) {
                    // A dump never holds a message that cannot be read.
                }
                break;
            }
            default:
                mirror.onReadable();
                break;
            }
        }
        queue->queue.push_back(std::string());
        mirror.onReadable();
        while (mirror.pending()) {
            mirror.onReadable();
        }
    } catch (const VELK::Exception& e) {
        // The kernel refused a dump or a socket failed: not a finding here.
        return 0;
    }
    using M = VELK::NetlinkMirror;
    velkfuzz::check(mirror.links() == expected<M::LinkTable>(held, M::mirroredLink), "links equal the dump");
    velkfuzz::check(mirror.addresses() == expected<M::AddressTable>(held, M::mirroredAddress),
                    "addresses equal the dump");
    velkfuzz::check(mirror.routes() == expected<M::RouteTable>(held, M::mirroredRoute), "routes equal the dump");
    velkfuzz::check(mirror.neighbours() == expected<M::NeighbourTable>(held, M::mirroredNeighbour),
                    "neighbours equal the dump");
    velkfuzz::check(mirror.nexthops() == expected<M::NexthopTable>(held, M::mirroredNexthop),
                    "next hops equal the dump");
    return 0;
}
