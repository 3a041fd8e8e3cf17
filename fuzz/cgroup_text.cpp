// SPDX-License-Identifier: MIT
// The kernel's cgroup and pressure texts, as any bytes: the first byte picks
// the parser (mountinfo, a flat-keyed file such as cgroup.events, a
// pressure file), the rest is its text.
#include "fuzz_support.h"

#include <velk++/Cgroup.h>
#include <velk++/PressureTrigger.h>

#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        velkfuzz::quiet();
        return true;
    }();
    (void)ready;
    if (size == 0) {
        return 0;
    }
    // A copy of exactly the bytes given, so a read past them is caught.
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view text(bytes);
    switch (data[0] % 3) {
    case 0: {
        std::string point = VELK::Cgroup::findMount(text);
        velkfuzz::check(point.size() <= text.size(), "a mount point longer than the table");
        break;
    }
    case 1: {
        size_t pairs = 0;
        bool valid = VELK::Cgroup::parseKeyed(text, [&](std::string_view key, uint64_t) {
            velkfuzz::check(!key.empty() && key.size() <= text.size(), "a key outside the text");
            pairs++;
        });
        velkfuzz::check(!valid || pairs <= text.size() / 3 + 1, "more pairs than lines");
        break;
    }
    default: {
        VELK::PressureTrigger::Pressure figures;
        if (VELK::PressureTrigger::parse(text, figures)) {
            velkfuzz::check(figures.some.avg10 >= 0 && figures.some.avg10 < 1000, "an average out of range");
        }
        break;
    }
    }
    return 0;
}
