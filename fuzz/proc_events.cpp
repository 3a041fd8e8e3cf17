// SPDX-License-Identifier: MIT
// Datagrams of the process events connector, which any process with
// CAP_NET_ADMIN can forge, through ProcessEvents' record parser.
#include "fuzz_support.h"

#include <velk++/ProcessEvents.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        velkfuzz::quiet();
        return true;
    }();
    (void)ready;
    std::vector<VELK::ProcessEvent> events;
    // The acknowledgement number the first four bytes name, so that acks are found too.
    uint32_t ack = size >= 4 ? static_cast<uint32_t>(data[0]) : 0;
    auto found = VELK::ProcessEvents::decode(reinterpret_cast<const char*>(data), size, ack, events);
    velkfuzz::check(found.events == events.size(), "a count that is not the events appended");
    // Each record takes at least a netlink header, a cn_msg and an event header.
    velkfuzz::check(events.size() * (16 + 20 + 16) <= size, "more events than the bytes hold");
    for (const VELK::ProcessEvent& event : events) {
        velkfuzz::check(VELK::ProcessEvent::kindName(event.kind) != nullptr, "an event of an unknown kind");
        velkfuzz::check(event.comm.size() <= 16, "a name longer than the kernel's field");
    }
    return 0;
}
