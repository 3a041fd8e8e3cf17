// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/netlink/NetlinkAddressEntry.h>
#include <velk++/netlink/NetlinkChannel.h>
#include <velk++/netlink/NetlinkClient.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkLinkEntry.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkNeighbourEntry.h>
#include <velk++/netlink/NetlinkNexthopEntry.h>
#include <velk++/netlink/NetlinkRouteEntry.h>
#include <velk++/netlink/NetlinkRouteSocket.h>
#include <velk++/netlink/NetlinkRuleEntry.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <linux/rtnetlink.h>
#include <map>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace VELK {

/// Live copies of the kernel's links, addresses, routes (IPv4 and IPv6,
/// every table and type), neighbours (with proxy entries), next-hop
/// objects and policy-routing rules, kept equal to the kernel's and keyed as the kernel keys them:
/// IPv4 routes that differ only in next hop are separate routes; IPv6
/// gateway routes to one prefix and metric are one route with several
/// next hops, and a delete naming one hop removes that hop. A bridge's view
/// of its ports (AF_BRIDGE links) and its forwarding entries (AF_BRIDGE
/// neighbours) are not mirrored.
///
/// `start()` dumps each table (an ADD per entry), then notifications are
/// followed in one of three ways: `attach()` the mirror to an `EventLoop`;
/// let `run()` follow them on a loop of its own until `stop()`; or watch
/// `descriptor()` in a loop of yours, call `receive()` when it is
/// readable, `RETRY_MS` after a call that left `pending()` true, and when
/// `nextDueMs()` has passed. Attached to a loop, the mirror opens only its
/// routing sockets; run() makes its loop at its first call.
///
/// Where the kernel changes a table without a word, the notification
/// before the change makes the mirror read again just what changed (a dump
/// filtered by table and device, see `apply()`); on an overrun of its socket
/// (ENOBUFS) or a datagram it could not read it reads every table again
/// after a `resync` callback. Differences come as ordinary ADD/CHANGE/REMOVE
/// callbacks; a notification that changes no value calls nothing.
/// Memory is the tables plus one dump's worth of message bytes while a
/// table is read.
///
/// It keeps what is asked: the tables whose handlers are set (every table
/// when none is) or those `Options::tables` names, with the tables they
/// need (see tablesFor()), and joins only their notification groups; the
/// others stay empty and cost nothing. `Options` also narrows the routes
/// to a family and a table (asked of the kernel in the dump, and checked
/// here), and further by a filter of the caller's. Handlers made by a
/// `Setup` get the mirror, so each callback can reach its tables:
///
/// \code
/// VELK::NetlinkMirror::Options options; // a default-route watcher
/// options.routeFamily = AF_INET;
/// options.routeTable = RT_TABLE_MAIN;
/// options.routeFilter = [](const VELK::NetlinkRouteEntry& r) { return r.dstLen == 0; };
/// VELK::NetlinkMirror mirror([](VELK::NetlinkMirror& m) {
///     VELK::NetlinkMirror::Handlers on;
///     on.route = [&m](VELK::NetlinkMirror::Op, const VELK::NetlinkRouteEntry& r) {
///         printf("default via %s dev %s\n", r.gateway.text().c_str(), m.linkName(r.oif).c_str());
///     };
///     return on;
/// }, options); // keeps the links, addresses, next hops and the default routes
/// \endcode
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
/// Ownership: owns its notification and request channels (routing sockets,
/// or stand-ins a test hands in) and the event loop that run() uses. An
/// attached loop is not owned: its registrations are handles, inert should
/// that loop go first. The mirror cannot be moved, since the loop's
/// callbacks point at it. Errors: the constructor, start(), attach(), receive()
/// and run() throw `Exception` with the errno when a socket fails or the
/// kernel refuses a dump; exceptions from the callbacks reach the caller
/// (through the loop's run() when attached). Thread-safety:
/// single-threaded, except stop(), which any thread or a signal handler may call.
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
        std::function<void(Op, const NetlinkNexthopEntry&)> nexthop; ///< a next-hop object changed
        std::function<void(Op, const NetlinkRuleEntry&)> rule;       ///< a policy-routing rule changed
    };

    /// The link table, by ifindex.
    using LinkTable = std::map<int32_t, NetlinkLinkEntry>;
    /// The address table.
    using AddressTable = std::map<decltype(NetlinkAddressEntry().key()), NetlinkAddressEntry>;
    /// The route table.
    using RouteTable = std::map<decltype(NetlinkRouteEntry().key()), NetlinkRouteEntry>;
    /// The neighbour table (proxy entries included).
    using NeighbourTable = std::map<decltype(NetlinkNeighbourEntry().key()), NetlinkNeighbourEntry>;
    /// The next-hop objects, by id.
    using NexthopTable = std::map<uint32_t, NetlinkNexthopEntry>;
    /// The policy-routing rules (IPv4 and IPv6).
    using RuleTable = std::map<decltype(NetlinkRuleEntry().key()), NetlinkRuleEntry>;

    /// The notification groups the mirror follows.
    static std::vector<unsigned> groups() {
        std::vector<unsigned> all = NetlinkMonitorSocket::allGroups();
        all.push_back(RTNLGRP_NEXTHOP);
        all.push_back(RTNLGRP_IPV4_RULE);
        all.push_back(RTNLGRP_IPV6_RULE);
        all.push_back(RTNLGRP_TC); // a link's root qdisc changes with no link message
        return all;
    }

    /// The tables a mirror can keep, as bits of a set.
    enum Table : unsigned { LINKS = 1, ADDRESSES = 2, ROUTES = 4, NEIGHBOURS = 8, NEXTHOPS = 16, RULES = 32, ALL = 63 };

    /// What a mirror keeps beyond what its handlers choose.
    struct Options {
        /// The tables to keep (Table bits); 0: those whose handlers are set,
        /// every table when none is (a mirror read through its accessors).
        /// The tables these need are kept too (see tablesFor()).
        unsigned tables = 0;
        /// Only the routes of this family (AF_INET, AF_INET6; AF_UNSPEC: both).
        uint8_t routeFamily = AF_UNSPEC;
        /// Only the routes of this table (RT_TABLE_MAIN, ...; 0: every table).
        uint32_t routeTable = 0;
        /// Of those, only the routes it accepts, when set (say, default
        /// routes only): the kernel cannot filter a dump by them, so each
        /// is read and dropped, never kept. It decides by what a change of
        /// the route leaves alone (its destination, source, tos, metric).
        std::function<bool(const NetlinkRouteEntry&)> routeFilter;
        /// The notification socket's receive buffer in bytes, when not 0.
        int rcvbuf = 0;
        /// Read every link's neighbours every NEIGHBOUR_POLL_MS for as long
        /// as the mirror runs, quiet links too: the kernel tells nothing of
        /// IPv4 proxy entries or of entries made FAILED or INCOMPLETE by
        /// hand, so without it those show up only when something else makes
        /// their link watched. Off by default: a mirror then makes no
        /// system call while nothing happens.
        bool pollNeighbours = false;
    };

    /// The tables a mirror with these handlers keeps when asked for tables
    /// (0: see Options::tables), with what they need: every table but the
    /// rules needs the links (a line names its link; a link's changes make
    /// its routes, neighbours and groups read again); routes need the
    /// addresses (a removed one makes its routes read again) and the
    /// next-hop objects (a changed one makes the routes on it read again);
    /// neighbours need the addresses (a new IPv6 one makes the link's
    /// multicast neighbours read again).
    static unsigned tablesFor(const Handlers& handlers, unsigned tables = 0) {
        tables &= ALL;
        if (tables == 0) {
            const std::pair<bool, Table> set[] = {
                {bool(handlers.link), LINKS},       {bool(handlers.address), ADDRESSES},
                {bool(handlers.route), ROUTES},     {bool(handlers.neighbour), NEIGHBOURS},
                {bool(handlers.nexthop), NEXTHOPS}, {bool(handlers.rule), RULES},
            };
            for (const auto& handler : set) {
                tables |= handler.first ? unsigned(handler.second) : 0u;
            }
        }
        if (tables == 0) {
            tables = ALL;
        }
        if ((tables & ROUTES) != 0) {
            tables |= ADDRESSES | NEXTHOPS;
        }
        if ((tables & NEIGHBOURS) != 0) {
            tables |= ADDRESSES;
        }
        if ((tables & (ADDRESSES | ROUTES | NEIGHBOURS | NEXTHOPS)) != 0) {
            tables |= LINKS;
        }
        return tables;
    }

    /// The notification groups of the tables given (Table bits), of routes
    /// only those of routeFamily when not AF_UNSPEC.
    static std::vector<unsigned> groups(unsigned tables, uint8_t routeFamily = AF_UNSPEC) {
        std::vector<unsigned> some;
        for (unsigned group : groups()) {
            unsigned table = LINKS; // what else a link's fields come from
            switch (group) {
            case RTNLGRP_IPV4_IFADDR:
            case RTNLGRP_IPV6_IFADDR:
                table = ADDRESSES;
                break;
            case RTNLGRP_IPV4_ROUTE:
                table = routeFamily == AF_INET6 ? 0u : unsigned(ROUTES);
                break;
            case RTNLGRP_IPV6_ROUTE:
                table = routeFamily == AF_INET ? 0u : unsigned(ROUTES);
                break;
            case RTNLGRP_NEIGH:
                table = NEIGHBOURS;
                break;
            case RTNLGRP_NEXTHOP:
                table = NEXTHOPS;
                break;
            case RTNLGRP_IPV4_RULE:
            case RTNLGRP_IPV6_RULE:
                table = RULES;
                break;
            default:
                break;
            }
            if ((tables & table) != 0) {
                some.push_back(group);
            }
        }
        return some;
    }

    /// What the handlers are made from: called once, in the constructor,
    /// with the mirror being made, so that they may keep a reference to it
    /// (for linkName(), nexthops(), ...) and use it whenever they are
    /// called; setup itself only keeps it.
    using Setup = std::function<Handlers(NetlinkMirror&)>;

    /// A mirror reporting to handlers; rcvbuf sets the monitor's receive buffer when not 0.
    explicit NetlinkMirror(Handlers handlers, int rcvbuf = 0)
        : NetlinkMirror(handed(std::move(handlers)), withBuffer(rcvbuf)) {}

    /// A mirror reporting to handlers, keeping what options say.
    NetlinkMirror(Handlers handlers, const Options& options) : NetlinkMirror(handed(std::move(handlers)), options) {}

    /// A mirror reporting to the handlers setup makes (see Setup).
    explicit NetlinkMirror(const Setup& setup) : NetlinkMirror(setup, Options()) {}

    /// A mirror reporting to the handlers setup makes, keeping what options
    /// say; it joins the notification groups of the tables it keeps only.
    NetlinkMirror(const Setup& setup, const Options& options) : client(strictSocket()) {
        choose(setup(*this), options);
        monitor = monitorSocket(groups(keptTables, routeFamily), options.rcvbuf, (keptTables & NEIGHBOURS) != 0);
    }

    /// A mirror on the given channels: notifications (received with
    /// MSG_DONTWAIT) and requests (dumps). A test hands in stand-ins.
    NetlinkMirror(Handlers handlers, std::unique_ptr<NetlinkChannel> notifications,
                  std::unique_ptr<NetlinkChannel> requests)
        : NetlinkMirror(handed(std::move(handlers)), std::move(notifications), std::move(requests), Options()) {}

    /// The same, keeping what options say.
    NetlinkMirror(Handlers handlers, std::unique_ptr<NetlinkChannel> notifications,
                  std::unique_ptr<NetlinkChannel> requests, const Options& options)
        : NetlinkMirror(handed(std::move(handlers)), std::move(notifications), std::move(requests), options) {}

    /// The same, with the handlers setup makes, keeping what options say.
    NetlinkMirror(const Setup& setup, std::unique_ptr<NetlinkChannel> notifications,
                  std::unique_ptr<NetlinkChannel> requests, const Options& options)
        : monitor(std::move(notifications)), client(std::move(requests)) {
        if (!monitor) {
            sys::reject(EINVAL, VELK_HERE, "No notification channel");
        }
        choose(setup(*this), options);
    }
    NetlinkMirror(const NetlinkMirror&) = delete;
    NetlinkMirror& operator=(const NetlinkMirror&) = delete;
    /// Leaves the attached loop, if any, then closes the descriptors; also
    /// from one of its own callbacks, which then returns to a caller that
    /// touches nothing of the mirror (a run() in progress returns).
    ~NetlinkMirror() override {
        *alive = false;
        detach();
        if (own) {
            own->stop();
        }
    }

    /// Reads every table (the monitor already listens, so nothing is missed).
    /// Before or after attach(), as suits the caller.
    void start() {
        guarded([this] {
            dirty = ALL;
            thenRetry([this] { refresh(false); });
        });
    }

    /// Follows notifications on loop from now on: the monitor is watched
    /// there, and the re-reads that are due run as deferred work or after a
    /// one-shot timer. A mirror follows on one loop at a time: attaching
    /// again leaves the loop of before.
    void attach(EventLoop& loop) {
        detach();
        if (monitor->descriptor() < 0) {
            sys::reject(EINVAL, VELK_HERE, "The notification channel has no descriptor");
        }
        watched = loop.io(monitor->descriptor(), EventLoop::READABLE, [this](uint32_t) { follow(); });
        attachedTo = &loop;
        retryLater();
    }

    /// Stops following on the attached loop (also from inside one of its
    /// callbacks); false when the mirror was not attached.
    bool detach() {
        if (attachedTo == nullptr) {
            return false;
        }
        attachedTo = nullptr;
        retryTimer.reset();
        watched.reset();
        return true;
    }

    /// True while attached to a loop (run() attaches to its own).
    bool attached() const { return attachedTo != nullptr; }

    /// The descriptor to watch for readable (then call receive()).
    int descriptor() const { return monitor->descriptor(); }

    /// Kept for one release: receive().
    void onReadable() { receive(); }

    /// Receives what is ready on the monitor and reads again what the kernel
    /// changed in silence (also when nothing is ready and pending() or
    /// nextDueMs() says so).
    void receive() {
        guarded([this] { receiveNow(); });
    }

    /// Follows notifications until stop(), attached to a loop of its own
    /// (made at the first run()); the mirror must not be attached to another
    /// loop meanwhile.
    void run() {
        assert(attachedTo == nullptr);
        if (!own) {
            own = std::make_shared<EventLoop>();
            ownLoop.store(own.get());
        }
        if (stopAsked.exchange(false)) {
            own->stop(); // asked before the loop was there
        }
        attach(*own);
        // Held here: a callback may destroy the mirror, which stops the loop.
        std::shared_ptr<EventLoop> loop = own;
        struct Leave {
            NetlinkMirror* mirror;
            std::shared_ptr<bool> token;
            ~Leave() {
                if (*token) {
                    mirror->detach();
                    mirror->stopAsked.store(false);
                }
            }
        } leave{this, alive};
        loop->run();
    }

    /// Makes run() return at once (or the next run(), when none is running);
    /// safe from any thread and from a signal handler. A loop the mirror was
    /// attached to is stopped with its own stop().
    void stop() noexcept {
        stopAsked.store(true);
        if (EventLoop* loop = ownLoop.load()) {
            loop->stop();
        }
    }

    /// How long to wait before reading again a table that changed under its dump.
    static constexpr int RETRY_MS = 20;

    /// True when a re-read must be done soon (a table changed while it was
    /// read): call receive() after RETRY_MS even if nothing is ready.
    bool pending() const { return (dirty & keptTables) != 0 || !targets.empty() || resyncDue; }

    /// Milliseconds until a delayed re-read is due (call receive() then),
    /// -1 when none is planned.
    long nextDueMs() const {
        if (later.empty()) {
            return -1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(later.front().first - now()).count();
        return left > 0 ? static_cast<long>(left) : 0;
    }

    /// The links.
    const LinkTable& links() const { return linkTable; }
    /// The addresses.
    const AddressTable& addresses() const { return addressTable; }
    /// The routes.
    const RouteTable& routes() const { return routeTable; }
    /// The neighbours, proxy entries included.
    const NeighbourTable& neighbours() const { return neighbourTable; }
    /// The next-hop objects.
    const NexthopTable& nexthops() const { return nexthopTable; }
    /// The policy-routing rules.
    const RuleTable& rules() const { return ruleTable; }
    /// The tables kept (Table bits); the others stay empty.
    unsigned tables() const { return keptTables; }
    /// How often lost events forced a full re-read.
    size_t resyncCount() const { return resyncs; }
    /// How often part of a table was read again because the kernel changed it in silence.
    size_t redumpCount() const { return redumps; }
    /// The name of a link, "" when unknown (valid until the link table changes).
    const std::string& linkName(uint32_t ifindex) const {
        static const std::string none;
        auto found = linkTable.find(static_cast<int32_t>(ifindex));
        return found != linkTable.end() ? found->second.ifname : none;
    }

    /// The entry of a message that belongs in the mirror's tables, or null:
    /// not a bridge's view of a port, not a forwarding entry, not a cached
    /// or multicast route.
    static const NetlinkLinkEntry* mirroredLink(const NetlinkEvent& e) {
        return e.kind() == NetlinkEvent::LINK && e.link().family != AF_BRIDGE ? &e.link() : nullptr;
    }
    /// An address message's entry, or null (see mirroredLink()).
    static const NetlinkAddressEntry* mirroredAddress(const NetlinkEvent& e) {
        return e.kind() == NetlinkEvent::ADDRESS ? &e.address() : nullptr;
    }
    /// A route message's entry, or null: not an IP route or a cached one.
    static const NetlinkRouteEntry* mirroredRoute(const NetlinkEvent& e) {
        if (e.kind() != NetlinkEvent::ROUTE) {
            return nullptr;
        }
        const NetlinkRouteEntry& route = e.route();
        bool mirrored = (route.family == AF_INET || route.family == AF_INET6) && (route.flags & RTM_F_CLONED) == 0;
        return mirrored ? &route : nullptr;
    }
    /// An IP neighbour message's entry, or null: not a forwarding entry.
    static const NetlinkNeighbourEntry* mirroredNeighbour(const NetlinkEvent& e) {
        return e.kind() == NetlinkEvent::NEIGHBOUR && e.neighbour().ip() ? &e.neighbour() : nullptr;
    }
    /// A next-hop message's entry, or null (see mirroredLink()).
    static const NetlinkNexthopEntry* mirroredNexthop(const NetlinkEvent& e) {
        return e.kind() == NetlinkEvent::NEXTHOP ? &e.nexthop() : nullptr;
    }
    /// An IP rule message's entry, or null.
    static const NetlinkRuleEntry* mirroredRule(const NetlinkEvent& e) {
        return e.kind() == NetlinkEvent::RULE && (e.rule().family == AF_INET || e.rule().family == AF_INET6) ? &e.rule()
                                                                                                             : nullptr;
    }

    /// How often a watched link's neighbours are read again: the kernel
    /// makes and changes some without a notification.
    static constexpr int NEIGHBOUR_POLL_MS = 500;
    /// How long a link's neighbours are watched after it comes up, its
    /// carrier or state changes or an IPv6 address of it changes: the
    /// kernel makes its multicast neighbours (NOARP) as it sends its first
    /// solicitations and reports, measured up to 15 s later (lo's too when
    /// a link comes up: a tunnel sends to a local address).
    static constexpr int NEIGHBOUR_WATCH_MS = 20000;
    /// How long a link's neighbours are watched after a neighbour
    /// notification there, a change found by reading them, or an IPv6
    /// multicast group joined or left there: entries made FAILED or
    /// INCOMPLETE, FAILED ones made INCOMPLETE again, entries the kernel
    /// makes as it sends and proxy entries come without a word.
    static constexpr int NEIGHBOUR_ACTIVITY_MS = 5000;
    /// After a link's state changes, its neighbours are also read again at
    /// twice the watch, doubling up to this, until it holds its ff02::2 entry:
    /// router solicitations go on with a doubling interval that a carrier
    /// change does not restart, and the next one makes the entry.
    static constexpr int SOLICITATION_MAX_MS = 3600 * 1000;

protected:
    /// The clock of the delayed re-reads.
    using Clock = std::chrono::steady_clock;
    /// Now on that clock; a test that must see the re-reads come due steps its own.
    virtual Clock::time_point now() const { return Clock::now(); }

private:
    // One part of a table to read again: routes of a family (0: all), table
    // (0: all), through a link (0: any), to one prefix or with one nhid when
    // asked; or the neighbours of a link; or one link.
    struct Reread {
        Table table = ROUTES;
        uint8_t family = AF_UNSPEC;
        uint32_t routeTable = 0;
        uint32_t ifindex = 0;
        bool byPrefix = false;
        NetlinkRouteEntry::Prefix prefix;
        uint32_t nhid = 0;
        bool untilSolicited = false; // neighbours: dropped once the link has ff02::2

        bool operator==(const Reread& o) const {
            return table == o.table && family == o.family && routeTable == o.routeTable && ifindex == o.ifindex &&
                   byPrefix == o.byPrefix && (!byPrefix || prefix == o.prefix) && nhid == o.nhid &&
                   untilSolicited == o.untilSolicited;
        }
        bool covers(const NetlinkRouteEntry& r) const {
            return (family == AF_UNSPEC || r.family == family) && (routeTable == 0 || r.table == routeTable) &&
                   (ifindex == 0 || r.usesLink(ifindex)) && (!byPrefix || r.prefix() == prefix) &&
                   (nhid == 0 || r.nhid == nhid);
        }
    };

    static Setup handed(Handlers handlers) {
        return [handlers](NetlinkMirror&) { return handlers; };
    }

    static Options withBuffer(int rcvbuf) {
        Options options;
        options.rcvbuf = rcvbuf;
        return options;
    }

    void choose(Handlers handlers, const Options& options) {
        keptTables = tablesFor(handlers, options.tables);
        routeFamily = options.routeFamily;
        routeTableId = options.routeTable;
        routeAccepts = options.routeFilter;
        pollAllNeighbours = options.pollNeighbours;
        on = std::make_shared<const Handlers>(std::move(handlers));
    }

    // A route of the family and table asked for.
    bool wantedRoute(const NetlinkRouteEntry& route) const {
        return (routeFamily == AF_UNSPEC || route.family == routeFamily) &&
               (routeTableId == 0 || route.table == routeTableId) && (!routeAccepts || routeAccepts(route));
    }

    // The table an event belongs in, 0 when none of the mirror's.
    static unsigned tableOf(const NetlinkEvent& event) {
        switch (event.kind()) {
        case NetlinkEvent::LINK:
            return LINKS;
        case NetlinkEvent::ADDRESS:
            return ADDRESSES;
        case NetlinkEvent::ROUTE:
            return ROUTES;
        case NetlinkEvent::NEIGHBOUR:
        case NetlinkEvent::MULTICAST: // tells of proxy entries
            return NEIGHBOURS;
        case NetlinkEvent::NEXTHOP:
            return NEXTHOPS;
        case NetlinkEvent::RULE:
            return RULES;
        default:
            return 0;
        }
    }

    // The notification socket; with the IPv6 groups joined for a mirror of
    // neighbours: a proxy entry added or deleted, which is not notified,
    // joins or leaves one. Older kernels lack the group.
    static std::unique_ptr<NetlinkRouteSocket> monitorSocket(const std::vector<unsigned>& groups, int rcvbuf,
                                                             bool multicast) {
        auto socket = std::make_unique<NetlinkRouteSocket>(groups, true, rcvbuf);
        if (multicast) {
            try {
                socket->join(NetlinkEvent::IPV6_MULTICAST_GROUP);
            } catch (const Exception& e) {
                if (e.getErrno() != EINVAL) {
                    throw;
                }
            }
        }
        return socket;
    }

    static std::unique_ptr<NetlinkChannel> strictSocket() {
        auto socket = std::make_unique<NetlinkRouteSocket>();
        // Without it the kernel ignores a dump's filters: the answers hold more, still right.
        (void)socket->setStrictChecking(true);
        return socket;
    }

    // True when it reported a difference (before the callback, the entry
    // replaced is passed to before, if given).
    template <typename Map, typename Entry, typename Handler, typename Before = std::nullptr_t>
    bool put(Map& table, const typename Map::key_type& key, const Entry& entry, const Handler& handler,
             const Before& before = nullptr) {
        auto found = table.find(key);
        if (found == table.end()) {
            table.emplace(key, entry);
            notify(handler, ADD, entry);
            return true;
        }
        if (found->second == entry) {
            return false;
        }
        if constexpr (!std::is_null_pointer_v<Before>) {
            before(found->second);
        }
        found->second = entry;
        notify(handler, CHANGE, entry);
        return true;
    }

    template <typename Map, typename Handler>
    bool drop(Map& table, const typename Map::key_type& key, const Handler& handler) {
        auto found = table.find(key);
        if (found == table.end()) {
            return false;
        }
        erase(table, found, handler);
        return true;
    }

    // Erases one entry and reports it; the entry after it.
    template <typename Map, typename Handler>
    typename Map::iterator erase(Map& table, typename Map::iterator at, const Handler& handler) {
        auto entry = std::move(at->second);
        at = table.erase(at);
        notify(handler, REMOVE, entry);
        return at;
    }

    template <typename Map, typename Pred, typename Handler>
    void dropIf(Map& table, const Pred& pred, const Handler& handler) {
        for (auto it = table.begin(); it != table.end();) {
            it = pred(it->second) ? erase(table, it, handler) : std::next(it);
        }
    }

    // Keeps the handlers and the monitor for as long as work runs: a callback
    // that destroyed the mirror ends it with Gone, caught here; what the
    // callback threw, if anything, goes on to the caller.
    template <typename Work> void guarded(const Work& work) {
        std::shared_ptr<const Handlers> handlers = on;
        std::shared_ptr<NetlinkChannel> channel = monitor; // its datagram may be in hand
        try {
            work();
        } catch (const Gone& gone) {
            if (gone.error) {
                std::rethrow_exception(gone.error);
            }
        }
    }

    // Calls a handler, if set; throws Gone when it destroyed the mirror, so
    // that nothing of it is touched on the way out.
    template <typename Handler, typename... Args> void notify(const Handler& handler, const Args&... args) {
        if (!handler) {
            return;
        }
        std::shared_ptr<bool> token = alive;
        try {
            handler(args...);
        } catch (...) {
            if (!*token) {
                throw Gone{std::current_exception()};
            }
            throw;
        }
        if (!*token) {
            throw Gone{};
        }
    }

    void receiveNow() {
        std::shared_ptr<bool> token = alive;
        // The rest of a datagram is still handed over after a callback
        // threw (Gone too); once the mirror is gone it goes nowhere. A loss
        // is kept by the mirror, so that a callback throwing after it in
        // the same call does not make it forgotten.
        NetlinkMonitorSocket::readReady(*monitor, [&](const NetlinkEvent& event) {
            if (*token && apply(event)) {
                resyncDue = true;
            }
        });
        if (resyncDue) {
            resyncDue = false;
            resync();
        }
        refresh(true);
    }

    // Events were lost: every table is read again.
    void resync() {
        // What is still queued predates the dump about to be taken.
        while (NetlinkMonitorSocket::readReady(*monitor, [this](const NetlinkEvent& event) { heardGone(event); }) > 0) {
        }
        // The kernel drops the newest messages when the queue is full: a
        // removal heard up to here may have been undone by one of them.
        lossHeard = now();
        resyncs++;
        dirty = ALL;
        targets.clear();
        changedParts.clear();
        notify(on->resync);
    }

    // The part that reads a neighbour or route again: a link's neighbours;
    // the routes of a family and table through a link (all of them when
    // the route has no link).
    static Reread scopeOf(const NetlinkNeighbourEntry& n) {
        Reread part;
        part.table = NEIGHBOURS;
        part.ifindex = n.ifindex;
        return part;
    }
    static Reread scopeOf(const NetlinkRouteEntry& r) {
        Reread part;
        part.family = r.family;
        part.routeTable = r.table;
        part.ifindex = r.oif != 0 ? r.oif : r.nexthops().empty() ? 0 : r.nexthops().front().ifindex;
        return part;
    }

    // Notes the part of an entry a re-read just reported (only neighbours
    // and routes come in bursts; the other tables' notifications are applied
    // as they come).
    template <typename Entry> void touched(const Entry& entry) {
        if constexpr (std::is_same_v<Entry, NetlinkNeighbourEntry> || std::is_same_v<Entry, NetlinkRouteEntry>) {
            Reread part = scopeOf(entry);
            if (changedParts.empty() || !(changedParts.back() == part)) {
                if (std::find(changedParts.begin(), changedParts.end(), part) == changedParts.end()) {
                    changedParts.push_back(part);
                }
            }
        }
    }

    // Notifications queued behind a re-read that reported changes may be
    // older than what it read: applied, they would print an entry going
    // back and forth. One about a part the re-read changed is left, and
    // that part read again; the others are applied.
    void settle() {
        if (changedParts.empty()) {
            return;
        }
        std::vector<Reread> parts;
        parts.swap(changedParts);
        if (!disturbed()) {
            return;
        }
        auto changed = [&](const Reread& part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
        bool lost = false;
        std::shared_ptr<bool> token = alive;
        while (!lost && NetlinkMonitorSocket::readReady(*monitor, [&](const NetlinkEvent& event) {
                            if (!*token || lost) {
                                return;
                            }
                            if (const NetlinkNeighbourEntry* n = mirroredNeighbour(event)) {
                                if (changed(scopeOf(*n))) {
                                    heardGone(event);
                                    reread(scopeOf(*n));
                                    return;
                                }
                            } else if (const NetlinkRouteEntry* r = mirroredRoute(event)) {
                                if (changed(scopeOf(*r))) {
                                    heardGone(event);
                                    reread(scopeOf(*r));
                                    if ((event.flags() & NLM_F_REPLACE) != 0) {
                                        reread(routesTo(*r)); // the route it replaced may be elsewhere
                                    }
                                    return;
                                }
                            }
                            lost = apply(event) || lost;
                        }) > 0) {
        }
        if (lost) {
            resync();
        }
    }

    void follow() {
        guarded([this] { thenRetry([this] { receiveNow(); }); });
    }

    // Runs work, then sets the retry timer to match what is due, also when
    // a callback threw: the loop may be run again and must not stall.
    template <typename Work> void thenRetry(const Work& work) {
        try {
            work();
        } catch (const Gone&) {
            throw;
        } catch (...) {
            retryLater();
            throw;
        }
        retryLater();
    }

    // Keeps one registration on the attached loop for the next re-read
    // due: deferred work when it is due now, else a one-shot timer.
    void retryLater() {
        if (attachedTo == nullptr) {
            return;
        }
        long wait = pending() ? RETRY_MS : nextDueMs();
        if (wait < 0) {
            retryTimer.reset();
            return;
        }
        Clock::time_point when = now() + std::chrono::milliseconds(wait);
        if (retryTimer && retryAt <= when) {
            return;
        }
        retryAt = when;
        if (wait == 0) {
            retryTimer = attachedTo->defer([this] { follow(); });
        } else {
            retryTimer = attachedTo->timer(std::chrono::milliseconds(wait), std::chrono::milliseconds(0),
                                           [this](uint64_t) { follow(); });
        }
    }

    void reread(const Reread& asked) {
        Reread part;
        if (!kept(asked, part)) {
            return;
        }
        if (std::find(targets.begin(), targets.end(), part) == targets.end()) {
            targets.push_back(part);
        }
    }

    // The part of asked the mirror keeps, narrowed to the routes asked for
    // so that the kernel filters the dump; false when it keeps none of it.
    bool kept(const Reread& asked, Reread& part) const {
        part = asked;
        if ((keptTables & part.table) == 0) {
            return false;
        }
        if (part.table != ROUTES) {
            return true;
        }
        if ((routeFamily != AF_UNSPEC && part.family != AF_UNSPEC && part.family != routeFamily) ||
            (routeTableId != 0 && part.routeTable != 0 && part.routeTable != routeTableId)) {
            return false;
        }
        part.family = part.family != AF_UNSPEC ? part.family : routeFamily;
        part.routeTable = part.routeTable != 0 ? part.routeTable : routeTableId;
        return true;
    }

    void rereadLater(const Reread& asked, int delayMs) {
        Reread part;
        if (!kept(asked, part)) {
            return;
        }
        Clock::time_point when = now() + std::chrono::milliseconds(delayMs);
        for (const auto& planned : later) {
            auto gap = planned.first > when ? planned.first - when : when - planned.first;
            if (planned.second == part && gap <= std::chrono::milliseconds(250)) {
                return; // one read then serves both
            }
        }
        later.emplace_back(when, part);
        std::stable_sort(later.begin(), later.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }

    Reread oneLink(int32_t ifindex) const {
        Reread part;
        part.table = LINKS;
        part.ifindex = static_cast<uint32_t>(ifindex);
        return part;
    }

    // The two ends of a pair (veth) name each other, but an end hears
    // nothing when the other is made after it, moves away or comes back:
    // the end named is read again.
    void rereadPeer(const NetlinkLinkEntry& end) {
        auto peer = linkTable.find(static_cast<int32_t>(end.link));
        if (peer == linkTable.end() || peer->first == end.ifindex || peer->second.kind != end.kind) {
            return;
        }
        if (peer->second.link != static_cast<uint32_t>(end.ifindex) || peer->second.linkNetnsid >= 0) {
            reread(oneLink(peer->first));
        }
    }

    void rereadPeers(int32_t gone) {
        auto end = linkTable.find(gone);
        for (const auto& item : linkTable) {
            if (item.second.link == static_cast<uint32_t>(gone) && item.first != gone && item.second.linkNetnsid < 0 &&
                end != linkTable.end() && item.second.kind == end->second.kind) {
                reread(oneLink(item.first));
            }
        }
    }

    Reread routesOf(uint8_t family, uint32_t ifindex) const {
        Reread part;
        part.family = family;
        part.ifindex = ifindex;
        return part;
    }

    Reread routesTo(const NetlinkRouteEntry& route) const {
        Reread part;
        part.family = route.family;
        part.routeTable = route.table;
        part.byPrefix = true;
        part.prefix = route.prefix();
        return part;
    }

    // A link's state changed (now) or an IPv6 address of it (not now).
    void neighboursOf(uint32_t ifindex, bool now) {
        Reread part;
        part.table = NEIGHBOURS;
        part.ifindex = ifindex;
        if (now) {
            reread(part);
        }
        watchNeighbours(ifindex, NEIGHBOUR_WATCH_MS);
        if (!now) {
            return;
        }
        // A plan made from now covers all an older one would.
        part.untilSolicited = true;
        unplan(part);
        for (long delay = 2L * NEIGHBOUR_WATCH_MS; delay <= SOLICITATION_MAX_MS; delay *= 2) {
            rereadLater(part, static_cast<int>(delay));
        }
    }

    // Reads a link's neighbours every NEIGHBOUR_POLL_MS for forMs from now
    // (or longer, when watched so already).
    void watchNeighbours(uint32_t ifindex, int forMs) {
        if ((keptTables & NEIGHBOURS) == 0) {
            return;
        }
        Clock::time_point until = now() + std::chrono::milliseconds(forMs);
        auto found = neighbourWatch.find(ifindex);
        if (found == neighbourWatch.end()) {
            neighbourWatch.emplace(ifindex, until);
        } else if (found->second < until) {
            found->second = until;
        }
        Reread part;
        part.table = NEIGHBOURS;
        part.ifindex = ifindex;
        if (std::none_of(later.begin(), later.end(), [&](const auto& planned) { return planned.second == part; })) {
            rereadLater(part, NEIGHBOUR_POLL_MS);
        }
    }

    // A link's neighbours were just read: a watched link is read again
    // shortly (watched for longer when the read found a change), until its
    // watch ends.
    void watchedRead(uint32_t ifindex) {
        auto found = neighbourWatch.find(ifindex);
        if (found == neighbourWatch.end()) {
            return;
        }
        Reread part;
        part.table = NEIGHBOURS;
        part.ifindex = ifindex;
        if (std::find(changedParts.begin(), changedParts.end(), part) != changedParts.end()) {
            watchNeighbours(ifindex, NEIGHBOUR_ACTIVITY_MS);
        } else if (found->second <= now() && !pollAllNeighbours) {
            neighbourWatch.erase(found);
        } else {
            watchNeighbours(ifindex, 0);
        }
    }

    // After a whole read: a link that is up without its ff02::2 entry may
    // have come up just before (or while events were lost), its multicast
    // neighbours still to come.
    void watchUnsolicited() {
        for (const auto& item : linkTable) {
            const NetlinkLinkEntry& link = item.second;
            uint32_t ifindex = static_cast<uint32_t>(item.first);
            if (pollAllNeighbours || (link.up() && (link.flags & IFF_LOOPBACK) == 0 && !solicited(ifindex))) {
                watchNeighbours(ifindex, NEIGHBOUR_WATCH_MS);
            }
        }
    }

    // A link gone: nothing of its neighbours is read again.
    void unwatchNeighbours(uint32_t ifindex) {
        neighbourWatch.erase(ifindex);
        later.erase(
            std::remove_if(later.begin(), later.end(),
                           [&](const auto& p) { return p.second.table == NEIGHBOURS && p.second.ifindex == ifindex; }),
            later.end());
    }

    // The loopback link's index, 0 when unknown.
    uint32_t loopback() const {
        for (const auto& item : linkTable) {
            if ((item.second.flags & IFF_LOOPBACK) != 0) {
                return static_cast<uint32_t>(item.first);
            }
        }
        return 0;
    }

    void unplan(const Reread& part) {
        later.erase(std::remove_if(later.begin(), later.end(), [&](const auto& p) { return p.second == part; }),
                    later.end());
    }

    bool solicited(uint32_t ifindex) const {
        static const NetAddress routers = NetAddress::fromText("ff02::2");
        return std::any_of(neighbourTable.begin(), neighbourTable.end(), [&](const auto& item) {
            return item.second.ifindex == ifindex && item.second.dst == routers;
        });
    }

    // Applies one notification; true when events were lost.
    //
    // What the kernel changes without a notification, and the notification
    // before it that makes the mirror read again just that part:
    //  - carrier lost or back on a link (its link message): the routes
    //    through it gain or lose the linkdown flag -> its routes;
    //  - a link set down (its link message): its IPv4 routes go -> its routes;
    //  - a link up, or an IPv6 address of it added or done with DAD (their
    //    messages): the kernel makes its multicast neighbours (NOARP) as it
    //    sends, ff02::2 with the first router solicitation, up to 1 s after
    //    DAD -> its neighbours, now and every NEIGHBOUR_POLL_MS for NEIGHBOUR_WATCH_MS;
    //  - a link's carrier lost or back, or the link set down or up (its
    //    message): the NOARP entries flushed then come back with the next
    //    solicitation of a schedule that goes on (measured 4.3 s after a
    //    carrier loss, 11-15 s after its return), even without carrier ->
    //    its neighbours, then again at doubling delays until it has ff02::2;
    //  - a link set down (its link message): its proxy entries go -> its
    //    neighbours;
    //  - proxy entries added or deleted, entries made FAILED or INCOMPLETE,
    //    FAILED ones made INCOMPLETE, entries made as the kernel sends: no
    //    message at all (an IPv6 proxy joins or leaves a multicast group,
    //    which is told) -> the link's neighbours, every NEIGHBOUR_POLL_MS
    //    while it is watched (see watchNeighbours());
    //  - a link deleted or moved away (RTM_DELLINK): the routes through it
    //    go -> dropped here, multipath ones read again by prefix; its
    //    neighbours, proxy entries too -> dropped here;
    //  - an address removed (RTM_DELADDR): routes with it as source go
    //    (IPv4) or lose it (IPv6), and with a link's last IPv4 address all
    //    its IPv4 routes go -> those routes;
    //  - a link's state changed or deleted, a next-hop object changed or
    //    removed: next-hop groups and the routes that use them change ->
    //    the next-hop table and the routes with that nhid;
    //  - a route replaced (NLM_F_REPLACE): the one it replaced goes, and
    //    which one only the kernel knows when several share the prefix ->
    //    the routes to that prefix;
    //  - a link's root qdisc added, replaced or deleted (a qdisc message):
    //    the link's qdisc -> that link;
    //  - one end of a pair (veth) made, moved away or back (its link
    //    message or removal): the other end's link and link_netnsid -> the
    //    other end;
    //  - an IPv6 address's valid lifetime changed (its message): its prefix
    //    route's expiry -> the IPv6 routes of its link;
    //  - a group's member dropped with its link's carrier or the link: the
    //    routes on the group stay, on the members left -> read with the
    //    link's routes, looked for in the whole family.
    bool apply(const NetlinkEvent& event) {
        unsigned table = tableOf(event);
        if (table != 0 && (keptTables & table) == 0) {
            return false; // a channel handed in may carry groups not asked for
        }
        heardGone(event);
        switch (event.kind()) {
        case NetlinkEvent::LINK:
            applyLink(event);
            return false;
        case NetlinkEvent::ADDRESS:
            applyAddress(event);
            return false;
        case NetlinkEvent::ROUTE:
            applyRoute(event);
            return false;
        case NetlinkEvent::NEIGHBOUR:
            if (mirroredNeighbour(event) != nullptr) {
                if (event.removed()) {
                    drop(neighbourTable, event.neighbour().key(), on->neighbour);
                } else {
                    put(neighbourTable, event.neighbour().key(), event.neighbour(), on->neighbour);
                }
                if (linkTable.count(static_cast<int32_t>(event.neighbour().ifindex)) != 0) {
                    watchNeighbours(event.neighbour().ifindex, NEIGHBOUR_ACTIVITY_MS);
                }
            }
            return false;
        case NetlinkEvent::NEXTHOP:
            applyNexthop(event);
            return false;
        case NetlinkEvent::RULE:
            if (const NetlinkRuleEntry* rule = mirroredRule(event)) {
                if (event.removed()) {
                    drop(ruleTable, rule->key(), on->rule);
                } else {
                    put(ruleTable, rule->key(), *rule, on->rule);
                }
            }
            return false;
        case NetlinkEvent::QDISC:
            if (event.qdisc().root() && linkTable.count(event.qdisc().ifindex) != 0) {
                reread(oneLink(event.qdisc().ifindex));
            }
            return false;
        case NetlinkEvent::MULTICAST:
            if (linkTable.count(static_cast<int32_t>(event.address().ifindex)) != 0) {
                Reread part;
                part.table = NEIGHBOURS;
                part.ifindex = event.address().ifindex;
                reread(part);
                watchNeighbours(part.ifindex, NEIGHBOUR_ACTIVITY_MS);
            }
            return false;
        case NetlinkEvent::OVERRUN:
            return true;
        default:
            return false;
        }
    }

    void applyLink(const NetlinkEvent& event) {
        if (mirroredLink(event) == nullptr) {
            return;
        }
        const NetlinkLinkEntry& link = event.link();
        const uint32_t ifindex = static_cast<uint32_t>(link.ifindex);
        if (event.removed()) {
            // Also when the link was never held: a notification older than
            // the first read may have added what went with it.
            auto onlyThere = [&](const NetlinkRouteEntry& r) { return r.nexthops().empty() && r.oif == ifindex; };
            for (const auto& item : routeTable) {
                if (!onlyThere(item.second) && item.second.usesLink(ifindex)) {
                    reread(routesTo(item.second));
                }
            }
            dirty |= NEXTHOPS;
            rereadPeers(link.ifindex);
            unwatchNeighbours(ifindex);
            // Its neighbours went with it; the proxies without a word. They
            // go first, so that their lines can still name the link. Should
            // a callback throw on the way, the rest of the removal is left to
            // whole reads of these tables (the link is dropped last there too).
            try {
                dropIf(
                    neighbourTable, [&](const NetlinkNeighbourEntry& n) { return n.ifindex == ifindex; },
                    on->neighbour);
                dropIf(routeTable, onlyThere, on->route);
            } catch (const Gone&) {
                throw;
            } catch (...) {
                dirty |= LINKS | NEIGHBOURS | ROUTES;
                throw;
            }
            drop(linkTable, link.ifindex, on->link);
            return;
        }
        auto found = linkTable.find(link.ifindex);
        bool linkMoved = found == linkTable.end() || found->second.link != link.link ||
                         found->second.linkNetnsid != link.linkNetnsid;
        if (linkMoved && link.linkNetnsid < 0) {
            rereadPeer(link);
        }
        if (found != linkTable.end()) {
            const NetlinkLinkEntry& old = found->second;
            bool wentDown = old.up() && !link.up();
            bool cameUp = link.up() && (!old.up() || (!old.lowerUp() && link.lowerUp()));
            if (wentDown || old.lowerUp() != link.lowerUp()) {
                reread(routesOf(AF_UNSPEC, ifindex));
                dirty |= NEXTHOPS;
            }
            if (cameUp || wentDown || old.lowerUp() != link.lowerUp()) {
                neighboursOf(ifindex, true);
            }
            if (cameUp && loopback() != 0 && loopback() != ifindex) {
                watchNeighbours(loopback(), NEIGHBOUR_WATCH_MS);
            }
        } else if (link.up()) {
            neighboursOf(ifindex, true);
        } else if (pollAllNeighbours) {
            watchNeighbours(ifindex, NEIGHBOUR_WATCH_MS);
        }
        put(linkTable, link.ifindex, link, on->link);
    }

    void applyAddress(const NetlinkEvent& event) {
        const NetlinkAddressEntry& address = event.address();
        if (!event.removed()) {
            auto found = addressTable.find(address.key());
            if (address.family == AF_INET6 && found != addressTable.end() && found->second.valid != address.valid) {
                // Its prefix route's expiry follows, without a route message.
                reread(routesOf(AF_INET6, address.ifindex));
            }
            put(addressTable, address.key(), address, on->address);
            if (address.family == AF_INET6) {
                neighboursOf(address.ifindex, false);
            }
            return;
        }
        if (!drop(addressTable, address.key(), on->address)) {
            return;
        }
        for (const auto& item : routeTable) {
            const NetlinkRouteEntry& route = item.second;
            if (route.family == address.family && route.prefsrc == address.local) {
                reread(route.oif != 0 ? routesOf(route.family, route.oif) : routesTo(route));
            }
        }
        if (address.family == AF_INET) {
            bool last = true;
            for (const auto& item : addressTable) {
                if (item.second.family == AF_INET && item.second.ifindex == address.ifindex) {
                    last = false;
                    break;
                }
            }
            if (last) {
                reread(routesOf(AF_INET, address.ifindex));
            }
        }
    }

    void applyRoute(const NetlinkEvent& event) {
        if (mirroredRoute(event) == nullptr || !wantedRoute(event.route())) {
            return;
        }
        NetlinkRouteEntry route = event.route();
        if (route.nexthops().size() == 1) {
            // One hop told as RTA_MULTIPATH: the kernel holds and dumps it plainly.
            route.setPaths(route.paths());
        }
        auto key = route.key();
        if (event.removed()) {
            applyRouteRemoval(route, key);
            return;
        }
        auto found = routeTable.find(key);
        if ((event.flags() & NLM_F_REPLACE) != 0) {
            // The kernel replaced one route to the prefix, the first it holds.
            std::vector<RouteTable::iterator> others;
            for (auto it = routeTable.begin(); it != routeTable.end(); ++it) {
                if (it != found && it->second.prefix() == route.prefix()) {
                    others.push_back(it);
                }
            }
            if (found == routeTable.end() && others.size() == 1) {
                erase(routeTable, others[0], on->route);
            } else if (!others.empty()) {
                reread(routesTo(route));
            }
        } else if (found != routeTable.end() && route.mergesNexthops()) {
            // The merged route comes whole; keep the hops in the order the kernel holds them.
            std::vector<NetlinkRouteEntry::Nexthop> hops;
            std::vector<NetlinkRouteEntry::Nexthop> given = route.paths();
            for (const auto& hop : found->second.paths()) {
                for (const auto& now : given) {
                    if (now.samePath(hop)) {
                        hops.push_back(now);
                    }
                }
            }
            for (const auto& now : given) {
                if (std::none_of(hops.begin(), hops.end(), [&](const auto& h) { return h.samePath(now); })) {
                    hops.push_back(now);
                }
            }
            if (hops.size() == given.size()) {
                route.setPaths(hops);
            }
        }
        putRoute(key, route);
    }

    // Puts a route that may have been re-shaped (setPaths) since key was
    // taken: one hop without a gateway is no longer merged, so its key
    // changes; it moves there rather than sit under a key not its own.
    void putRoute(const RouteTable::key_type& key, const NetlinkRouteEntry& route) {
        auto ownKey = route.key();
        if (ownKey != key) {
            drop(routeTable, key, on->route);
        }
        put(routeTable, ownKey, route, on->route);
    }

    void applyRouteRemoval(const NetlinkRouteEntry& route, const RouteTable::key_type& key) {
        auto found = routeTable.find(key);
        if (found == routeTable.end()) {
            reread(routesTo(route));
            return;
        }
        if (!route.mergesNexthops()) {
            drop(routeTable, key, on->route);
            return;
        }
        // A delete of some of the merged route's hops: the rest stay.
        std::vector<NetlinkRouteEntry::Nexthop> hops = found->second.paths();
        for (const auto& gone : route.paths()) {
            auto at = std::find_if(hops.begin(), hops.end(), [&](const auto& h) { return h.samePath(gone); });
            if (at == hops.end()) {
                reread(routesTo(route));
                return;
            }
            hops.erase(at);
        }
        if (hops.empty()) {
            drop(routeTable, key, on->route);
            return;
        }
        NetlinkRouteEntry rest = found->second;
        rest.setPaths(hops);
        putRoute(key, rest);
    }

    void applyNexthop(const NetlinkEvent& event) {
        const NetlinkNexthopEntry& nexthop = event.nexthop();
        auto found = nexthopTable.find(nexthop.id);
        bool changed =
            event.removed() ? found != nexthopTable.end() : found != nexthopTable.end() && found->second != nexthop;
        if (event.removed()) {
            drop(nexthopTable, nexthop.id, on->nexthop);
            dirty |= NEXTHOPS; // groups lose the member
        } else {
            put(nexthopTable, nexthop.id, nexthop, on->nexthop);
        }
        if (!changed) {
            return;
        }
        // Routes name it directly or through a group that holds it.
        std::vector<uint32_t> ids = {nexthop.id};
        for (const auto& item : nexthopTable) {
            if (item.second.hasMember(nexthop.id)) {
                ids.push_back(item.first);
            }
        }
        for (const auto& item : routeTable) {
            const NetlinkRouteEntry& route = item.second;
            if (route.nhid != 0 && std::find(ids.begin(), ids.end(), route.nhid) != ids.end()) {
                Reread part;
                part.family = route.family;
                part.routeTable = route.table;
                part.nhid = route.nhid;
                reread(part);
            }
        }
    }

    // Reads the dirty tables and the parts to read again, and reports the differences.
    void refresh(bool counted) {
        while (!later.empty() && later.front().first <= now()) {
            reread(later.front().second);
            later.erase(later.begin());
        }
        dirty &= keptTables;
        if (dirty == 0 && targets.empty()) {
            return;
        }
        // Taken off the pending work as each read completes: should a read or
        // a callback throw, what is not done stays pending for the next turn.
        unsigned tables = dirty;
        std::vector<Reread> parts;
        parts.swap(targets);
        dirty = 0;
        unsigned left = tables;
        size_t partsDone = 0;
        struct Keep {
            NetlinkMirror* mirror;
            std::shared_ptr<bool> token; // a callback may have destroyed the mirror
            const unsigned& left;
            const std::vector<Reread>& parts;
            const size_t& done;
            ~Keep() {
                if (!*token) {
                    return;
                }
                mirror->dirty |= left;
                for (size_t i = done; i < parts.size(); i++) {
                    mirror->reread(parts[i]);
                }
            }
        } keep{this, alive, left, parts, partsDone};
        if (counted) {
            redumps++;
        }
        auto all = [](const auto&) { return true; };
        // Links gone are removed last, so that their dependents' lines still name them.
        std::vector<int32_t> linksGone;
        if ((tables & LINKS) != 0) {
            reconcile(linkTable, LINKS, {NetlinkClient::dumpRequest(RTM_GETLINK)}, on->link, all, mirroredLink,
                      &linksGone);
        }
        if ((tables & ADDRESSES) != 0) {
            reconcile(addressTable, ADDRESSES, {NetlinkClient::dumpRequest(RTM_GETADDR)}, on->address, all,
                      mirroredAddress);
            left &= ~ADDRESSES;
        }
        if ((tables & ROUTES) != 0) {
            reconcile(
                routeTable, ROUTES, {NetlinkClient::routeDumpRequest(routeFamily, routeTableId, 0)}, on->route,
                [this](const NetlinkRouteEntry& r) { return wantedRoute(r); }, mirroredRoute);
            left &= ~ROUTES;
        }
        if ((tables & NEIGHBOURS) != 0) {
            reconcile(neighbourTable, NEIGHBOURS,
                      {NetlinkClient::neighbourDumpRequest(AF_UNSPEC, 0, false),
                       NetlinkClient::neighbourDumpRequest(AF_UNSPEC, 0, true)},
                      on->neighbour, all, mirroredNeighbour);
            left &= ~NEIGHBOURS;
            watchUnsolicited();
        }
        if ((tables & NEXTHOPS) != 0) {
            reconcile(nexthopTable, NEXTHOPS, {NetlinkClient::dumpRequest(RTM_GETNEXTHOP)}, on->nexthop, all,
                      mirroredNexthop);
            left &= ~NEXTHOPS;
        }
        if ((tables & RULES) != 0) {
            reconcile(ruleTable, RULES, {NetlinkClient::dumpRequest(RTM_GETRULE)}, on->rule, all, mirroredRule);
            left &= ~RULES;
        }
        for (int32_t ifindex : linksGone) {
            drop(linkTable, ifindex, on->link);
        }
        left &= ~LINKS;
        for (; partsDone < parts.size(); partsDone++) {
            const Reread& part = parts[partsDone];
            if ((tables & part.table) != 0) {
                if (part.table == NEIGHBOURS) {
                    watchedRead(part.ifindex);
                }
                continue; // read whole just now
            }
            if (part.table == LINKS) {
                rereadLink(part.ifindex);
            } else if (part.table == NEIGHBOURS) {
                reconcile(
                    neighbourTable, part,
                    {NetlinkClient::neighbourDumpRequest(AF_UNSPEC, part.ifindex, false),
                     NetlinkClient::neighbourDumpRequest(AF_UNSPEC, part.ifindex, true)},
                    on->neighbour, [&](const NetlinkNeighbourEntry& n) { return n.ifindex == part.ifindex; },
                    mirroredNeighbour);
                if (part.untilSolicited && solicited(part.ifindex)) {
                    unplan(part);
                }
                watchedRead(part.ifindex);
            } else {
                rereadRoutes(part);
            }
        }
        settle();
    }

    // Reads one link again, as if the kernel had sent it; nothing when it is
    // gone (its removal comes as a message of its own).
    void rereadLink(uint32_t ifindex) {
        if (linkTable.count(static_cast<int32_t>(ifindex)) == 0) {
            return;
        }
        try {
            client.get(NetlinkClient::linkRequest(static_cast<int32_t>(ifindex)), [&](const NetlinkEvent& event) {
                const NetlinkLinkEntry* link = mirroredLink(event);
                if (link != nullptr && link->ifindex == static_cast<int32_t>(ifindex) && !event.removed()) {
                    applyLink(event);
                }
            });
        } catch (const Exception& e) {
            if (e.getErrno() != ENODEV) {
                throw;
            }
        }
    }

    // Reads a part of the route table again. A route through a link's dump
    // that the table shares with other links (a next-hop group, several
    // hops) may have left that link alone, as when the kernel drops a group's
    // member without a word: such routes are then looked for in the whole
    // family, so that they change rather than go.
    void rereadRoutes(const Reread& part) {
        std::vector<RouteTable::key_type> shared;
        if (part.ifindex != 0) {
            for (const auto& item : routeTable) {
                if (sharesLinks(item.second) && part.covers(item.second)) {
                    shared.push_back(item.first); // in key order
                }
            }
        }
        uint32_t oif = shared.empty() ? part.ifindex : 0;
        reconcile(
            routeTable, part, {NetlinkClient::routeDumpRequest(part.family, part.routeTable, oif)}, on->route,
            [&](const NetlinkRouteEntry& r) {
                return (part.covers(r) || (!shared.empty() && sharesLinks(r) &&
                                           std::binary_search(shared.begin(), shared.end(), r.key()))) &&
                       wantedRoute(r);
            },
            mirroredRoute);
    }

    static bool sharesLinks(const NetlinkRouteEntry& route) { return route.nhid != 0 || route.nexthops().size() > 1; }

    // Reads part of a table (what covers accepts) with the requests given
    // and makes the mirror's part equal to it. A whole table is the part
    // that covers everything.
    template <typename Map, typename Handler, typename Covers, typename Pick>
    void reconcile(Map& table, const Reread& part, const std::vector<NetlinkMessageBuilder>& requests,
                   const Handler& handler, const Covers& covers, const Pick& pick,
                   std::vector<typename Map::key_type>* gone = nullptr) {
        Map fresh;
        // A dump is no snapshot: what moved while it ran (a hash table that
        // grew, entries deleted before the point it resumes from) may be left
        // out. An entry missing from a dump the kernel changed under is gone
        // only when the next dump lacks it too; what any dump had is kept.
        for (int pass = 1;; pass++) {
            try {
                // Taken as the answer comes, never held whole; a dump the kernel
                // changed under is read again.
                for (int attempt = 1;; attempt++) {
                    bool whole = true;
                    for (const NetlinkMessageBuilder& request : requests) {
                        whole = client.dumpAsItComes(request, [&](const NetlinkEvent& event) {
                            // An answer that ignored the filter holds more than the part.
                            if (const auto* entry = pick(event)) {
                                if (covers(*entry)) {
                                    // Dumps come in key order nearly always: the hint
                                    // makes an insertion one comparison, not a search.
                                    // The later copy is the newer one.
                                    fresh.insert_or_assign(fresh.end(), entry->key(), *entry);
                                }
                            }
                        }) && whole;
                    }
                    if (whole || pass > 1) {
                        break;
                    }
                    if (attempt == NetlinkClient::MAX_DUMP_ATTEMPTS) {
                        sys::reject(EAGAIN, VELK_HERE, "The dump was interrupted %d times", attempt);
                    }
                    fresh.clear();
                }
            } catch (const Exception& e) {
                if (e.getErrno() == EAGAIN) {
                    // The table keeps changing under the dump: read it again shortly.
                    reread(part);
                    return;
                }
                // A link gone meanwhile has nothing left, and a kernel without
                // next-hop objects an empty table; anything else is a real failure.
                bool unsupported = part.table == NEXTHOPS && (e.getErrno() == EOPNOTSUPP || e.getErrno() == EINVAL ||
                                                              e.getErrno() == EAFNOSUPPORT);
                // A route table asked for by number that nothing made yet holds nothing.
                bool noTable = part.table == ROUTES && e.getErrno() == ENOENT;
                if (e.getErrno() != ENODEV && !unsupported && !noTable) {
                    throw;
                }
                break;
            }
            if (pass == CONFIRM_DUMPS || table.empty() || !disturbed() || !misses(table, fresh, covers)) {
                break;
            }
        }
        recheckHeardGone(fresh);
        if (table.empty()) {
            // The first read: no second copy of the table.
            table.swap(fresh);
            if (handler) {
                for (auto it = table.begin(); it != table.end(); ++it) {
                    try {
                        touched(it->second);
                        notify(handler, ADD, it->second);
                    } catch (const Gone&) {
                        throw;
                    } catch (...) {
                        // What was not reported is not held: the next read adds it.
                        table.erase(std::next(it), table.end());
                        throw;
                    }
                }
            }
            return;
        }
        for (auto it = table.begin(); it != table.end();) {
            if (covers(it->second) && fresh.count(it->first) == 0) {
                if (gone != nullptr) {
                    gone->push_back(it->first); // the caller removes it
                    ++it;
                    continue;
                }
                if (handler) {
                    touched(it->second);
                }
                it = erase(table, it, handler);
            } else {
                ++it;
            }
        }
        for (const auto& item : fresh) {
            if (!handler) {
                put(table, item.first, item.second, handler);
                continue;
            }
            using Entry = typename Map::mapped_type;
            if (put(table, item.first, item.second, handler, [&](const Entry& old) { touched(old); })) {
                touched(item.second);
            }
        }
    }

    // How many dumps at most confirm that an entry is gone.
    static constexpr int CONFIRM_DUMPS = 3;

    // True when notifications wait on the monitor: a table just read may
    // have changed under its dump. Without a descriptor (a stand-in) none is known.
    bool disturbed() const {
        pollfd ready{monitor->descriptor(), POLLIN, 0};
        return ready.fd >= 0 && sys::poll(&ready, 1, 0) > 0;
    }

    // True when the part of table that covers accepts holds an entry fresh lacks.
    template <typename Map, typename Covers>
    static bool misses(const Map& table, const Map& fresh, const Covers& covers) {
        return std::any_of(table.begin(), table.end(),
                           [&](const auto& item) { return covers(item.second) && fresh.count(item.first) == 0; });
    }

    // A dump is not always newer than the notifications heard before it (a
    // removal may be told before the entry leaves the kernel's table, and a
    // dump read over passes keeps what any pass had): one that still holds
    // an entry whose removal was heard lately is no proof, so its part is
    // read again shortly, until the removal is HEARD_GONE_MS old. Meanwhile
    // a route whose removal came after the last loss counts as gone: the
    // kernel tells of every route it makes, so one made again would have
    // been heard (a neighbour stays: the kernel makes some without a word).
    static constexpr int HEARD_GONE_MS = 2000;
    static constexpr int RECHECK_MS = 250;

    void heardGone(const NetlinkEvent& event) {
        if (!event.removed()) {
            // Made again: a dump holding it is no doubt.
            if (const NetlinkRouteEntry* r = routesGone.empty() ? nullptr : mirroredRoute(event)) {
                routesGone.erase(r->key());
            } else if (const NetlinkNeighbourEntry* n = neighboursGone.empty() ? nullptr : mirroredNeighbour(event)) {
                neighboursGone.erase(n->key());
            }
            return;
        }
        Clock::time_point at = now();
        if (at - goneSwept > std::chrono::milliseconds(HEARD_GONE_MS)) {
            forgetGone(routesGone);
            forgetGone(neighboursGone);
            goneSwept = at;
        }
        if (const NetlinkRouteEntry* r = mirroredRoute(event)) {
            routesGone[r->key()] = at;
        } else if (const NetlinkNeighbourEntry* n = mirroredNeighbour(event)) {
            neighboursGone[n->key()] = at;
        }
    }

    template <typename Map> void recheckHeardGone(Map& fresh) {
        using Entry = typename Map::mapped_type;
        if constexpr (std::is_same_v<Entry, NetlinkNeighbourEntry> || std::is_same_v<Entry, NetlinkRouteEntry>) {
            auto& gone = heardGoneOf(fresh);
            forgetGone(gone);
            for (const auto& item : gone) {
                auto found = fresh.find(item.first);
                if (found != fresh.end()) {
                    rereadLater(scopeOf(found->second), RECHECK_MS);
                    if constexpr (std::is_same_v<Entry, NetlinkRouteEntry>) {
                        if (item.second > lossHeard) {
                            fresh.erase(found);
                        }
                    }
                }
            }
        }
    }
    template <typename Gone> void forgetGone(Gone& gone) const {
        Clock::time_point old = now() - std::chrono::milliseconds(HEARD_GONE_MS);
        for (auto it = gone.begin(); it != gone.end();) {
            it = it->second < old ? gone.erase(it) : std::next(it);
        }
    }
    auto& heardGoneOf(const RouteTable&) { return routesGone; }
    auto& heardGoneOf(const NeighbourTable&) { return neighboursGone; }

    // A whole table as a part, so that reconcile's retry knows what to read again.
    template <typename Map, typename Handler, typename Covers, typename Pick>
    void reconcile(Map& table, Table which, const std::vector<NetlinkMessageBuilder>& requests, const Handler& handler,
                   const Covers& covers, const Pick& pick, std::vector<typename Map::key_type>* gone = nullptr) {
        Reread part;
        part.table = which;
        reconcileWhole(table, part, requests, handler, covers, pick, gone);
    }

    template <typename Map, typename Handler, typename Covers, typename Pick>
    void reconcileWhole(Map& table, const Reread& part, const std::vector<NetlinkMessageBuilder>& requests,
                        const Handler& handler, const Covers& covers, const Pick& pick,
                        std::vector<typename Map::key_type>* gone) {
        size_t before = targets.size();
        reconcile(table, part, requests, handler, covers, pick, gone);
        if (targets.size() > before) {
            // Interrupted: the whole table is read again, not a part of it.
            targets.resize(before);
            dirty |= part.table;
        }
    }

    // Thrown out of a callback that destroyed the mirror, with what the
    // callback threw; not an Exception, so no handler on the way takes it.
    struct Gone {
        std::exception_ptr error;
    };

    std::shared_ptr<bool> alive = std::make_shared<bool>(true); // false once destroyed
    std::shared_ptr<const Handlers> on;                         // shared with the calls out in progress
    std::shared_ptr<NetlinkChannel> monitor;                    // shared with a receive in progress
    NetlinkClient client;
    std::shared_ptr<EventLoop> own;           // run()'s loop, made at its first call
    std::atomic<EventLoop*> ownLoop{nullptr}; // the same, for stop() from anywhere
    std::atomic<bool> stopAsked{false};
    EventLoop* attachedTo = nullptr;
    EventLoop::Registration watched;    // the monitor on the attached loop
    EventLoop::Registration retryTimer; // the next re-read due there
    Clock::time_point retryAt{};
    unsigned dirty = 0;
    bool resyncDue = false; // events were lost: every table is read again
    std::vector<Reread> targets;
    std::vector<Reread> changedParts;                             // what the re-read under way reported, by part
    std::map<RouteTable::key_type, Clock::time_point> routesGone; // removals heard, and when
    std::map<NeighbourTable::key_type, Clock::time_point> neighboursGone; // removals heard, and when
    Clock::time_point goneSwept{};
    Clock::time_point lossHeard{}; // when the last resync drained the queue
    std::vector<std::pair<Clock::time_point, Reread>> later;
    std::map<uint32_t, Clock::time_point> neighbourWatch; // links whose neighbours are read often, and until when
    size_t resyncs = 0;
    size_t redumps = 0;
    unsigned keptTables = ALL;
    uint8_t routeFamily = AF_UNSPEC;                            // of the routes kept, AF_UNSPEC: all
    uint32_t routeTableId = 0;                                  // of the routes kept, 0: all
    std::function<bool(const NetlinkRouteEntry&)> routeAccepts; // of those, the routes kept when set
    bool pollAllNeighbours = false;                             // every link watched for good
    LinkTable linkTable;
    AddressTable addressTable;
    RouteTable routeTable;
    NeighbourTable neighbourTable;
    NexthopTable nexthopTable;
    RuleTable ruleTable;
};

} // namespace VELK
