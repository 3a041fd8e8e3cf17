// SPDX-License-Identifier: MIT
#pragma once

// One received datagram through the walk, parse and display of the netlink
// programs: a header view over exactly the bytes given, every data message
// handed to show() until the done or error message.

#include "fuzz_support.h"

#include <velk++/CharString.h>
#include <velk++/Exception.h>
#include <velk++/LocalDateTime.h>
#include <velk++/netlink/NetlinkMsgHeader.h>
#include <velk++/netlink/NetlinkReplyLoop.h>

#include <cstdio>

namespace velkfuzz {

// The programs receive whole datagrams of any size; the views must hold for any count.
constexpr size_t MAX_DATAGRAM = 65536;

template <typename Show> void datagram(const uint8_t* data, size_t size, Show show) {
    quiet();
    if (size > MAX_DATAGRAM) {
        return;
    }
    Exact bytes(data, size);
    try {
        // An empty datagram makes the view throw, as in the programs.
        VELK::NetlinkMsgHeader header(bytes.data(), static_cast<int>(size));
        VELK::NetlinkReplyLoop::datagram(header, show);
    } catch (VELK::Exception& e) {
        e.display();
    }
    fflush(stdout);
}

// The dump programs: header, family message with its attributes, empty line.
template <typename Msg, typename Attr> void dump(const uint8_t* data, size_t size) {
    datagram(data, size, [](VELK::NetlinkMsgHeader& header) { VELK::NetlinkReplyLoop::show<Msg, Attr>(header); });
}

// The monitors: a time line before each message.
inline void stamp() {
    VELK::LocalDateTime now;
    VELK::CharString text = now.nowToSeconds();
    printf("%s\n", text.toString() != nullptr ? text.toString() : "");
}

} // namespace velkfuzz
