// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkRouteEntry.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <string>
#include <utility>

namespace VELK {

/// Live copies of the kernel's links, addresses, routes (IPv4 and IPv6,
/// every table and type) and neighbours, kept equal to the kernel's.
///
/// `start()` dumps each table (an ADD per entry), then notifications are
/// followed in one of three ways: `attach()` the mirror to an `EventLoop`;
/// let `run()` follow them on a loop of its own until `stop()`; or watch
/// `descriptor()` in a loop of yours, call `onReadable()` when it is
/// readable and also `RETRY_MS` after a call that left `pending()` true.
/// Where the kernel loses or never sends events the mirror reads the
/// tables again and reports the differences as ordinary ADD/CHANGE/REMOVE
/// callbacks:
///  - on an overrun of its socket (ENOBUFS) or a datagram it could not read,
///    after a `resync` callback;
///  - after a link goes down or away (the kernel drops its routes and
///    neighbours without a word), after an address goes (routes that used
///    it go too), and after a route was replaced (the old one is gone).
/// Memory is the tables plus one dump's worth of message bytes while a
/// table is read.
///
/// \code
/// VELK::NetlinkMirror::Handlers on;
/// on.address = [](VELK::NetlinkMirror::Op op, const VELK::NetlinkAddressEntry& address) {
///     printf("%s %s/%u\n", op == VELK::NetlinkMirror::REMOVE ? "-" : "+", address.local.text().c_str(),
///            address.prefixlen);
/// };
/// VELK::NetlinkMirror mirror(on);
/// VELK::EventLoop loop;
/// mirror.attach(loop);
/// mirror.start(); // every address now, then every change
/// loop.run();
/// \endcode
///
/// Ownership: owns a monitor socket, a request socket and the event loop
/// that run() uses. An attached loop is not owned: detach the mirror (or
/// destroy it) before that loop goes, and do not move the loop meanwhile.
/// The mirror itself cannot be moved, since the loop's callbacks point at it.
/// Errors: the constructor, start(), attach(), onReadable() and run() throw
/// `Exception` with the errno when a socket fails or the kernel refuses a
/// dump; exceptions from the callbacks reach the caller (through the loop's
/// run() when attached). Thread-safety: single-threaded, except stop(),
/// which any thread or a signal handler may call.
/// \ingroup netlink
class NetlinkMirror : public CommonObject {
public:
    /// What happened to an entry.
    enum Op {
        ADD,    ///< a new entry
        CHANGE, ///< an entry whose values changed
        REMOVE, ///< an entry that is gone
    };

    /// The callbacks; any may be left empty.
    struct Handlers {
        std::function<void(Op, const NetlinkLinkEntry&)> link;           ///< a link changed
        std::function<void(Op, const NetlinkAddressEntry&)> address;     ///< an address changed
        std::function<void(Op, const NetlinkRouteEntry&)> route;         ///< a route changed
        std::function<void(Op, const NetlinkNeighbourEntry&)> neighbour; ///< a neighbour changed
        std::function<void()> resync; ///< events were lost; the differences follow as callbacks
    };

    /// The link table, by ifindex.
    using LinkTable = std::map<int32_t, NetlinkLinkEntry>;
    /// The address table.
    using AddressTable = std::map<decltype(NetlinkAddressEntry().key()), NetlinkAddressEntry>;
    /// The route table.
    using RouteTable = std::map<decltype(NetlinkRouteEntry().key()), NetlinkRouteEntry>;
    /// The neighbour table.
    using NeighbourTable = std::map<decltype(NetlinkNeighbourEntry().key()), NetlinkNeighbourEntry>;

    /// A mirror reporting to handlers; rcvbuf sets the monitor's receive buffer when not 0.
    explicit NetlinkMirror(Handlers handlers, int rcvbuf = 0)
        : on(std::move(handlers)), monitor(NetlinkMonitorSocket::allGroups(), rcvbuf) {}
    NetlinkMirror(const NetlinkMirror&) = delete;
    NetlinkMirror& operator=(const NetlinkMirror&) = delete;
    /// Leaves the attached loop, if any, then closes the descriptors.
    ~NetlinkMirror() override { detach(); }

    /// Reads every table (the monitor already listens, so nothing is missed).
    /// Before or after attach(), as suits the caller.
    void start() {
        dirty = ALL;
        thenRetry([this] { refresh(false); });
    }

    /// Follows notifications on loop from now on: the monitor is watched
    /// there and, while pending(), a one-shot timer reads the changed tables
    /// again after RETRY_MS. A mirror follows on one loop at a time: attaching
    /// again leaves the loop of before.
    void attach(EventLoop& loop) {
        detach();
        loop.watch(monitor.descriptor(), EventLoop::READABLE, [this](uint32_t) { follow(); });
        attachedTo = &loop;
        retryLater();
    }

    /// Stops following on the attached loop (also from inside one of its
    /// callbacks); false when the mirror was not attached.
    bool detach() {
        if (attachedTo == nullptr) {
            return false;
        }
        EventLoop* loop = attachedTo;
        attachedTo = nullptr;
        if (retryTimer != 0) {
            loop->cancelTimer(retryTimer);
            retryTimer = 0;
        }
        loop->unwatch(monitor.descriptor());
        return true;
    }

    /// True while attached to a loop (run() attaches to its own).
    bool attached() const { return attachedTo != nullptr; }

    /// The descriptor to watch for readable (then call onReadable()).
    int descriptor() const { return monitor.descriptor(); }

    /// Follows what is ready on the monitor and reads again what the kernel
    /// changed in silence (also when nothing is ready and pending() says so).
    void onReadable() {
        bool lost = false;
        monitor.readReady([&](const NetlinkEvent& event) { lost = apply(event) || lost; });
        if (lost) {
            // What is still queued predates the dump about to be taken.
            while (monitor.readReady([](const NetlinkEvent&) {}) > 0) {
            }
            resyncs++;
            dirty = ALL;
            if (on.resync) {
                on.resync();
            }
        }
        refresh(true);
    }

    /// Follows notifications until stop(), attached to a loop of its own;
    /// the mirror must not be attached to another loop meanwhile.
    void run() {
        assert(attachedTo == nullptr);
        attach(own);
        struct Leave {
            NetlinkMirror* mirror;
            ~Leave() { mirror->detach(); }
        } leave{this};
        own.run();
    }

    /// Makes run() return at once (or the next run(), when none is running);
    /// safe from any thread and from a signal handler. A loop the mirror was
    /// attached to is stopped with its own stop().
    void stop() noexcept { own.stop(); }

    /// How long to wait before reading again a table that changed under its dump.
    static constexpr int RETRY_MS = 20;

    /// True when a table changed while it was read and must be read again:
    /// call onReadable() after a short delay (RETRY_MS) even if nothing is ready.
    bool pending() const { return dirty != 0; }

    /// The links.
    const LinkTable& links() const { return linkTable; }
    /// The addresses.
    const AddressTable& addresses() const { return addressTable; }
    /// The routes.
    const RouteTable& routes() const { return routeTable; }
    /// The neighbours.
    const NeighbourTable& neighbours() const { return neighbourTable; }
    /// How often lost events forced a full re-read.
    size_t resyncCount() const { return resyncs; }
    /// How often a table was read again because the kernel changed it in silence.
    size_t redumpCount() const { return redumps; }
    /// The name of a link, "" when unknown.
    std::string linkName(uint32_t ifindex) const {
        auto found = linkTable.find(static_cast<int32_t>(ifindex));
        return found != linkTable.end() ? found->second.ifname : std::string();
    }

private:
    enum Table : unsigned { LINKS = 1, ADDRESSES = 2, ROUTES = 4, NEIGHBOURS = 8, ALL = 15 };

    template <typename Map, typename Entry, typename Handler>
    static void put(Map& table, const typename Map::key_type& key, const Entry& entry, const Handler& handler) {
        auto found = table.find(key);
        if (found == table.end()) {
            table.emplace(key, entry);
            if (handler) {
                handler(ADD, entry);
            }
        } else if (found->second != entry) {
            found->second = entry;
            if (handler) {
                handler(CHANGE, entry);
            }
        }
    }

    template <typename Map, typename Handler>
    static void drop(Map& table, const typename Map::key_type& key, const Handler& handler) {
        auto found = table.find(key);
        if (found != table.end()) {
            auto entry = std::move(found->second);
            table.erase(found);
            if (handler) {
                handler(REMOVE, entry);
            }
        }
    }

    void follow() {
        thenRetry([this] { onReadable(); });
    }

    // Runs work, then sets the retry timer to match pending(), also when a
    // callback threw: the loop may be run again and must not stall.
    template <typename Work> void thenRetry(const Work& work) {
        try {
            work();
        } catch (...) {
            retryLater();
            throw;
        }
        retryLater();
    }

    // Keeps one retry timer on the attached loop exactly while pending().
    void retryLater() {
        if (attachedTo == nullptr) {
            return;
        }
        if (!pending()) {
            if (retryTimer != 0) {
                attachedTo->cancelTimer(retryTimer);
                retryTimer = 0;
            }
            return;
        }
        if (retryTimer == 0) {
            retryTimer = attachedTo->after(std::chrono::milliseconds(RETRY_MS), [this](uint64_t) {
                retryTimer = 0; // one-shot: the loop has dropped it already
                follow();
            });
        }
    }

    // Applies one notification; true when events were lost.
    bool apply(const NetlinkEvent& event) {
        switch (event.kind()) {
        case NetlinkEvent::LINK: {
            const NetlinkLinkEntry& link = event.link();
            if (event.removed()) {
                drop(linkTable, link.ifindex, on.link);
                dirty |= ADDRESSES | ROUTES | NEIGHBOURS;
            } else {
                auto found = linkTable.find(link.ifindex);
                if (found != linkTable.end() && found->second.up() && !link.up()) {
                    dirty |= ADDRESSES | ROUTES | NEIGHBOURS;
                }
                put(linkTable, link.ifindex, link, on.link);
            }
            return false;
        }
        case NetlinkEvent::ADDRESS:
            if (event.removed()) {
                drop(addressTable, event.address().key(), on.address);
                dirty |= ROUTES;
            } else {
                put(addressTable, event.address().key(), event.address(), on.address);
            }
            return false;
        case NetlinkEvent::ROUTE:
            if (event.removed()) {
                drop(routeTable, event.route().key(), on.route);
            } else {
                put(routeTable, event.route().key(), event.route(), on.route);
                if ((event.flags() & NLM_F_REPLACE) != 0) {
                    dirty |= ROUTES;
                }
            }
            return false;
        case NetlinkEvent::NEIGHBOUR:
            if (event.removed()) {
                drop(neighbourTable, event.neighbour().key(), on.neighbour);
            } else {
                put(neighbourTable, event.neighbour().key(), event.neighbour(), on.neighbour);
            }
            return false;
        case NetlinkEvent::OVERRUN:
            return true;
        default:
            return false;
        }
    }

    // Reads the dirty tables again and reports the differences.
    void refresh(bool counted) {
        if (dirty == 0) {
            return;
        }
        unsigned tables = dirty;
        dirty = 0;
        if (counted) {
            redumps++;
        }
        if ((tables & LINKS) != 0) {
            reread(linkTable, LINKS, RTM_GETLINK, on.link,
                   [](const NetlinkEvent& e) { return std::make_pair(e.link().ifindex, e.link()); });
        }
        if ((tables & ADDRESSES) != 0) {
            reread(addressTable, ADDRESSES, RTM_GETADDR, on.address,
                   [](const NetlinkEvent& e) { return std::make_pair(e.address().key(), e.address()); });
        }
        if ((tables & ROUTES) != 0) {
            reread(routeTable, ROUTES, RTM_GETROUTE, on.route,
                   [](const NetlinkEvent& e) { return std::make_pair(e.route().key(), e.route()); });
        }
        if ((tables & NEIGHBOURS) != 0) {
            reread(neighbourTable, NEIGHBOURS, RTM_GETNEIGH, on.neighbour,
                   [](const NetlinkEvent& e) { return std::make_pair(e.neighbour().key(), e.neighbour()); });
        }
    }

    template <typename Map, typename Handler, typename Pick>
    void reread(Map& table, unsigned bit, uint16_t type, const Handler& handler, const Pick& pick) {
        Map fresh;
        try {
            client.dump(type, [&](const NetlinkEvent& event) { fresh.insert(pick(event)); });
        } catch (const Exception& e) {
            if (e.getErrno() != EAGAIN) {
                throw;
            }
            // The table keeps changing under the dump: read it again shortly.
            dirty |= bit;
            return;
        }
        if (table.empty()) {
            // The first read: no second copy of the table.
            table.swap(fresh);
            for (const auto& item : table) {
                if (handler) {
                    handler(ADD, item.second);
                }
            }
            return;
        }
        for (auto it = table.begin(); it != table.end();) {
            if (fresh.count(it->first) == 0) {
                auto entry = std::move(it->second);
                it = table.erase(it);
                if (handler) {
                    handler(REMOVE, entry);
                }
            } else {
                ++it;
            }
        }
        for (const auto& item : fresh) {
            put(table, item.first, item.second, handler);
        }
    }

    Handlers on;
    NetlinkMonitorSocket monitor;
    NetlinkClient client;
    EventLoop own;
    EventLoop* attachedTo = nullptr;
    EventLoop::TimerId retryTimer = 0;
    unsigned dirty = 0;
    size_t resyncs = 0;
    size_t redumps = 0;
    LinkTable linkTable;
    AddressTable addressTable;
    RouteTable routeTable;
    NeighbourTable neighbourTable;
};

} // namespace VELK
