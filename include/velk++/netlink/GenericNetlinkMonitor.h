// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/netlink/GenericNetlinkClient.h>
#include <velk++/sys/Error.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace VELK {

/// The messages of one multicast group of a generic netlink family, on an
/// event loop: `GenericNetlinkMonitor(family, group, handler)` resolves the
/// family, joins the group by name, and once `attach()`ed hands every
/// message to handler as a `GenericEvent`.
///
/// Nothing is lost in silence: an overrun of the socket (ENOBUFS), a
/// datagram that still arrived cut (EMSGSIZE) or a message that cannot be
/// read (EINVAL) is handed over as an event whose `lost()` is true; what
/// the group told in the meantime is gone, and the reader asks again.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::GenericNetlinkMonitor monitor("ethtool", "monitor", [](const VELK::GenericEvent& event) {
///     if (event.lost()) {
///         fprintf(stderr, "lost: %s\n", strerror(event.lostError));
///     } else {
///         printf("ethtool command %u\n", event.message.command);
///     }
/// });
/// monitor.attach(loop);
/// loop.run();
/// \endcode
///
/// The handler may destroy the monitor: the messages of the datagram in
/// hand are then dropped and nothing of the monitor is touched afterwards.
/// An exception from the handler leaves the loop's run() once the datagram
/// in hand has been handed over; the monitor stays usable.
/// Ownership: owns its socket and its registration on the loop; the loop is
/// not owned and may be destroyed first (the registration then goes inert).
/// Errors: the
/// constructor throws for an unknown family (ENOENT) or group (ENOENT,
/// naming both) and when the socket cannot be made or joined.
/// Thread-safety: none; the loop's thread.
/// \ingroup netlink
class GenericNetlinkMonitor : public CommonObject {
public:
    /// What the monitor hands each message (or loss) to.
    using Handler = std::function<void(const GenericEvent&)>;

    /// The most datagrams one readiness reads, so other sources get their turn.
    static constexpr size_t MAX_DATAGRAMS = 256;

    /// Joins group of family, with a receive buffer of rcvbuf bytes when not 0.
    GenericNetlinkMonitor(const std::string& family, const std::string& group, Handler handler, int rcvbuf = 0)
        : state(std::make_shared<State>()) {
        state->client = std::make_shared<GenericNetlinkClient>(true, rcvbuf);
        state->handler = std::move(handler);
        const GenericFamily& found = state->client->family(family);
        resolved = found;
        state->client->joinGroup(found.groupId(group));
    }

    /// A monitor of what arrives on client (already joined or registered as
    /// its source needs), e.g. a family that sends to the registered port.
    GenericNetlinkMonitor(std::shared_ptr<GenericNetlinkClient> client, Handler handler)
        : state(std::make_shared<State>()) {
        if (!client) {
            sys::reject(EINVAL, VELK_HERE, "No client");
        }
        state->client = std::move(client);
        state->handler = std::move(handler);
    }

    GenericNetlinkMonitor(const GenericNetlinkMonitor&) = delete;
    GenericNetlinkMonitor& operator=(const GenericNetlinkMonitor&) = delete;

    /// Leaves the loop, if attached.
    ~GenericNetlinkMonitor() override {
        state->alive = false;
        detach();
    }

    /// Hands on what arrives, on loop from now on (leaving any loop of before).
    void attach(EventLoop& loop) {
        detach();
        std::shared_ptr<State> shared = state;
        registration = loop.io(descriptor(), EventLoop::READABLE, [shared](uint32_t) { readReady(shared); });
    }

    /// Stops handing on (also from inside the handler); false when not attached.
    bool detach() {
        if (!registration) {
            return false;
        }
        registration.reset();
        return true;
    }

    /// True while attached to a loop.
    bool attached() const { return registration.active(); }

    /// Reads what is waiting and hands it on, without a loop; the number of datagrams read.
    size_t readReady() { return readReady(state); }

    /// The descriptor to watch for readable (then call readReady()).
    int descriptor() const { return state->client->descriptor(); }

    /// The family as it was resolved (empty for a monitor made on a client).
    const GenericFamily& family() const { return resolved; }

    /// The client the monitor reads (for requests on the same port).
    GenericNetlinkClient& client() { return *state->client; }

private:
    // What a read needs, kept alive by the read itself, so the handler may
    // destroy the monitor.
    struct State {
        std::shared_ptr<GenericNetlinkClient> client;
        Handler handler;
        bool alive = true;
    };

    static size_t readReady(const std::shared_ptr<State>& shared) {
        std::shared_ptr<State> hold = shared;
        auto handOn = [&hold](const GenericEvent& event) {
            if (hold->alive) {
                hold->handler(event);
            }
        };
        // One datagram at a time, so a destroyed monitor reads no more.
        size_t count = 0;
        while (hold->alive && count < MAX_DATAGRAMS && hold->client->readReady(handOn, 1) == 1) {
            count++;
        }
        return count;
    }

    std::shared_ptr<State> state;
    GenericFamily resolved;
    EventLoop::Registration registration;
};

} // namespace VELK
