// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/detail/Mutex.h>
#include <velk++/detail/WakeUp.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/sys/System.h>
#include <velk++/TimerDescriptor.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/kcmp.h>
#include <memory>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace VELK {

/// One thread's event loop on epoll: descriptors with callbacks for readable
/// and writable, one-shot and periodic timers (one timerfd each), signals
/// (one signalfd), work deferred to the next turn and work posted from other
/// threads, dispatched by run() until stop().
///
/// Every source is registered by io(), timer(), signal() or defer(), which
/// return a move-only Registration; destroying or reset()ing it unregisters.
/// An owner holds its FileDescriptor and its Registration as members, the
/// descriptor declared first, so that the registration goes before the
/// descriptor closes.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::EventLoop::Registration input = loop.io(STDIN_FILENO, VELK::EventLoop::READABLE, [&](uint32_t) {
///     char data[4096];
///     if (read(STDIN_FILENO, data, sizeof(data)) <= 0) loop.stop(); // end of input
/// });
/// auto tick = loop.timer(std::chrono::seconds(1), std::chrono::seconds(1), [](uint64_t) { puts("tick"); });
/// auto interrupt = loop.signal(SIGINT, [&](const signalfd_siginfo&) { loop.stop(); });
/// loop.run(); // until stop()
/// \endcode
///
/// Watching is level-triggered. Each registration has a token of its own, so
/// a callback may register, modify and reset anything, its own registration
/// included: an event still queued for a registration that is gone is
/// dropped, never handed to a newer one of the same number.
/// Dispatch makes no system call of its own beyond epoll_wait.
///
/// Callbacks and their owners: a callback may destroy the object that owns
/// its Registration (and so the closure that is running): the loop keeps the
/// running callback alive until it returns and touches nothing of the
/// registration afterwards. The owner, for its part, touches none of its
/// members after calling out to a callback that may have destroyed it.
///
/// A number closed behind the loop's back (closed while registered):
/// - resetting the handle, unwatch() or a new registration of the number
///   drops the old one; when the kernel may still hold it (the file lives on
///   in a duplicate), the epoll set is rebuilt before the next wait, without it.
/// - A registration whose number was closed (and perhaps reused by another
///   file) while a duplicate keeps its file alive goes on firing. One that
///   fires on 4 consecutive turns (then 8, 16, ... up to every 1024) has its
///   number compared with the file registered in epoll (kcmp; without it,
///   only whether the number is still open); when they differ it is dropped
///   and run() throws Exception (EBADF) naming the descriptor. Its callback
///   may run on those few turns: reset the handle first.
/// - A rebuild leaves out every registration whose number no longer names its file.
///
/// Ownership: the loop owns its epoll, wake-up, timer and signal descriptors
/// and the callbacks; it does not own the descriptors it watches. A callback
/// unregistered while its batch is dispatched (by itself, say) is destroyed
/// by the first turn after that batch; one unregistered outside a batch, at
/// once. Moves hand everything on (the handles follow); a loop is not moved
/// while it runs. The old calls (watch/modify/unwatch/isWatched, addTimer/
/// after/every/cancelTimer, addSignal/removeSignal) are kept for one release
/// as thin forms of the handles.
/// Errors: failed system calls throw Exception keeping errno. An exception
/// thrown by a callback leaves run() (the loop stays usable) and loses
/// nothing: the rest of the batch, signal records already read, pending
/// expirations and deferred work are dispatched by the next run() or
/// runOnce(). Asserts: no run() inside run(), no negative descriptor, no
/// empty callback.
/// Thread-safety: single-threaded by design. stop() may be called from any
/// thread, from a callback and from a signal handler (it is
/// async-signal-safe); post() from any thread; every other call, and
/// closing a registered descriptor, belongs to the thread that runs the loop
/// (or to any one thread while it is not running). Dispatch takes no lock.
/// \ingroup watchers
class EventLoop : public CommonObject {
public:
    /// Interest and event bits for watch() and the callbacks.
    enum : uint32_t {
        READABLE = EPOLLIN,       ///< data (or end of stream) can be read
        WRITABLE = EPOLLOUT,      ///< data can be written
        HANGUP = EPOLLHUP,        ///< the peer hung up (reported without asking)
        ERROR_PENDING = EPOLLERR, ///< an error is pending (reported without asking)
    };

    /// The callback of a watched descriptor, given the event bits that are set.
    using Handler = std::function<void(uint32_t events)>;
    /// The callback of a timer, given the expiries since its last call.
    using TimerHandler = std::function<void(uint64_t expirations)>;
    /// The callback of a signal, given its record.
    using SignalHandler = std::function<void(const signalfd_siginfo& info)>;
    /// The id of a timer (never 0).
    using TimerId = uint64_t;

    class Registration;

    /// A loop with nothing watched. Throws when epoll or eventfd fails.
    EventLoop()
        : epoll(make(sys::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")), wake(std::nothrow),
          anchor(std::make_shared<Anchor>(Anchor{this})) {
        make(wake.getFD(), "eventfd");
        addWake(epoll.getFD());
    }

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Takes everything of other, which is left without descriptors.
    EventLoop(EventLoop&& other) noexcept : CommonObject(other), wake(std::move(other.wake)) {
        assert(!other.running);
        takeTables(other);
        takeRest(other);
        anchor = std::move(other.anchor);
        if (anchor) {
            anchor->loop = this;
        }
    }

    /// Drops everything held, then takes everything of other.
    EventLoop& operator=(EventLoop&& other) noexcept {
        assert(!running && !other.running);
        if (this != &other) {
            {
                EventLoop old(std::move(*this)); // what this loop held goes here
            }
            takeTables(other);
            wake = std::move(other.wake);
            takeRest(other);
            anchor = std::move(other.anchor);
            if (anchor) {
                anchor->loop = this;
            }
        }
        return *this;
    }

    /// Closes the loop's own descriptors (not the watched ones).
    ~EventLoop() override {
        assert(!running);
        if (anchor) {
            anchor->loop = nullptr; // the handles still out there become inert
        }
    }

    /// Watches fd for the events given (READABLE, WRITABLE or both, or 0 for
    /// HANGUP and ERROR_PENDING alone, which are always reported) until the
    /// handle goes. A registration of the same number made before is
    /// replaced (its handle becomes inert). The loop does not own fd: destroy
    /// or reset() the handle before fd is closed.
    [[nodiscard]] Registration io(int fd, uint32_t events, Handler handler);

    /// A timer that fires once after delay (0: at the next turn), then every
    /// interval (0: never again, the handle becomes inert after the call).
    [[nodiscard]] Registration timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                                     TimerHandler handler);

    /// Handles signo on the loop until the handle goes: the signal is blocked
    /// (see SignalDescriptor; it stays blocked afterwards) and each delivery
    /// hands its record to handler. A registration of the same signal made
    /// before is replaced (its handle becomes inert).
    [[nodiscard]] Registration signal(int signo, SignalHandler handler);

    /// Runs fn once at the next turn (the turn after the one in progress,
    /// when called from a callback), with no descriptor of its own; a turn
    /// with work deferred does not wait. Resetting the handle first cancels it.
    [[nodiscard]] Registration defer(std::function<void()> fn);

    /// Runs fn once on the loop's thread, soon: callable from any thread (not
    /// from a signal handler), it wakes a loop that waits. Work posted to a
    /// loop that is destroyed before it runs is dropped with it.
    void post(std::function<void()> fn) {
        assert(fn);
        {
            detail::MutexGuard guard(postLock);
            posted.push_back(Deferred{0, std::move(fn)});
            postWaiting.store(true, std::memory_order_release);
        }
        wake.ring();
    }

    /// Watches fd for the events given (READABLE, WRITABLE or both; HANGUP
    /// and ERROR are always reported). A watch of the same number made before
    /// is replaced.
    /// Kept for one release: io() with a handle that is never reset.
    void watch(int fd, uint32_t events, Handler handler) {
        assert(handler);
        add(fd, events, USER, 0, std::move(handler));
    }

    /// Changes the events fd is watched for; throws when it is not watched.
    void modify(int fd, uint32_t events) {
        auto found = watches.find(fd);
        if (found == watches.end()) {
            sys::reject(ENOENT, VELK_HERE, "Not watched: %d", fd);
        }
        change(*found->second, events);
    }

    /// Stops watching fd, also when the number was closed already; false
    /// when it was not watched.
    bool unwatch(int fd) {
        {
            auto found = watches.find(fd);
            if (found == watches.end()) {
                return false;
            }
            drop(found);
        }
        releaseDropped();
        return true;
    }

    /// True when fd is watched.
    bool isWatched(int fd) const { return watches.count(fd) != 0; }

    /// How many descriptors are watched (timers and signals not counted).
    size_t watchCount() const { return watches.size() - timers.size() - (signals ? 1 : 0); }

    /// A timer that fires once after delay (a zero delay fires at the next
    /// turn), then every interval; a zero interval makes it one-shot (it is
    /// cancelled after its call). Returns its id.
    /// Kept for one release, as timer() with an id for cancelTimer().
    TimerId addTimer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval, TimerHandler handler) {
        assert(handler);
        if (delay.count() < 0 || interval.count() < 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        auto timer = std::make_unique<Timer>(TimerDescriptor(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        timer->periodic = interval.count() > 0;
        timer->handler = std::move(handler);
        // A zero it_value would disarm the timer: the earliest expiry is 1 ns.
        timer->descriptor.arm(toTimespec(delay.count() > 0 ? delay : std::chrono::nanoseconds(1)),
                              toTimespec(interval));
        TimerId made = nextTimer++;
        int fd = timer->descriptor.getFD();
        // The timer lives in its watch, so both go with the last reference
        // (perhaps a running callback's).
        uint64_t token = add(fd, READABLE, TIMER, made, Handler(), std::move(timer));
        try {
            timers.emplace(made, tokens.at(token));
        } catch (...) {
            unwatch(fd);
            throw;
        }
        return made;
    }

    /// A one-shot timer after delay.
    TimerId after(std::chrono::nanoseconds delay, TimerHandler handler) {
        return addTimer(delay, std::chrono::nanoseconds(0), std::move(handler));
    }

    /// A periodic timer: first after interval, then every interval.
    TimerId every(std::chrono::nanoseconds interval, TimerHandler handler) {
        if (interval.count() <= 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        return addTimer(interval, interval, std::move(handler));
    }

    /// Cancels a timer (also from its own callback); false when there is no
    /// such timer (any more).
    bool cancelTimer(TimerId timerId) {
        auto found = timers.find(timerId);
        if (found == timers.end()) {
            return false;
        }
        std::shared_ptr<Watch> timer = found->second;
        timers.erase(found);
        unwatch(timer->fd);
        return true;
    }

    /// How many timers are pending.
    size_t timerCount() const { return timers.size(); }

    /// Handles signo on the loop: the signal is blocked (see SignalDescriptor)
    /// and each delivery hands its record to handler. A handler set before is
    /// replaced. Kept for one release, as signal() with a handle never reset.
    void addSignal(int signo, SignalHandler handler) { (void)handleSignal(signo, std::move(handler)); }

    /// Stops handling signo on the loop (it stays blocked); false when it was
    /// not handled. Kept for one release, as resetting the signal() handle.
    bool removeSignal(int signo) {
        SignalEntry* found = signalEntry(signo);
        if (found == nullptr) {
            return false;
        }
        signals->removeSignal(signo);
        *found = SignalEntry{};
        return true;
    }

    /// Dispatches events until stop() is called (a stop() made before run()
    /// makes it return at once). Returns at once after the callback in which
    /// stop() was called, keeping the events not yet dispatched for later.
    void run() {
        assert(!running);
        running = true;
        inRun = true;
        struct Reset {
            EventLoop* loop;
            ~Reset() {
                loop->running = false;
                loop->inRun = false;
                loop->stopping.store(false);
                loop->drainWake(); // what stop() rang wakes no later wait
            }
        } reset{this};
        while (!stopping.load()) {
            turn(-1);
        }
    }

    /// Dispatches what an earlier turn left, or else waits at most timeoutMs
    /// (-1: no limit) for events and dispatches the ones that came; returns
    /// how many callbacks ran. It neither obeys nor consumes stop(): a
    /// stop() pending for the next run() changes nothing here, and a wait
    /// cut short by stop() or by post() work that is gone goes on for the
    /// rest of the time-out.
    size_t runOnce(int timeoutMs) {
        assert(!running);
        running = true;
        struct Reset {
            EventLoop* loop;
            ~Reset() { loop->running = false; }
        } reset{this};
        using Clock = std::chrono::steady_clock;
        Clock::time_point start = timeoutMs > 0 ? Clock::now() : Clock::time_point();
        for (;;) {
            wokenOnly = false;
            size_t ran = turn(timeoutMs);
            if (ran > 0 || !wokenOnly || timeoutMs == 0) {
                return ran;
            }
            if (timeoutMs > 0) {
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                if (spent >= timeoutMs) {
                    return 0;
                }
                timeoutMs -= static_cast<int>(spent);
                start = Clock::now();
            }
        }
    }

    /// Ends the run() in progress at once, after the callback that is
    /// running; called while no run() is in progress (outside the loop, or
    /// from a runOnce() callback), it makes the next run() return at once.
    /// Safe from any thread, from a callback and from a signal handler.
    void stop() noexcept {
        stopping.store(true);
        int saved = errno;
        uint64_t one = 1;
        // A full counter (EAGAIN) already means a wake-up is pending.
        ssize_t ignored = sys::write(wake.getFD(), &one, sizeof(one));
        (void)ignored;
        errno = saved;
    }

    /// True while run() or runOnce() is dispatching.
    bool isRunning() const { return running; }

private:
    enum Kind { USER, TIMER, SIGNALS };

    // What a Registration names.
    enum class Source : uint8_t { NONE, IO, TIMER, SIGNAL, DEFER };

    // Shared with the handles, which reach the loop through it: a move of
    // the loop points it at the new object, its destruction at nothing.
    struct Anchor {
        EventLoop* loop;
    };

    struct Deferred {
        uint64_t id;
        std::function<void()> fn;
    };

    // First in, first out on a vector: a deque would cost every user of the
    // loop its compile time. The taken front is compacted away once it is
    // half the vector, so a steady stream stays small.
    struct DeferredQueue {
        std::vector<Deferred> items;
        size_t head = 0;

        bool empty() const noexcept { return head == items.size(); }
        size_t size() const noexcept { return items.size() - head; }
        Deferred& front() { return items[head]; }
        void push_back(Deferred&& item) { items.push_back(std::move(item)); }
        // Where the entry of id is (ids ascend), or size() of items when there is none.
        size_t find(uint64_t id) const {
            auto found = std::lower_bound(items.begin() + static_cast<std::ptrdiff_t>(head), items.end(), id,
                                          [](const Deferred& entry, uint64_t wanted) { return entry.id < wanted; });
            return found != items.end() && found->id == id ? static_cast<size_t>(found - items.begin()) : items.size();
        }
        void erase(size_t at) { items.erase(items.begin() + static_cast<std::ptrdiff_t>(at)); }
        void pop_front() {
            if (++head == items.size()) {
                items.clear();
                head = 0;
            } else if (head >= 16 && head * 2 >= items.size()) {
                items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(head));
                head = 0;
            }
        }
    };

    struct SignalEntry {
        uint64_t id;
        SignalHandler handler;
    };

    static constexpr unsigned SIGNAL_BITS = 8; // a signal number fits; the registration's id is above it

    struct Timer {
        explicit Timer(TimerDescriptor&& made) : descriptor(std::move(made)) {}
        TimerDescriptor descriptor;
        bool periodic = false;
        TimerHandler handler;
    };

    struct Watch {
        int fd = -1;
        uint32_t events = 0;
        uint64_t token = 0;
        Kind kind = USER;
        TimerId timer = 0;
        Handler handler;
        // Set once dropped: its queued events are skipped.
        bool gone = false;
        // Consecutive turns it fired on, and when its number is checked next.
        uint64_t lastTurn = 0;
        uint32_t streak = 0;
        uint32_t checkAt = FIRST_CHECK;
        std::unique_ptr<Timer> timing; // a timer's own watch holds it
    };

    // One table type for the watches by number, by token and the timers by
    // id: each container type costs its users' compile time.
    using WatchTable = std::unordered_map<uint64_t, std::shared_ptr<Watch>>;

    // Whether a number still names the file registered under it in an epoll set.
    enum Identity { SAME, OTHER, UNKNOWN };

    static constexpr uint64_t WAKE_TOKEN = 0;
    static constexpr int MAX_EVENTS = 64;
    static_assert(MAX_EVENTS <= 64, "an event of the batch is a bit of suspects");
    static constexpr uint64_t RECENT = 128; // a power of two: the index is a mask
    static constexpr uint32_t FIRST_CHECK = 4;
    static constexpr uint32_t LAST_CHECK = 1024;

    static int make(int fd, const char* call) {
        if (fd == -1) {
            sys::fail(errno, VELK_HERE, "Failed %s: ", call);
        }
        return fd;
    }

    static timespec toTimespec(std::chrono::nanoseconds value) {
        timespec spec;
        spec.tv_sec = static_cast<time_t>(value.count() / 1000000000);
        spec.tv_nsec = static_cast<long>(value.count() % 1000000000);
        return spec;
    }

    static void control(int epollFd, int operation, int fd, epoll_event* event) {
        if (sys::epoll_ctl(epollFd, operation, fd, event) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed epoll_ctl: %s (descriptor %d)", sys::errorText(saved), fd);
        }
    }

    void control(int operation, int fd, epoll_event* event) { control(epoll.getFD(), operation, fd, event); }

    void change(Watch& entry, uint32_t events) {
        if (entry.events == events) {
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.u64 = entry.token;
        control(EPOLL_CTL_MOD, entry.fd, &event);
        entry.events = events;
    }

    // The watch registered under token, if it is still the one of its number.
    WatchTable::iterator findToken(uint64_t token) {
        auto found = tokens.find(token);
        if (found == tokens.end()) {
            return watches.end();
        }
        auto watched = watches.find(found->second->fd);
        return watched != watches.end() && watched->second->token == token ? watched : watches.end();
    }

    uint64_t handleSignal(int signo, SignalHandler handler) {
        assert(handler);
        if (!signals) {
            auto made = std::make_unique<SignalDescriptor>();
            add(made->getFD(), READABLE, SIGNALS, 0, Handler());
            signals = std::move(made);
        }
        signals->addSignal(signo);
        uint64_t made = nextSignal++;
        if (static_cast<size_t>(signo) >= signalHandlers.size()) { // addSignal() took it: 0 < signo < _NSIG
            signalHandlers.resize(static_cast<size_t>(signo) + 1);
        }
        signalHandlers[static_cast<size_t>(signo)] = SignalEntry{made, std::move(handler)};
        return made << SIGNAL_BITS | static_cast<uint64_t>(signo);
    }

    std::shared_ptr<Anchor> handles() {
        if (!anchor) {
            anchor = std::make_shared<Anchor>(Anchor{this}); // a loop moved from and used again
        }
        return anchor;
    }

    bool holds(Source source, uint64_t key) const noexcept {
        switch (source) {
        case Source::IO: {
            auto found = tokens.find(key);
            if (found == tokens.end()) {
                return false;
            }
            auto watched = watches.find(found->second->fd);
            return watched != watches.end() && watched->second->token == key;
        }
        case Source::TIMER:
            return timers.count(key) != 0;
        case Source::SIGNAL: {
            const SignalEntry* found = signalEntry(static_cast<int>(key & ((1u << SIGNAL_BITS) - 1)));
            return found != nullptr && found->id == key >> SIGNAL_BITS;
        }
        case Source::DEFER:
            return deferred.find(key) != deferred.items.size();
        case Source::NONE:
            break;
        }
        return false;
    }

    // What a handle's reset() does; the running callback, if it is this
    // one's, is kept alive by its dispatcher.
    void release(Source source, uint64_t key) noexcept {
        switch (source) {
        case Source::IO: {
            {
                auto found = findToken(key);
                if (found == watches.end()) {
                    return;
                }
                drop(found);
            }
            releaseDropped();
            return;
        }
        case Source::TIMER:
            cancelTimer(key);
            return;
        case Source::SIGNAL:
            if (holds(source, key)) {
                removeSignal(static_cast<int>(key & ((1u << SIGNAL_BITS) - 1)));
            }
            return;
        case Source::DEFER: {
            size_t found = deferred.find(key);
            if (found != deferred.items.size()) {
                deferred.erase(found);
            }
            return;
        }
        case Source::NONE:
            return;
        }
    }

    void modifyIo(uint64_t token, uint32_t events) {
        auto found = findToken(token);
        if (found == watches.end()) {
            sys::reject(ENOENT, VELK_HERE, "Not registered");
        }
        change(*found->second, events);
    }

    // The handler of signo, if it has one.
    SignalEntry* signalEntry(int signo) {
        size_t index = static_cast<size_t>(signo);
        return signo > 0 && index < signalHandlers.size() && signalHandlers[index].handler ? &signalHandlers[index]
                                                                                           : nullptr;
    }
    const SignalEntry* signalEntry(int signo) const { return const_cast<EventLoop*>(this)->signalEntry(signo); }

    bool signalsPending() const noexcept { return pendingNext < pendingSignals.size(); }

    // Ends a run() only: runOnce() dispatches what it found whatever stop() said.
    bool halted() const noexcept { return inRun && stopping.load(); }

    void drainWake() noexcept {
        uint64_t drained;
        ssize_t ignored = sys::read(wake.getFD(), &drained, sizeof(drained));
        (void)ignored;
    }

    // The work deferred before the turn's wait (ids under limit), then what
    // was posted before this call; one at a time, so that a throw or a stop()
    // leaves the rest for the next turn.
    size_t runLater(uint64_t limit) {
        size_t ran = 0;
        while (!deferred.empty() && deferred.front().id < limit && !halted()) {
            std::function<void()> fn = std::move(deferred.front().fn); // alive while it runs
            deferred.pop_front();
            ran++;
            fn();
        }
        if (!postWaiting.load(std::memory_order_acquire)) {
            return ran;
        }
        size_t count;
        {
            detail::MutexGuard guard(postLock);
            count = posted.size();
        }
        while (count-- > 0 && !halted()) {
            std::function<void()> fn;
            {
                detail::MutexGuard guard(postLock);
                fn = std::move(posted.front().fn);
                posted.pop_front();
                postWaiting.store(!posted.empty(), std::memory_order_release);
            }
            ran++;
            fn();
        }
        return ran;
    }

    void addWake(int epollFd) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = WAKE_TOKEN;
        control(epollFd, EPOLL_CTL_ADD, wake.getFD(), &event);
    }

    // Does fd name a file registered under that number in epollFd? The set
    // may hold a stale registration beside a fresh one, so each is compared.
    static Identity identify(pid_t self, int epollFd, int fd) {
        for (uint32_t offset = 0; offset < 8; offset++) {
            kcmp_epoll_slot slot{static_cast<uint32_t>(epollFd), static_cast<uint32_t>(fd), offset};
            long result = sys::kcmp(self, self, KCMP_EPOLL_TFD, fd, &slot);
            if (result == 0) {
                return SAME;
            }
            if (result < 0) {
                if (errno == ENOENT || errno == EBADF) {
                    return OTHER;
                }
                break;
            }
        }
        // No kcmp here (or a crowd of stale registrations): a closed number is all that shows.
        return sys::fcntl(fd, F_GETFD) == -1 && errno == EBADF ? OTHER : UNKNOWN;
    }

    // Forgets a watch. The kernel side goes with it; when that fails, the
    // number was closed behind the loop's back and a duplicate may keep the
    // registration alive: the set is rebuilt. The entry itself is released
    // once no batch points at it (see releaseDropped).
    void drop(WatchTable::iterator found) {
        std::shared_ptr<Watch> entry = std::move(found->second);
        watches.erase(found);
        if (sys::epoll_ctl(epoll.getFD(), EPOLL_CTL_DEL, entry->fd, nullptr) == -1) {
            needRebuild();
        }
        retire(std::move(entry));
    }

    // Takes a watch that has left the watch table out of dispatch.
    void retire(std::shared_ptr<Watch>&& entry) {
        entry->gone = true;
        tokens.erase(entry->token);
        Recent& recent = recentTokens[entry->token % RECENT];
        if (recent.token == entry->token) {
            recent = Recent{};
        }
        retired.push_back(entry->token);
        dropped.push_back(std::move(entry));
        untidy = true;
    }

    // The next turn rebuilds the epoll set.
    void needRebuild() {
        rebuildNeeded = true;
        untidy = true;
    }

    // Releases the dropped watches, unless the batch being dispatched still
    // points at them; then the first turn after it does. Returns whether the
    // epoll set wants a rebuild.
    bool releaseDropped() {
        std::vector<std::shared_ptr<Watch>> released;
        if (!holding) {
            released.swap(dropped); // destroyed on return: their callbacks may reset handles
        }
        untidy = rebuildNeeded || !dropped.empty();
        return rebuildNeeded;
    }

    // The loop's own watches (timers, signals) carry their kind instead of a
    // callback that would point at this object and break when it is moved.
    uint64_t add(int fd, uint32_t events, Kind kind, TimerId timer, Handler handler,
                 std::unique_ptr<Timer> timing = nullptr) {
        assert(fd >= 0);
        auto entry = std::make_shared<Watch>();
        entry->timing = std::move(timing);
        entry->fd = fd;
        entry->events = events;
        entry->token = nextToken++;
        entry->kind = kind;
        entry->timer = timer;
        entry->handler = std::move(handler);
        {
            auto found = watches.find(fd);
            if (found != watches.end()) {
                drop(found);
            }
            epoll_event event{};
            event.events = events;
            event.data.u64 = entry->token;
            control(EPOLL_CTL_ADD, fd, &event);
            tokens.emplace(entry->token, entry);
            watches.emplace(fd, entry);
        }
        releaseDropped();
        return entry->token;
    }

    // A fresh epoll set with every watch whose number still names its file;
    // the stale registrations stay behind in the old set, which is closed.
    void rebuild() {
        FileDescriptor fresh(make(sys::epoll_create1(EPOLL_CLOEXEC), "epoll_create1"));
        addWake(fresh.getFD());
        pid_t self = sys::getpid();
        {
            for (auto watched = watches.begin(); watched != watches.end();) {
                auto next = watched;
                ++next;
                const Watch& entry = *watched->second;
                epoll_event event{};
                event.events = entry.events;
                event.data.u64 = entry.token;
                if (identify(self, epoll.getFD(), entry.fd) == OTHER ||
                    sys::epoll_ctl(fresh.getFD(), EPOLL_CTL_ADD, entry.fd, &event) == -1) {
                    if (errno != EBADF && errno != ENOENT) {
                        control(fresh.getFD(), EPOLL_CTL_ADD, entry.fd, &event); // throws with the errno
                    }
                    retire(std::move(watched->second));
                    watches.erase(watched);
                }
                watched = next;
            }
            std::swap(epoll, fresh);
            rebuildNeeded = false;
        }
        releaseDropped();
        // fresh, now the old set, closes here
    }

    size_t turn(int timeoutMs) {
        holding = batchNext < batchCount;
        // Most turns have nothing to release or rebuild.
        if (untidy && releaseDropped()) {
            rebuild();
        }
        if (signalsPending() || batchNext < batchCount) {
            size_t ran = deliverSignals();
            return ran + dispatchBatch();
        }
        // Work for this turn: look, but do not wait.
        if (!deferred.empty() || postWaiting.load(std::memory_order_acquire)) {
            timeoutMs = 0;
        }
        uint64_t deferLimit = nextDefer;
        int count = sys::epoll_wait(epoll.getFD(), batch, MAX_EVENTS, timeoutMs);
        if (count == -1) {
            int saved = errno;
            if (saved == EINTR) {
                return 0;
            }
            sys::fail(saved, VELK_HERE, "Failed epoll_wait: ");
        }
        // A watch absent from a batch that had room for it was quiet: its streak ends.
        if (batchCount < MAX_EVENTS) {
            lastQuietTurn = turnNumber;
        }
        turnNumber++;
        batchCount = count;
        batchNext = 0;
        resolve();
        checkStreaks();
        wokenOnly = count == 1 && batch[0].data.u64 == WAKE_TOKEN;
        size_t ran = dispatchBatch();
        if ((!deferred.empty() || postWaiting.load(std::memory_order_acquire)) && batchNext >= batchCount) {
            ran += runLater(deferLimit);
        }
        return ran;
    }

    // Finds the watch of every event in one go; until the batch is done its
    // dropped watches are kept (see releaseDropped), so the pointers hold.
    void resolve() {
        holding = true;
        suspects = 0;
        for (int k = 0; k < batchCount; k++) {
            uint64_t token = batch[k].data.u64;
            batchWatch[k] = nullptr;
            if (token == WAKE_TOKEN) {
                continue;
            }
            Recent& recent = recentTokens[token % RECENT];
            Watch* entry = recent.token == token ? recent.entry : nullptr;
            if (entry == nullptr) {
                auto found = tokens.find(token);
                if (found == tokens.end()) {
                    if (std::find(retired.begin(), retired.end(), token) == retired.end()) {
                        needRebuild(); // a registration nobody can name any more
                    }
                    continue;
                }
                entry = found->second.get();
                recent = Recent{token, entry};
            }
            batchWatch[k] = entry;
            if (entry->kind == USER && due(*entry)) {
                suspects |= uint64_t(1) << k;
            }
        }
        // Dropped before this batch was read: no event for them comes any more.
        retired.clear();
    }

    // Dispatches the batch from batchNext on; a callback that throws leaves
    // the rest in place for the next turn.
    size_t dispatchBatch() {
        size_t ran = 0;
        while (batchNext < batchCount && !halted()) {
            int k = batchNext++;
            uint32_t bits = batch[k].events;
            if (batch[k].data.u64 == WAKE_TOKEN) {
                drainWake();
                continue;
            }
            Watch* entry = batchWatch[k];
            if (entry == nullptr || entry->gone) {
                continue; // unwatched (or replaced) since the batch was read
            }
            switch (entry->kind) {
            case USER:
                ran++;
                entry->handler(bits);
                break;
            case TIMER:
                ran++;
                fireTimer(entry->timer);
                break;
            case SIGNALS:
                signals->readSignals([this](const signalfd_siginfo& info) { pendingSignals.push_back(info); });
                ran += deliverSignals();
                break;
            }
        }
        if (batchNext >= batchCount) {
            holding = false; // an unwatch() after run() releases at once again
        }
        return ran;
    }

    // A watch that keeps firing turn after turn is what a number closed
    // behind the loop's back looks like: now and then (see due()) its number
    // is checked. The checks come before the batch's callbacks, so that the
    // watches of one busy turn share one getpid and no callback runs for a
    // number found closed; the batch itself waits for the next turn then.
    void checkStreaks() {
        if (suspects == 0) {
            return;
        }
        pid_t self = sys::getpid();
        for (int k = 0; k < batchCount; k++) {
            Watch* entry = batchWatch[k];
            if ((suspects & (uint64_t(1) << k)) == 0 || identify(self, epoll.getFD(), entry->fd) != OTHER) {
                continue;
            }
            int fd = entry->fd;
            {
                auto found = watches.find(fd);
                if (found != watches.end() && found->second.get() == entry) {
                    drop(found);
                }
                needRebuild();
            }
            sys::reject(EBADF, VELK_HERE, "Descriptor %d was closed while watched (unwatch() it first)", fd);
        }
    }

    // Counts a turn entry fired on; true when its number is to be checked.
    bool due(Watch& entry) {
        if (entry.lastTurn != 0 && entry.lastTurn >= lastQuietTurn) {
            entry.streak++;
        } else {
            entry.streak = 1;
        }
        entry.lastTurn = turnNumber;
        if (entry.streak < entry.checkAt) {
            return false;
        }
        entry.streak = 0;
        entry.checkAt = std::min(entry.checkAt * 2, LAST_CHECK);
        return true;
    }

    void fireTimer(TimerId timerId) {
        auto found = timers.find(timerId);
        if (found == timers.end()) {
            return;
        }
        std::shared_ptr<Watch> held = found->second; // alive while its callback runs
        Timer& timer = *held->timing;
        uint64_t expirations = 0;
        if (timer.descriptor.readExpirations([&expirations](uint64_t value) { expirations = value; }) == 0) {
            return;
        }
        if (!timer.periodic) {
            cancelTimer(timerId);
        }
        timer.handler(expirations);
    }

    // Hands out the records read so far, one at a time, so a handler that
    // throws or stops the loop leaves the rest for the next turn.
    size_t deliverSignals() {
        size_t ran = 0;
        while (signalsPending() && !halted()) {
            signalfd_siginfo info = pendingSignals[pendingNext++];
            if (pendingNext == pendingSignals.size()) {
                pendingSignals.clear();
                pendingNext = 0;
            }
            const SignalEntry* found = signalEntry(static_cast<int>(info.ssi_signo));
            if (found == nullptr) {
                continue;
            }
            SignalHandler handler = found->handler; // the handler may remove itself
            ran++;
            handler(info);
        }
        return ran;
    }

    // Moves the tables of other here (both locks held, or other alone while
    // this object is being made).
    void takeTables(EventLoop& other) {
        epoll = std::move(other.epoll);
        watches = std::move(other.watches);
        tokens = std::move(other.tokens);
        std::copy(std::begin(other.recentTokens), std::end(other.recentTokens), std::begin(recentTokens));
        std::fill(std::begin(other.recentTokens), std::end(other.recentTokens), Recent{});
        retired = std::move(other.retired);
        dropped = std::move(other.dropped);
        rebuildNeeded = other.rebuildNeeded;
        untidy = other.untidy;
        holding = std::exchange(other.holding, false);
    }

    void takeRest(EventLoop& other) {
        timers = std::move(other.timers);
        signals = std::move(other.signals);
        signalHandlers = std::move(other.signalHandlers);
        pendingSignals = std::move(other.pendingSignals);
        pendingNext = std::exchange(other.pendingNext, 0);
        other.pendingSignals.clear();
        std::copy(std::begin(other.batch), std::end(other.batch), std::begin(batch));
        std::copy(std::begin(other.batchWatch), std::end(other.batchWatch), std::begin(batchWatch));
        batchCount = std::exchange(other.batchCount, 0);
        batchNext = std::exchange(other.batchNext, 0);
        turnNumber = other.turnNumber;
        lastQuietTurn = other.lastQuietTurn;
        nextToken = other.nextToken;
        nextTimer = other.nextTimer;
        nextSignal = other.nextSignal;
        nextDefer = other.nextDefer;
        deferred = std::exchange(other.deferred, DeferredQueue{});
        {
            detail::MutexGuard guard(other.postLock);
            posted = std::exchange(other.posted, DeferredQueue{});
            postWaiting.store(!posted.empty());
        }
        stopping.store(other.stopping.load());
    }

    FileDescriptor epoll;
    detail::WakeUp wake;
    WatchTable watches;
    WatchTable tokens;
    // The tokens found last, by their low bits: a busy set finds its watches
    // without hashing. An entry leaves with its token.
    struct Recent {
        uint64_t token = WAKE_TOKEN;
        Watch* entry = nullptr;
    };
    Recent recentTokens[RECENT];
    std::vector<uint64_t> retired;
    std::vector<std::shared_ptr<Watch>> dropped;
    bool rebuildNeeded = false;
    bool untidy = false;  // something to release or rebuild
    bool holding = false; // batchWatch points at watches; the loop's thread alone
    WatchTable timers;    // a timer's watch by its id
    std::unique_ptr<SignalDescriptor> signals;
    std::vector<SignalEntry> signalHandlers;      // by signal number; an empty handler is none
    std::vector<signalfd_siginfo> pendingSignals; // read, and handed out from pendingNext on
    size_t pendingNext = 0;
    epoll_event batch[MAX_EVENTS] = {};
    Watch* batchWatch[MAX_EVENTS] = {};
    uint64_t suspects = 0; // the events of the batch whose numbers are checked
    int batchCount = 0;
    int batchNext = 0;
    uint64_t turnNumber = 1;
    uint64_t lastQuietTurn = 0;
    uint64_t nextToken = 1;
    TimerId nextTimer = 1;
    uint64_t nextSignal = 1;
    uint64_t nextDefer = 1;
    DeferredQueue deferred; // by id, ascending
    // Work posted from other threads, and whether there is any (read without the lock).
    detail::Mutex postLock;
    DeferredQueue posted; // ids unused
    std::atomic<bool> postWaiting{false};
    std::atomic<bool> stopping{false};
    bool running = false;
    bool inRun = false;     // run(), not runOnce(): stop() ends it
    bool wokenOnly = false; // the last wait returned for the wake-up counter alone
    std::shared_ptr<Anchor> anchor;
};

/// One registration on a loop: move-only; destroying or reset()ing it
/// unregisters. Inert when default-made, after reset(), once what it
/// registered is over (a one-shot timer or deferred work that ran, a
/// registration replaced by another of the same number or signal), and once
/// its loop is destroyed (the loop may go before its handles).
/// Thread-safety: the loop's thread, as the loop.
class EventLoop::Registration {
public:
    /// An inert handle.
    Registration() noexcept = default;
    /// Takes what other holds; other is left inert.
    Registration(Registration&& other) noexcept
        : owner(std::move(other.owner)), source(std::exchange(other.source, Source::NONE)), key(other.key) {}
    /// Drops what it held first.
    Registration& operator=(Registration&& other) noexcept {
        if (this != &other) {
            reset();
            owner = std::move(other.owner);
            source = std::exchange(other.source, Source::NONE);
            key = other.key;
        }
        return *this;
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }

    /// Unregisters (also from the registration's own callback, which runs to
    /// its end); nothing when inert.
    void reset() noexcept {
        if (EventLoop* loop = target()) {
            loop->release(source, key);
        }
        owner.reset();
        source = Source::NONE;
    }

    /// True while what it registered is on the loop.
    bool active() const noexcept {
        EventLoop* loop = target();
        return loop != nullptr && loop->holds(source, key);
    }
    /// active().
    explicit operator bool() const noexcept { return active(); }

    /// Changes the events a descriptor registration watches; throws
    /// Exception (ENOENT) when inert, (EINVAL) for another kind.
    void modify(uint32_t events) {
        EventLoop* loop = target();
        if (loop != nullptr && source != Source::IO) {
            sys::reject(EINVAL, VELK_HERE, "Not a descriptor registration");
        }
        if (loop == nullptr) {
            sys::reject(ENOENT, VELK_HERE, "Not registered");
        }
        loop->modifyIo(key, events);
    }

private:
    friend class EventLoop;
    Registration(std::shared_ptr<Anchor> anchor, Source kind, uint64_t id) noexcept
        : owner(std::move(anchor)), source(kind), key(id) {}

    EventLoop* target() const noexcept { return source != Source::NONE && owner ? owner->loop : nullptr; }

    std::shared_ptr<Anchor> owner;
    Source source = Source::NONE;
    uint64_t key = 0;
};

inline EventLoop::Registration EventLoop::io(int fd, uint32_t events, Handler handler) {
    assert(handler);
    std::shared_ptr<Anchor> held = handles();
    return Registration(std::move(held), Source::IO, add(fd, events, USER, 0, std::move(handler)));
}

inline EventLoop::Registration EventLoop::timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                                                TimerHandler handler) {
    std::shared_ptr<Anchor> held = handles();
    return Registration(std::move(held), Source::TIMER, addTimer(delay, interval, std::move(handler)));
}

inline EventLoop::Registration EventLoop::signal(int signo, SignalHandler handler) {
    std::shared_ptr<Anchor> held = handles();
    return Registration(std::move(held), Source::SIGNAL, handleSignal(signo, std::move(handler)));
}

inline EventLoop::Registration EventLoop::defer(std::function<void()> fn) {
    assert(fn);
    std::shared_ptr<Anchor> held = handles();
    uint64_t made = nextDefer++;
    deferred.push_back(Deferred{made, std::move(fn)});
    return Registration(std::move(held), Source::DEFER, made);
}

} // namespace VELK
