// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/detail/WakeUp.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/SignalDescriptor.h>
#include <velk++/TimerDescriptor.h>
#include <velk++/sys/System.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace VELK {

/// One thread's event loop on epoll: descriptors with callbacks for readable
/// and writable, one-shot and periodic timers (one timerfd each) and signals
/// (one signalfd), dispatched by run() until stop().
///
/// Watching is level-triggered. Each watch is registered under a token of its
/// own, so a callback may watch, modify and unwatch anything, the descriptor
/// being dispatched included: an event still queued for a registration that
/// is gone is dropped, never handed to a newer watch of the same number. A
/// descriptor closed while watched is dropped by the kernel; if it lives on in
/// a duplicate, the loop notices the dead number at its next event and forgets
/// the watch instead of spinning on it.
///
/// Ownership: the loop owns its epoll, wake-up, timer and signal descriptors
/// and the callbacks; it does not own the descriptors it watches (close them
/// yourself, after unwatch()). Moves hand everything on; a loop is not moved
/// while it runs.
/// Errors: failed system calls throw Exception keeping errno; an exception
/// thrown by a callback leaves run() (the loop stays usable). Asserts: no
/// run() inside run(), no negative descriptor, no empty callback.
/// Thread-safety: single-threaded by design. stop() alone may be called from
/// any thread, from a callback and from a signal handler (it is
/// async-signal-safe); every other call belongs to the thread that runs the
/// loop (or to any one thread while it is not running).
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

    /// A loop with nothing watched. Throws when epoll or eventfd fails.
    EventLoop()
        : epoll(make(sys::epoll_create1(EPOLL_CLOEXEC), "epoll_create1")),
          wake(std::nothrow) {
        make(wake.getFD(), "eventfd");
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = WAKE_TOKEN;
        control(EPOLL_CTL_ADD, wake.getFD(), &event);
    }

    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    /// Takes everything of other, which is left without descriptors.
    EventLoop(EventLoop&& other) noexcept
        : CommonObject(other), epoll(std::move(other.epoll)), wake(std::move(other.wake)),
          watches(std::move(other.watches)), tokens(std::move(other.tokens)), timers(std::move(other.timers)),
          signals(std::move(other.signals)), signalHandlers(std::move(other.signalHandlers)),
          nextToken(other.nextToken), nextTimer(other.nextTimer), stopping(other.stopping.load()), running(false) {
        assert(!other.running);
    }

    /// Drops everything held, then takes everything of other.
    EventLoop& operator=(EventLoop&& other) noexcept {
        assert(!running && !other.running);
        if (this != &other) {
            signals.reset();
            timers.clear();
            epoll = std::move(other.epoll);
            wake = std::move(other.wake);
            watches = std::move(other.watches);
            tokens = std::move(other.tokens);
            timers = std::move(other.timers);
            signals = std::move(other.signals);
            signalHandlers = std::move(other.signalHandlers);
            nextToken = other.nextToken;
            nextTimer = other.nextTimer;
            stopping.store(other.stopping.load());
        }
        return *this;
    }

    /// Closes the loop's own descriptors (not the watched ones).
    ~EventLoop() override { assert(!running); }

    /// Watches fd for the events given (READABLE, WRITABLE or both; HANGUP
    /// and ERROR are always reported). A watch of the same number made before
    /// is replaced.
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
        if (found->second->events == events) {
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.u64 = found->second->token;
        control(EPOLL_CTL_MOD, fd, &event);
        found->second->events = events;
    }

    /// Stops watching fd; false when it was not watched. Call it before
    /// closing the descriptor.
    bool unwatch(int fd) {
        auto found = watches.find(fd);
        if (found == watches.end()) {
            return false;
        }
        forget(found, true);
        return true;
    }

    /// True when fd is watched.
    bool isWatched(int fd) const { return watches.count(fd) != 0; }

    /// How many descriptors are watched (timers and signals not counted).
    size_t watchCount() const { return watches.size() - timers.size() - (signals ? 1 : 0); }

    /// A timer that fires once after delay (a zero delay fires at the next
    /// turn), then every interval; a zero interval makes it one-shot (it is
    /// cancelled after its call). Returns its id.
    TimerId addTimer(std::chrono::nanoseconds delay, std::chrono::nanoseconds interval, TimerHandler handler) {
        assert(handler);
        if (delay.count() < 0 || interval.count() < 0) {
            sys::reject(EINVAL, VELK_HERE, "Invalid argument");
        }
        auto timer = std::make_shared<Timer>(TimerDescriptor(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
        timer->id = nextTimer++;
        timer->periodic = interval.count() > 0;
        timer->handler = std::move(handler);
        // A zero it_value would disarm the timer: the earliest expiry is 1 ns.
        timer->descriptor.arm(toTimespec(delay.count() > 0 ? delay : std::chrono::nanoseconds(1)),
                              toTimespec(interval));
        TimerId made = timer->id;
        int fd = timer->descriptor.getFD();
        timers.emplace(made, timer);
        try {
            add(fd, READABLE, TIMER, made, Handler());
        } catch (...) {
            timers.erase(made);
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
        std::shared_ptr<Timer> timer = found->second;
        timers.erase(found);
        unwatch(timer->descriptor.getFD());
        // The descriptor closes with the last reference (perhaps a running callback's).
        return true;
    }

    /// How many timers are pending.
    size_t timerCount() const { return timers.size(); }

    /// Handles signo on the loop: the signal is blocked (see SignalDescriptor)
    /// and each delivery hands its record to handler. A handler set before is
    /// replaced.
    void addSignal(int signo, SignalHandler handler) {
        assert(handler);
        if (!signals) {
            auto made = std::make_unique<SignalDescriptor>();
            add(made->getFD(), READABLE, SIGNALS, 0, Handler());
            signals = std::move(made);
        }
        signals->addSignal(signo);
        signalHandlers[static_cast<int>(signo)] = std::move(handler);
    }

    /// Stops handling signo on the loop (it stays blocked); false when it was
    /// not handled.
    bool removeSignal(int signo) {
        auto found = signalHandlers.find(signo);
        if (found == signalHandlers.end()) {
            return false;
        }
        signals->removeSignal(signo);
        signalHandlers.erase(found);
        return true;
    }

    /// Dispatches events until stop() is called (a stop() made before run()
    /// makes it return at once). Returns at once after the callback in which
    /// stop() was called, leaving the events not yet dispatched for later.
    void run() {
        assert(!running);
        running = true;
        struct Reset {
            EventLoop* loop;
            ~Reset() {
                loop->running = false;
                loop->stopping.store(false);
            }
        } reset{this};
        while (!stopping.load()) {
            turn(-1);
        }
    }

    /// Waits at most timeoutMs (-1: no limit) for events and dispatches the
    /// ones that came; returns how many callbacks ran.
    size_t runOnce(int timeoutMs) {
        assert(!running);
        running = true;
        struct Reset {
            EventLoop* loop;
            ~Reset() { loop->running = false; }
        } reset{this};
        return turn(timeoutMs);
    }

    /// Makes run() return at once. Safe from any thread, from a callback and
    /// from a signal handler.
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

    struct Watch {
        int fd = -1;
        uint32_t events = 0;
        uint64_t token = 0;
        Kind kind = USER;
        TimerId timer = 0;
        Handler handler;
    };

    struct Timer {
        explicit Timer(TimerDescriptor&& made) : descriptor(std::move(made)) {}
        TimerDescriptor descriptor;
        TimerId id = 0;
        bool periodic = false;
        TimerHandler handler;
    };

    static constexpr uint64_t WAKE_TOKEN = 0;
    static constexpr int MAX_EVENTS = 64;

    static int make(int fd, const char* call) {
        if (fd == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed %s: ", call);
        }
        return fd;
    }

    static timespec toTimespec(std::chrono::nanoseconds value) {
        timespec spec;
        spec.tv_sec = static_cast<time_t>(value.count() / 1000000000);
        spec.tv_nsec = static_cast<long>(value.count() % 1000000000);
        return spec;
    }

    // The loop's own watches (timers, signals) carry their kind instead of a
    // callback that would point at this object and break when it is moved.
    void add(int fd, uint32_t events, Kind kind, TimerId timer, Handler handler) {
        assert(fd >= 0);
        auto found = watches.find(fd);
        if (found != watches.end()) {
            forget(found, true);
        }
        auto entry = std::make_shared<Watch>();
        entry->fd = fd;
        entry->events = events;
        entry->token = nextToken++;
        entry->kind = kind;
        entry->timer = timer;
        entry->handler = std::move(handler);
        epoll_event event{};
        event.events = events;
        event.data.u64 = entry->token;
        control(EPOLL_CTL_ADD, fd, &event);
        tokens.emplace(entry->token, entry);
        watches.emplace(fd, std::move(entry));
    }

    void control(int operation, int fd, epoll_event* event) {
        if (sys::epoll_ctl(epoll.getFD(), operation, fd, event) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed epoll_ctl: %s (descriptor %d)", sys::errorText(saved), fd);
        }
    }

    // Forgets a watch; the kernel side is removed when it still exists (a
    // closed descriptor has left the epoll set by itself: EBADF, ENOENT).
    void forget(std::unordered_map<int, std::shared_ptr<Watch>>::iterator found, bool fromKernel) {
        std::shared_ptr<Watch> entry = found->second;
        watches.erase(found);
        tokens.erase(entry->token);
        if (fromKernel) {
            sys::epoll_ctl(epoll.getFD(), EPOLL_CTL_DEL, entry->fd, nullptr);
        }
    }

    // A fresh epoll set with every live watch, leaving dead registrations behind.
    void rebuild() {
        FileDescriptor fresh(make(sys::epoll_create1(EPOLL_CLOEXEC), "epoll_create1"));
        std::swap(epoll, fresh);
        try {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = WAKE_TOKEN;
            control(EPOLL_CTL_ADD, wake.getFD(), &event);
            for (auto watched = watches.begin(); watched != watches.end();) {
                event.events = watched->second->events;
                event.data.u64 = watched->second->token;
                auto next = std::next(watched);
                if (sys::epoll_ctl(epoll.getFD(), EPOLL_CTL_ADD, watched->first, &event) == -1) {
                    if (errno != EBADF) {
                        control(EPOLL_CTL_ADD, watched->first, &event); // throws with the errno
                    }
                    forget(watched, false); // closed too, without a duplicate
                }
                watched = next;
            }
        } catch (...) {
            std::swap(epoll, fresh);
            throw;
        }
    }

    size_t turn(int timeoutMs) {
        epoll_event events[MAX_EVENTS];
        int count = sys::epoll_wait(epoll.getFD(), events, MAX_EVENTS, timeoutMs);
        if (count == -1) {
            int saved = errno;
            if (saved == EINTR) {
                return 0;
            }
            sys::fail(saved, VELK_HERE, "Failed epoll_wait: ");
        }
        size_t ran = 0;
        for (int i = 0; i < count; i++) {
            if (stopping.load()) {
                break;
            }
            uint64_t token = events[i].data.u64;
            if (token == WAKE_TOKEN) {
                uint64_t drained;
                ssize_t ignored = sys::read(wake.getFD(), &drained, sizeof(drained));
                (void)ignored;
                continue;
            }
            auto found = tokens.find(token);
            if (found == tokens.end()) {
                continue; // unwatched (or replaced) by an earlier callback of this turn
            }
            // Kept alive while its callback runs, even if the callback unwatches it.
            std::shared_ptr<Watch> entry = found->second;
            if (sys::fcntl(entry->fd, F_GETFD) == -1 && errno == EBADF) {
                // Closed while watched but alive in a duplicate: the kernel keeps
                // reporting it and no call can remove it without its number.
                auto watched = watches.find(entry->fd);
                if (watched != watches.end() && watched->second == entry) {
                    forget(watched, false);
                }
                rebuild();
                continue;
            }
            ran++;
            switch (entry->kind) {
            case USER:
                entry->handler(events[i].events);
                break;
            case TIMER:
                fireTimer(entry->timer);
                break;
            case SIGNALS:
                signals->readSignals([this](const signalfd_siginfo& info) { dispatchSignal(info); });
                break;
            }
        }
        return ran;
    }

    void fireTimer(TimerId timerId) {
        auto found = timers.find(timerId);
        if (found == timers.end()) {
            return;
        }
        std::shared_ptr<Timer> timer = found->second;
        uint64_t expirations = 0;
        if (timer->descriptor.readExpirations([&expirations](uint64_t value) { expirations = value; }) == 0) {
            return;
        }
        if (!timer->periodic) {
            cancelTimer(timerId);
        }
        timer->handler(expirations);
    }

    void dispatchSignal(const signalfd_siginfo& info) {
        auto found = signalHandlers.find(static_cast<int>(info.ssi_signo));
        if (found == signalHandlers.end()) {
            return;
        }
        SignalHandler handler = found->second; // the handler may remove itself
        handler(info);
    }

    FileDescriptor epoll;
    detail::WakeUp wake;
    std::unordered_map<int, std::shared_ptr<Watch>> watches;
    std::unordered_map<uint64_t, std::shared_ptr<Watch>> tokens;
    std::map<TimerId, std::shared_ptr<Timer>> timers;
    std::unique_ptr<SignalDescriptor> signals;
    std::map<int, SignalHandler> signalHandlers;
    uint64_t nextToken = 1;
    TimerId nextTimer = 1;
    std::atomic<bool> stopping{false};
    bool running = false;
};

} // namespace VELK
