// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkRouteEntry.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <utility>

namespace VELK {

/// Live copies of the kernel's links, addresses, routes (IPv4 and IPv6,
/// every table and type) and neighbours, kept equal to the kernel's.
///
/// `start()` dumps each table (an ADD per entry), then notifications are
/// followed: watch `descriptor()` and call `onReadable()`, or let `run()`
/// do both until `stop()`. Where the kernel loses or never sends events the
/// mirror reads the tables again and reports the differences as ordinary
/// ADD/CHANGE/REMOVE callbacks:
///  - on an overrun of its socket (ENOBUFS) or a datagram it could not read,
///    after a `resync` callback;
///  - after a link goes down or away (the kernel drops its routes and
///    neighbours without a word), after an address goes (routes that used
///    it go too), and after a route was replaced (the old one is gone).
/// Memory is the tables plus one dump's worth of message bytes while a
/// table is read.
///
/// Ownership: owns a monitor socket, a request socket and an eventfd.
/// Errors: the constructor, start(), onReadable() and run() throw
/// `Exception` with the errno when a socket fails or the kernel refuses a
/// dump; exceptions from the callbacks reach the caller. Thread-safety:
/// single-threaded, except stop(), which any thread or a signal handler may call.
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
        : on(std::move(handlers)), monitor(NetlinkMonitorSocket::allGroups(), rcvbuf) {
        wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            throw Exception(errno, "%s (%d) %s: Failed to create an eventfd: %s", VELK_HERE, strerror(errno));
        }
    }
    NetlinkMirror(const NetlinkMirror&) = delete;
    NetlinkMirror& operator=(const NetlinkMirror&) = delete;
    /// Closes the descriptors.
    ~NetlinkMirror() override { ::close(wake); }

    /// Reads every table (the monitor already listens, so nothing is missed).
    void start() {
        dirty = ALL;
        refresh(false);
    }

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

    /// Follows notifications until stop().
    void run() {
        while (!stopping.exchange(false)) {
            pollfd entries[2] = {{monitor.descriptor(), POLLIN, 0}, {wake, POLLIN, 0}};
            int n = ::poll(entries, 2, pending() ? RETRY_MS : -1);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw Exception(errno, "%s (%d) %s: Failed to poll: %s", VELK_HERE, strerror(errno));
            }
            if (entries[1].revents != 0) {
                uint64_t count;
                (void)::read(wake, &count, sizeof(count));
            }
            if (stopping.exchange(false)) {
                return;
            }
            if (entries[0].revents != 0 || pending()) {
                onReadable();
            }
        }
    }

    /// Makes run() return at once (or the next run(), when none is running);
    /// safe from any thread and from a signal handler.
    void stop() {
        stopping = true;
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof(one));
    }

    /// How long run() waits before it reads again a table that changed under its dump.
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
    int wake = -1;
    std::atomic<bool> stopping{false};
    unsigned dirty = 0;
    size_t resyncs = 0;
    size_t redumps = 0;
    LinkTable linkTable;
    AddressTable addressTable;
    RouteTable routeTable;
    NeighbourTable neighbourTable;
};

} // namespace VELK
