// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Cgroup.h>
#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/RecordWalker.h>
#include <velk++/sys/System.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <utility>

namespace VELK {

/// What changed in a control group: its state after the change and, for the
/// memory counters, how much each grew since the event before.
/// \ingroup watchers
struct CgroupEvent {
    /// Bits of `changed`.
    enum : unsigned {
        POPULATED = 1u, ///< `populated` changed
        FROZEN = 2u,    ///< `frozen` changed
        MEMORY = 4u,    ///< a memory counter grew (see the deltas)
        REMOVED = 8u,   ///< the group is gone
    };
    unsigned changed = 0;   ///< which of the values below changed
    bool populated = false; ///< the group or a descendant holds a process
    bool frozen = false;    ///< every process of the group is frozen
    bool removed = false;   ///< the group was removed; no event follows
    bool hasMemory = false; ///< the group has memory.events (the counters below mean something)
    uint64_t low = 0;       ///< times reclaimed while under memory.low, since the last event
    uint64_t high = 0;      ///< times throttled over memory.high
    uint64_t max = 0;       ///< times memory.max was about to be passed
    uint64_t oom = 0;       ///< times the group hit its limit and an OOM kill was due
    uint64_t oomKill = 0;   ///< processes killed by the OOM killer
};

/// Reports a control group's changes on an EventLoop: emptied or populated,
/// frozen or thawed, memory events, and its removal.
///
/// The kernel signals a change of cgroup.events (and memory.events) with
/// EPOLLPRI; the file is then read again from its start, which also re-arms
/// it. A removed group is not signalled there on every kernel, so the
/// parent folder is watched with inotify as well: its deletion of the group's
/// name makes the watcher read again, and the read's ENODEV confirms the
/// removal (a new group made under the same name is not taken for it).
///
/// An event comes only when a value changed since the last one (or, for the
/// first, since the watcher was made): `changed` says which. Changes quicker
/// than a read merge: a group that is populated and empties again between
/// two reads shows no change of `populated`.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::CgroupWatcher watcher("/sys/fs/cgroup/unified/job", [&](const VELK::CgroupEvent& event) {
///     if (event.removed || ((event.changed & VELK::CgroupEvent::POPULATED) && !event.populated)) {
///         loop.stop(); // the whole process tree has ended
///     }
/// });
/// watcher.attach(loop);
/// loop.run();
/// \endcode
///
/// Ownership: owns the group's folder, its cgroup.events (and memory.events)
/// descriptors and an inotify descriptor, and their registrations on the
/// loop it is attached to (the loop may go first: they are inert then). The
/// handler may destroy the watcher. Errors: the constructor throws Exception
/// when the group cannot be opened or read (a path outside the v2 mount, a
/// group already gone); a failed read on the loop leaves it through
/// run(). An exception from the handler leaves the loop with the watcher's
/// state already updated. Thread-safety: the loop's thread.
/// \ingroup watchers
class CgroupWatcher : public CommonObject {
public:
    /// Receives every change.
    using Handler = std::function<void(const CgroupEvent&)>;

    /// Watches the group at path (see Cgroup); reads its state now.
    CgroupWatcher(const std::string& path, Handler handler)
        : group(path), call(std::make_shared<Handler>(std::move(handler))) {
        events = FileDescriptor(group.open("cgroup.events", O_RDONLY));
        if (group.has("memory.events")) {
            memory = FileDescriptor(group.open("memory.events", O_RDONLY));
        }
        inotify = FileDescriptor(sys::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        if (inotify.getFD() == -1) {
            int saved = errno;
            sys::fail(saved, VELK_HERE, "Failed to inotify_init1: ");
        }
        std::string parent = parentOf(path, name);
        if (sys::inotify_add_watch(inotify.getFD(), parent.c_str(), IN_DELETE | IN_ONLYDIR) == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to watch %s for the removal of %s: %s", parent.c_str(), path.c_str(),
                        sys::errorText(saved));
        }
        // Read after the watch is set, so a removal from now on is seen.
        CgroupEvent now;
        if (!readState(now)) {
            sys::reject(ENODEV, VELK_HERE, "The group %s was removed", path.c_str());
        }
        state = now;
        state.changed = 0;
    }

    CgroupWatcher(const CgroupWatcher&) = delete;
    CgroupWatcher& operator=(const CgroupWatcher&) = delete;

    /// Leaves the loop (its registrations go first).
    ~CgroupWatcher() override = default;

    /// Reports on loop from now on (leaving a loop attached before). A change
    /// made since the watcher read last is reported at the loop's next turn.
    void attach(EventLoop& loop) {
        detach();
        if (state.removed) {
            sys::reject(ENODEV, VELK_HERE, "The group %s was removed", group.path().c_str());
        }
        EventLoop::Registration made = loop.io(events.getFD(), EPOLLPRI, [this](uint32_t) { refresh(); });
        EventLoop::Registration madeMemory;
        if (memory.getFD() != -1) {
            madeMemory = loop.io(memory.getFD(), EPOLLPRI, [this](uint32_t) { refresh(); });
        }
        removals = loop.io(inotify.getFD(), EventLoop::READABLE, [this](uint32_t) { readRemovals(); });
        changes = std::move(made);
        memoryChanges = std::move(madeMemory);
    }

    /// Stops reporting (also from the handler); false when not attached.
    bool detach() {
        bool was = changes.active();
        changes.reset();
        memoryChanges.reset();
        removals.reset();
        return was;
    }

    /// Reads the group's files now and reports what changed since the last
    /// read (the loop does this on every wake-up).
    void refresh() {
        if (state.removed) {
            return;
        }
        CgroupEvent now;
        if (!readState(now)) {
            now = state;
            now.removed = true;
            now.populated = false;
            now.changed = CgroupEvent::REMOVED;
            now.low = now.high = now.max = now.oom = now.oomKill = 0;
            state = now;
            detach();
            deliver(now);
            return;
        }
        CgroupEvent event = now;
        event.changed = (now.populated != state.populated ? CgroupEvent::POPULATED : 0u) |
                        (now.frozen != state.frozen ? CgroupEvent::FROZEN : 0u);
        event.low = grown(now.low, state.low);
        event.high = grown(now.high, state.high);
        event.max = grown(now.max, state.max);
        event.oom = grown(now.oom, state.oom);
        event.oomKill = grown(now.oomKill, state.oomKill);
        if (event.low + event.high + event.max + event.oom + event.oomKill != 0) {
            event.changed |= CgroupEvent::MEMORY;
        }
        state = now; // the totals, for the next deltas
        if (event.changed != 0) {
            deliver(event);
        }
    }

    /// The state read last (the memory fields hold the totals).
    const CgroupEvent& current() const { return state; }

    /// The group watched.
    const Cgroup& cgroup() const { return group; }

private:
    // The folder that holds path, and the group's own name in it.
    static std::string parentOf(const std::string& path, std::string& own) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') {
            trimmed.pop_back();
        }
        size_t slash = trimmed.rfind('/');
        if (slash == std::string::npos) {
            own = trimmed;
            return ".";
        }
        own = trimmed.substr(slash + 1);
        return slash == 0 ? "/" : trimmed.substr(0, slash);
    }

    static uint64_t grown(uint64_t now, uint64_t before) { return now >= before ? now - before : now; }

    // Reads cgroup.events (and memory.events) into into; false once the
    // group is gone (ENODEV). Throws on any other failure.
    bool readState(CgroupEvent& into) {
        char text[512];
        size_t size = 0;
        if (!readFrom(events.getFD(), "cgroup.events", text, sizeof(text), size)) {
            return false;
        }
        bool ok = Cgroup::parseKeyed(std::string_view(text, size), [&into](std::string_view key, uint64_t value) {
            if (key == "populated") {
                into.populated = value != 0;
            } else if (key == "frozen") {
                into.frozen = value != 0;
            }
        });
        if (!ok) {
            sys::reject(EPROTO, VELK_HERE, "Malformed cgroup.events of %s", group.path().c_str());
        }
        if (memory.getFD() == -1) {
            return true;
        }
        into.hasMemory = true;
        if (!readFrom(memory.getFD(), "memory.events", text, sizeof(text), size)) {
            return false;
        }
        ok = Cgroup::parseKeyed(std::string_view(text, size), [&into](std::string_view key, uint64_t value) {
            if (key == "low") {
                into.low = value;
            } else if (key == "high") {
                into.high = value;
            } else if (key == "max") {
                into.max = value;
            } else if (key == "oom") {
                into.oom = value;
            } else if (key == "oom_kill") {
                into.oomKill = value;
            }
        });
        if (!ok) {
            sys::reject(EPROTO, VELK_HERE, "Malformed memory.events of %s", group.path().c_str());
        }
        return true;
    }

    // One read from offset 0; false on ENODEV.
    bool readFrom(int fd, const char* file, char* text, size_t room, size_t& size) {
        ssize_t got;
        do {
            got = sys::pread(fd, text, room, 0);
        } while (got == -1 && errno == EINTR);
        if (got == -1 && errno == ENODEV) {
            return false;
        }
        if (got == -1) {
            int saved = errno;
            sys::reject(saved, VELK_HERE, "Failed to read %s of %s: %s", file, group.path().c_str(),
                        sys::errorText(saved));
        }
        if (static_cast<size_t>(got) == room) {
            sys::reject(EOVERFLOW, VELK_HERE, "%s of %s is longer than %zu bytes", file, group.path().c_str(), room);
        }
        size = static_cast<size_t>(got);
        return true;
    }

    // Reads the parent folder's deletions; one of the group's name (or a
    // lost queue) makes the files be read again.
    void readRemovals() {
        alignas(sys::InotifyHeader) char buffer[4096];
        bool check = false;
        for (;;) {
            ssize_t got = sys::read(inotify.getFD(), buffer, sizeof(buffer));
            if (got == -1 && errno == EINTR) {
                continue;
            }
            if (got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (got <= 0) {
                int saved = got == 0 ? EIO : errno;
                sys::fail(saved, VELK_HERE, "Failed to read the inotify events of %s: ", group.path().c_str());
            }
            sys::RecordWalker<sys::InotifyRecord> walker(buffer, static_cast<size_t>(got));
            walker.each([&](const sys::RecordWalker<sys::InotifyRecord>::Record& record) {
                if ((record.header.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0) {
                    check = true;
                } else if ((record.header.mask & IN_DELETE) != 0) {
                    const char* text = record.payload();
                    std::string_view deleted(text, strnlen(text, record.payloadLength()));
                    check = check || deleted == name;
                }
                return true;
            });
            if (!walker.complete()) {
                sys::reject(EPROTO, VELK_HERE, "Malformed inotify record for %s", group.path().c_str());
            }
        }
        if (check) {
            refresh();
        }
    }

    // The handler may destroy this object: nothing of it is touched after.
    void deliver(const CgroupEvent& event) {
        std::shared_ptr<Handler> running = call;
        (*running)(event);
    }

    Cgroup group;
    FileDescriptor events;
    FileDescriptor memory;
    FileDescriptor inotify;
    std::string name;
    std::shared_ptr<Handler> call;
    CgroupEvent state;
    // After the descriptors they watch, so that they go first.
    EventLoop::Registration changes;
    EventLoop::Registration memoryChanges;
    EventLoop::Registration removals;
};

} // namespace VELK
