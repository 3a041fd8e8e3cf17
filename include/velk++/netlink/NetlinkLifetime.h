// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <chrono>
#include <cstdint>

namespace VELK {

/// A time left that the kernel counts down (an address's valid and
/// preferred lifetimes, a route's expiry), kept as the moment it ends, so
/// that it reads right whenever it is read and the countdown itself never
/// looks like a change.
///
/// The kernel sends the seconds left when it wrote the message; two
/// messages about one unchanged deadline differ only by the time between
/// them, rounded down, so deadlines within SLACK of each other are the same.
/// Thread-safety: a plain value.
/// \ingroup netlink
class NetlinkLifetime : public CommonObject {
public:
    /// The clock deadlines are kept on (it never jumps).
    using Clock = std::chrono::steady_clock;

    /// The value the kernel sends for "never ends".
    static constexpr uint32_t FOREVER = 0xFFFFFFFFu;
    /// How far apart two readings of one deadline may be.
    static constexpr std::chrono::milliseconds SLACK{2000};

    /// Never ends.
    NetlinkLifetime() = default;
    /// Ends seconds after now (FOREVER: never).
    explicit NetlinkLifetime(uint32_t seconds, Clock::time_point now = Clock::now())
        : forever(seconds == FOREVER), end(now + std::chrono::seconds(seconds)) {}

    /// Ends left after now; a negative left ended that long ago (the kernel
    /// holds an expired route until it collects it).
    static NetlinkLifetime endingIn(std::chrono::milliseconds left, Clock::time_point now = Clock::now()) {
        NetlinkLifetime lifetime;
        lifetime.forever = false;
        lifetime.end = now + left;
        return lifetime;
    }

    /// True when it never ends.
    bool endless() const { return forever; }

    /// The whole seconds left at now (0 once over; FOREVER when endless).
    uint32_t left(Clock::time_point now = Clock::now()) const {
        if (forever) {
            return FOREVER;
        }
        if (now >= end) {
            return 0;
        }
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(end - now).count();
        return seconds >= FOREVER ? FOREVER - 1 : static_cast<uint32_t>(seconds);
    }

    /// The whole seconds left at now, below zero once over, rounded toward
    /// zero as the kernel's own tools print them (FOREVER when endless).
    int64_t secondsLeft(Clock::time_point now = Clock::now()) const {
        if (forever) {
            return FOREVER;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count() / 1000;
    }

    /// The same deadline, give or take SLACK.
    bool operator==(const NetlinkLifetime& o) const {
        if (forever || o.forever) {
            return forever == o.forever;
        }
        auto gap = end > o.end ? end - o.end : o.end - end;
        return gap < SLACK;
    }
    /// Another deadline.
    bool operator!=(const NetlinkLifetime& o) const { return !(*this == o); }

private:
    bool forever = true;
    Clock::time_point end{};
};

} // namespace VELK
