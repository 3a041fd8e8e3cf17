// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Cgroup.h>
#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>
#include <velk++/tool/ParseNumber.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <utility>

namespace VELK {

/// A pressure stall trigger: calls back when tasks stalled on a resource
/// for at least `stall` within a `window`, system-wide (/proc/pressure/...)
/// or in one control group (`<group>/<resource>.pressure`).
///
/// SOME counts time in which at least one task stalled, FULL time in which
/// every non-idle task did (FULL of CPU is counted for groups only on some
/// kernels). The kernel wakes the trigger's descriptor with EPOLLPRI, at
/// most once per window, for as long as the stall goes on.
///
/// The window: the kernel takes 500 ms to 10 s. A caller without
/// CAP_SYS_RESOURCE gets whole multiples of 2 s only, so the window given is
/// rounded up to what the caller may ask: to 500 ms at least, and then, for
/// an unprivileged caller, to the next multiple of 2 s (1 s becomes 2 s, 3 s
/// becomes 4 s). window() tells what was set. The stall must lie in (0,
/// window]. A privileged-looking caller the kernel still refuses (a user
/// namespace's root, say) gets the unprivileged rounding.
///
/// \code
/// VELK::EventLoop loop;
/// using VELK::PressureTrigger;
/// PressureTrigger cpu(PressureTrigger::Resource::CPU, PressureTrigger::Kind::SOME,
///                     std::chrono::milliseconds(150), std::chrono::seconds(2), [&] {
///                         printf("cpu stall, avg10 %.2f\n", cpu.current().some.avg10);
///                     });
/// cpu.attach(loop);
/// loop.run();
/// \endcode
///
/// Ownership: owns the trigger's descriptor (one trigger per descriptor; it
/// goes with it), for a group the group's folder, and its registration on
/// the loop (the loop may go first: it is inert then). The callback may destroy the
/// trigger. Errors: the constructor throws Exception for a resource the
/// kernel has no file for, a group outside the v2 mount, a stall outside the
/// window, or a trigger the kernel refuses (its errno kept, the trigger text
/// in the message). A trigger whose group is removed is detached and its
/// loop's run() throws Exception (ENODEV) "The pressure trigger on PATH is
/// gone". Thread-safety: the loop's thread.
/// \ingroup watchers
class PressureTrigger : public CommonObject {
public:
    /// The resource tasks stall on.
    enum class Resource { CPU, IO, MEMORY };
    /// Which stall is counted.
    enum class Kind { SOME, FULL };

    /// One line of a pressure file: shares of stalled time (percent) over
    /// 10, 60 and 300 s, and the total stall in microseconds.
    struct Line {
        double avg10 = 0;   ///< percent of the last 10 s
        double avg60 = 0;   ///< percent of the last 60 s
        double avg300 = 0;  ///< percent of the last 300 s
        uint64_t total = 0; ///< microseconds since boot (or since the group was made)
    };
    /// A pressure file's figures.
    struct Pressure {
        Line some;            ///< some task stalled
        Line full;            ///< every non-idle task stalled
        bool hasFull = false; ///< the file has a "full" line
    };

    /// The shortest window the kernel takes.
    static constexpr std::chrono::microseconds MIN_WINDOW{500000};
    /// The longest window the kernel takes.
    static constexpr std::chrono::microseconds MAX_WINDOW{10000000};
    /// The step of the windows a caller without CAP_SYS_RESOURCE may ask.
    static constexpr std::chrono::microseconds UNPRIVILEGED_STEP{2000000};

    /// A trigger of kind on resource: onStall is called (once attached)
    /// whenever tasks stalled for stall within window. cgroup is a group's
    /// path (see Cgroup), "" for the whole system.
    PressureTrigger(Resource resource, Kind kind, std::chrono::microseconds stall, std::chrono::microseconds window,
                    std::function<void()> onStall, const std::string& cgroup = "")
        : what(resource), how(kind), call(std::make_shared<std::function<void()>>(std::move(onStall))) {
        if (cgroup.empty()) {
            where = std::string("/proc/pressure/") + resourceName(resource);
            trigger = FileDescriptor(sys::open(where.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
            if (trigger.getFD() == -1) {
                int saved = errno;
                sys::reject(saved, VELK_HERE, "Failed to open %s: %s", where.c_str(), sys::errorText(saved));
            }
        } else {
            group = std::make_unique<Cgroup>(cgroup);
            where = cgroup + "/" + fileName(resource);
            trigger = FileDescriptor(group->open(fileName(resource), O_RDWR | O_NONBLOCK));
        }
        bool privileged = hasResourceCapability();
        chosen = allowedWindow(window, privileged);
        if (stall.count() <= 0 || stall > chosen) {
            sys::reject(EINVAL, VELK_HERE, "The stall (%lld us) must be over 0 and at most the window (%lld us)",
                        static_cast<long long>(stall.count()), static_cast<long long>(chosen.count()));
        }
        stallTime = stall;
        if (!arm() && privileged && allowedWindow(window, false) != chosen) {
            chosen = allowedWindow(window, false);
            if (arm()) {
                return;
            }
        }
        if (!armed) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to write the trigger \"%s\" to %s: %s", text().c_str(), where.c_str(),
                        sys::errorText(saved));
        }
    }

    PressureTrigger(const PressureTrigger&) = delete;
    PressureTrigger& operator=(const PressureTrigger&) = delete;

    /// Leaves the loop; the trigger goes with its descriptor.
    ~PressureTrigger() override = default;

    /// Calls back on loop from now on (leaving a loop attached before).
    void attach(EventLoop& loop) {
        registration = loop.io(trigger.getFD(), EPOLLPRI, [this](uint32_t events) { fired(events); });
    }

    /// Stops calling back (also from the callback); false when not attached.
    bool detach() {
        bool was = registration.active();
        registration.reset();
        return was;
    }

    /// The figures of the trigger's pressure file now.
    Pressure current() const {
        std::string text;
        if (group) {
            text = group->read(fileName(what));
        } else {
            text = Cgroup::readWhole(where);
        }
        Pressure figures;
        if (!parse(text, figures)) {
            sys::reject(EPROTO, VELK_HERE, "Malformed pressure figures in %s", where.c_str());
        }
        return figures;
    }

    /// The window the trigger was set with (after rounding).
    std::chrono::microseconds window() const { return chosen; }
    /// The stall the trigger was set with.
    std::chrono::microseconds stall() const { return stallTime; }
    /// The pressure file the trigger is on.
    const std::string& path() const { return where; }
    /// The resource.
    Resource resource() const { return what; }
    /// The kind.
    Kind kind() const { return how; }

    /// window rounded up to what a caller may ask (see the class text);
    /// MAX_WINDOW at most is taken, a longer one is left for the kernel to refuse.
    static std::chrono::microseconds allowedWindow(std::chrono::microseconds window, bool privileged) {
        std::chrono::microseconds result = window < MIN_WINDOW ? MIN_WINDOW : window;
        if (!privileged) {
            long long step = UNPRIVILEGED_STEP.count();
            result = std::chrono::microseconds((result.count() + step - 1) / step * step);
        }
        return result;
    }

    /// True when the process has CAP_SYS_RESOURCE in its effective set.
    static bool hasResourceCapability() {
        std::string text;
        try {
            text = Cgroup::readWhole("/proc/self/status");
        } catch (const Exception&) {
            return false; // taken as unprivileged: the rounding that always works
        }
        size_t at = text.find("\nCapEff:\t");
        if (at == std::string::npos) {
            return false;
        }
        std::string hex = text.substr(at + 9, text.find('\n', at + 9) - (at + 9));
        if (hex.empty() || hex.size() > 16 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
            return false;
        }
        const unsigned CAP_SYS_RESOURCE_BIT = 24;
        return ((std::stoull(hex, nullptr, 16) >> CAP_SYS_RESOURCE_BIT) & 1u) != 0;
    }

    /// Parses a pressure file ("some avg10=0.00 avg60=0.00 avg300=0.00
    /// total=0" and, where the kernel has one, the same for "full"): false
    /// on anything else.
    static bool parse(std::string_view text, Pressure& out) {
        Pressure figures;
        bool some = false;
        while (!text.empty()) {
            size_t end = text.find('\n');
            if (end == std::string_view::npos) {
                return false; // every line ends
            }
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end + 1);
            Line* into;
            if (!some && startsWith(line, "some ")) {
                into = &figures.some;
                some = true;
            } else if (some && !figures.hasFull && startsWith(line, "full ")) {
                into = &figures.full;
                figures.hasFull = true;
            } else {
                return false;
            }
            line.remove_prefix(5);
            if (!figure(line, "avg10=", ' ', into->avg10) || !figure(line, "avg60=", ' ', into->avg60) ||
                !figure(line, "avg300=", ' ', into->avg300) || !startsWith(line, "total=")) {
                return false;
            }
            line.remove_prefix(6);
            std::string digits(line);
            if (digits.empty() || digits.size() > 20 || !tool::parseNumber(digits.c_str(), into->total)) {
                return false;
            }
        }
        if (!some) {
            return false;
        }
        out = figures;
        return true;
    }

    /// "cpu", "io" or "memory"; throws for a value outside the enumeration.
    static const char* resourceName(Resource resource) {
        switch (resource) {
        case Resource::CPU:
            return "cpu";
        case Resource::IO:
            return "io";
        case Resource::MEMORY:
            return "memory";
        }
        sys::reject(EINVAL, VELK_HERE, "No such pressure resource: %d", static_cast<int>(resource));
    }

    /// "some" or "full".
    static const char* kindName(Kind kind) { return kind == Kind::FULL ? "full" : "some"; }

private:
    static std::string fileName(Resource resource) { return std::string(resourceName(resource)) + ".pressure"; }

    static bool startsWith(std::string_view text, std::string_view head) {
        return text.size() >= head.size() && text.substr(0, head.size()) == head;
    }

    // "NAME=DIGITS.DIGITS" then the separator, taken off the front of line.
    static bool figure(std::string_view& line, std::string_view name, char separator, double& value) {
        if (!startsWith(line, name)) {
            return false;
        }
        line.remove_prefix(name.size());
        size_t end = line.find(separator);
        if (end == std::string_view::npos) {
            return false;
        }
        std::string_view number = line.substr(0, end);
        line.remove_prefix(end + 1);
        size_t dot = number.find('.');
        if (dot == 0 || dot == std::string_view::npos || dot + 1 == number.size() || dot > 3 ||
            number.size() - dot - 1 > 2) {
            return false;
        }
        double whole = 0;
        double fraction = 0;
        double scale = 1;
        for (size_t i = 0; i < number.size(); i++) {
            char c = number[i];
            if (i == dot) {
                continue;
            }
            if (c < '0' || c > '9') {
                return false;
            }
            if (i < dot) {
                whole = whole * 10 + (c - '0');
            } else {
                scale /= 10;
                fraction += (c - '0') * scale;
            }
        }
        value = whole + fraction;
        return true;
    }

    std::string text() const {
        char line[96];
        snprintf(line, sizeof(line), "%s %lld %lld", kindName(how), static_cast<long long>(stallTime.count()),
                 static_cast<long long>(chosen.count()));
        return line;
    }

    // Writes the trigger with its NUL; false (errno kept) when refused.
    bool arm() {
        std::string line = text();
        ssize_t put;
        do {
            put = sys::write(trigger.getFD(), line.c_str(), line.size() + 1);
        } while (put == -1 && errno == EINTR);
        armed = put == static_cast<ssize_t>(line.size() + 1);
        if (!armed && put >= 0) {
            errno = EIO;
        }
        return armed;
    }

    void fired(uint32_t events) {
        if ((events & EPOLLERR) != 0) {
            // The kernel has no trigger behind the descriptor any more (its
            // group was removed): it would wake the loop on every turn.
            detach();
            sys::reject(ENODEV, VELK_HERE, "The pressure trigger on %s is gone", where.c_str());
        }
        std::shared_ptr<std::function<void()>> running = call; // the callback may destroy this object
        (*running)();
    }

    Resource what;
    Kind how;
    std::shared_ptr<std::function<void()>> call;
    std::unique_ptr<Cgroup> group;
    std::string where;
    FileDescriptor trigger;
    std::chrono::microseconds chosen{0};
    std::chrono::microseconds stallTime{0};
    bool armed = false;
    EventLoop::Registration registration; // after the descriptor, so that it goes first
};

} // namespace VELK
