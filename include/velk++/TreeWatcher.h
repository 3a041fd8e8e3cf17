// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/FileDescriptor.h>
#include <velk++/InotifyDescriptor.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace VELK {

/// Watches one or more folders and everything below them on an EventLoop,
/// and hands each change over as an Event.
///
/// A new folder is watched first and read after, so whatever is made in it,
/// however fast, is reported: by its own event or as found by the read.
/// Every watched folder is one node of a tree keyed by its watch descriptor
/// (its parent's descriptor and its name), so a folder moved anywhere inside
/// the tree keeps its watches and is reported under its new path at once.
/// The kernel gives a folder that is already watched the same descriptor
/// again; such a folder found at a new place is moved there, and what it
/// holds is reported as created there. A folder moved out of the tree is
/// let go once its own IN_MOVE_SELF shows it did not come back. After a
/// queue overflow every root is read again: what changed is reported with
/// the paths as they are now, and folders no longer found are let go. A
/// root deleted or moved away is reported (DELETE_SELF, MOVE_SELF, with the
/// root's path) and its watches are dropped.
///
/// Nothing outside the roots is followed: every folder is opened from its
/// watched parent by name (openat, O_NOFOLLOW | O_DIRECTORY), its identity
/// (device, inode) checked against the one it was watched with, and watched
/// through that open descriptor. A folder renamed, moved out or replaced
/// (by a symbolic link, say) while its read is pending no longer answers to
/// its old place: its read is dropped and done again once the kernel's
/// records of the change have put it where it now is (or let it go).
///
/// A subfolder that cannot be watched or read (EACCES, say) is reported
/// once as UNWATCHED with the error, and the rest of the tree is watched.
/// Only a root that cannot be watched, or the kernel's limits (ENOSPC: the
/// watch limit fs.inotify.max_user_watches, ENOMEM, EMFILE, ENFILE), throw.
///
/// The loop never waits long on it: a folder tree moved in, or the read of
/// the whole tree after an overflow, is read a bounded step per loop turn,
/// so a stop() or a signal takes effect within one step. While such a read
/// is under way the kernel's queue is left alone, so its events come after
/// it, as they would after a read done at once: none is lost or put under
/// another path.
///
/// Paths are a root as given, joined with the names below it by "/". An
/// event on a root itself carries the root's path; such events of other
/// folders are left out, as their parent reports the same change by name.
///
/// \code
/// VELK::EventLoop loop;
/// VELK::TreeWatcher tree(loop, [](const VELK::TreeWatcher::Event& event) {
///     printf("%s %s%s\n", VELK::TreeWatcher::kindName(event.kind), event.path.c_str(), event.isDir ? "/" : "");
/// });
/// tree.addRoot("/srv/data");
/// loop.run();
/// \endcode
///
/// Ownership: owns its InotifyDescriptor (close-on-exec, non-blocking), its
/// registrations on the loop (the descriptor while it is to be read, the
/// next step deferred, the end of the read spacing), and for the time of a
/// step the descriptors of the folders it reads; starts no thread and
/// prints nothing. It may be destroyed from its own handler or batch
/// callback, and the loop may go first (the registrations become inert).
/// Errors: addRoot() and the reading throw Exception keeping errno, with
/// the path concerned in the message; a folder that is gone before it could
/// be watched or read is skipped, its own events tell. Every change the
/// watcher makes for a record or a read is made before its events are
/// handed out, so an exception from the handler leaves the loop and loses
/// nothing: the events not yet handed out and the work left are taken up
/// again at the loop's next turn.
/// Thread-safety: belongs to the loop's thread.
/// \ingroup watchers
class TreeWatcher : public CommonObject {
public:
    /// What happened.
    enum class Kind {
        CREATE,      ///< a name appeared (made, or found by a read of its folder)
        MODIFY,      ///< a file's data changed
        DELETE,      ///< a name went away
        ATTRIB,      ///< metadata changed
        MOVED_FROM,  ///< first half of a rename: the old name
        MOVED_TO,    ///< second half of a rename: the new name
        OVERFLOW,    ///< the kernel's queue overflowed; what follows comes from a new read of the tree
        DELETE_SELF, ///< a root was deleted; it is no longer watched
        MOVE_SELF,   ///< a root was moved away; it is no longer watched
        UNWATCHED,   ///< a folder that cannot be watched or read (error says why); the rest is watched
    };

    /// One change.
    struct Event {
        Kind kind;        ///< what happened
        std::string path; ///< where, "" for OVERFLOW
        bool isDir;       ///< the name is a folder
        uint32_t cookie;  ///< the same number on both halves of a rename, 0 on other kinds
        int error = 0;    ///< UNWATCHED: the errno that kept the folder out
    };

    /// Receives every event, in order.
    using Handler = std::function<void(const Event&)>;

    /// The events asked of the kernel for every folder.
    static constexpr uint32_t MASK = IN_CREATE | IN_MODIFY | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    /// Watches nothing yet; reads on loop and hands events to handler.
    TreeWatcher(EventLoop& loop_, Handler handler_)
        : loop(loop_), handler(std::make_shared<const Handler>(std::move(handler_))) {
        updateInterest();
    }

    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    ~TreeWatcher() override { *alive = false; }

    /// The lower-case name of a kind, as "moved_from".
    static const char* kindName(Kind kind) {
        static const char* const names[] = {"create",   "modify",   "delete",      "attrib",    "moved_from",
                                            "moved_to", "overflow", "delete_self", "move_self", "unwatched"};
        auto index = static_cast<size_t>(kind);
        return index < sizeof(names) / sizeof(names[0]) ? names[index] : "?";
    }

    /// A kind printed by its name (in test failures, say).
    template <typename Stream> friend auto operator<<(Stream& out, Kind kind) -> decltype(out << "") {
        return out << kindName(kind);
    }

    /// Watches path and every folder below it; what is there already is not
    /// reported. A folder already watched (the same root twice, or one inside
    /// another root) is left as it is. The tree is read at once, after the
    /// work left from the loop's last step. Throws naming path.
    void addRoot(const std::string& path) {
        if (!guarded(SIZE_MAX)) {
            return;
        }
        int wd = inotify.addWatch(path.c_str(), MASK);
        if (wd == -1) {
            int saved = errno;
            failWatch(saved, path, __LINE__, __func__);
        }
        if (folders.count(wd) != 0) {
            return;
        }
        FileDescriptor fd(sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status;
        if (fd.getFD() == -1 || sys::fstat(fd.getFD(), &status) == -1) {
            int saved = errno;
            inotify.removeWatch(wd);
            sys::fail(saved, VELK_HERE, "Failed to open: %s: ", path.c_str());
        }
        Folder& root = folders[wd];
        root.name = path;
        root.device = status.st_dev;
        root.inode = status.st_ino;
        roots++;
        remember(wd, std::move(fd));
        jobs.push_back(Job{Job::SCAN, wd, Scan()});
        jobs.back().scan.mode = Mode{false, false};
        jobs.back().scan.todo.emplace_back(wd, false);
        if (guarded(SIZE_MAX)) {
            updateInterest();
        }
    }

    /// Calls done once the events of one read have all been handed over, and
    /// after each step of a long read of folders (to flush output written
    /// per event, say).
    void onBatchEnd(std::function<void()> done) { batchEnd = std::make_shared<std::function<void()>>(std::move(done)); }

    /// Stops reading, and the read of folders under way, until resume() (the
    /// kernel queues, and may overflow).
    void pause() {
        paused = true;
        updateInterest();
    }
    /// Reads again after pause().
    void resume() {
        paused = false;
        updateInterest();
    }

    /// Reads the kernel's queue at most once per spacing while events keep
    /// coming: in a burst one wake-up then takes many records, not one or two,
    /// at the price of holding a record back by up to spacing. The first read
    /// after a quiet spell comes at once. 0 (the default) reads whenever
    /// something is ready.
    void setReadSpacing(std::chrono::nanoseconds value) { spacing = value.count() > 0 ? value : value.zero(); }

    /// True while a read of folders, records of the last read, or events
    /// not yet handed out are left for the loop's next turns.
    bool busy() const { return !jobs.empty() || heldAt < held.size() || !outbox.empty(); }

    /// How many roots are still watched.
    size_t rootCount() const { return roots; }

    /// The paths of every watched folder, roots included.
    std::vector<std::string> folderPaths() const {
        std::vector<std::string> paths;
        paths.reserve(folders.size());
        for (const auto& entry : folders) {
            paths.push_back(pathOf(entry.first));
        }
        return paths;
    }

    /// How many folders are watched, roots included.
    size_t folderCount() const { return folders.size(); }

    /// The inotify descriptor (on the loop while it is to be read).
    int getNotifierFD() { return inotify.getFD(); }

    /// What the loop leaves for its next turns done now, then one read of
    /// what is ready handled whole; returns how many records it held.
    size_t readReady() {
        if (working || !guarded(SIZE_MAX)) {
            return 0; // from the handler the read under way comes first; or destroyed
        }
        std::string_view bytes = inotify.readBytes();
        size_t count = 0;
        InotifyDescriptor::walk(bytes.data(), bytes.size(), [&count](const inotify_event*) { count++; });
        hold(bytes, true);
        if (guarded(SIZE_MAX)) {
            updateInterest();
            endBatch();
        }
        return count;
    }

    /// Handles the whole records of bytes as one read of them, at once (after
    /// what the loop left); returns the bytes those records took.
    size_t dispatch(const char* bytes, size_t length) {
        if (working || !guarded(SIZE_MAX)) {
            return 0;
        }
        size_t used = InotifyDescriptor::walk(bytes, length, [](const inotify_event*) {});
        copied.assign(bytes, used);
        hold(copied, false);
        if (guarded(SIZE_MAX)) {
            updateInterest();
            endBatch();
        }
        return used;
    }

private:
    static constexpr int NONE = -1;
    static constexpr int AGAIN = -2;  // watchChild() has events to hand out first
    static constexpr int UNTOLD = -3; // the records held end before they tell

    // The work of one loop turn, in units of one record or one entry read;
    // a folder opened or a watch added (a system call, a path) weighs more.
    static constexpr size_t STEP = 4096;
    static constexpr size_t CALL = 16;
    // Folder descriptors kept open within one step.
    static constexpr size_t KEPT = 32;

    static constexpr int OPEN_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

    struct Folder {
        int parent = NONE;                 // the folder holding it; NONE for a root
        std::string name;                  // its name there; a root's path as given
        std::map<std::string, bool> known; // its entries as last seen, and whether each is a folder
        std::set<int> children;            // the watched folders among them
        std::set<std::string> unwatched;   // its subfolders reported as not watched
        dev_t device = 0;                  // the identity it was watched with
        ino_t inode = 0;
        bool seen = false;   // reached by the read of the tree in progress
        uint64_t placed = 0; // when it was put where it is
    };

    // The first half of a folder's rename, and where the folder was then.
    // Where a folder was.
    struct Placement {
        int parent;
        std::string name;
    };

    struct Move {
        std::vector<int> wds; // the folders watched at that name, the likeliest first
        int parent;
        std::string name;
        bool exchange; // seems the second half of an exchange: the first is the one that was there
    };

    // How a read of folders goes: report what it finds, and compare with
    // what was known (after an overflow).
    struct Mode {
        bool report;
        bool rescan;
    };

    // Why a folder could not be reached: it is no longer where the tree has
    // it (stale), or folder at could not be opened (error).
    struct Failure {
        bool stale = false;
        int error = 0;
        int at = NONE;
    };

    static void appendName(std::string& path, std::string_view name) {
        if (path.empty() || path.back() != '/') {
            path += '/';
        }
        path.append(name.data(), name.size());
    }

    static std::string join(const std::string& folder, std::string_view name) {
        std::string path;
        path.reserve(folder.size() + name.size() + 1);
        path = folder;
        appendName(path, name);
        return path;
    }

    // The kernel never names an entry so; a record that does is not ours to follow.
    static bool plainName(std::string_view name) {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
    }

    static bool gone(int error) { return error == ENOENT || error == ENOTDIR; }

    // Out of a resource the whole watcher needs: not one folder's business.
    static bool exhausted(int error) {
        return error == ENOSPC || error == ENOMEM || error == EMFILE || error == ENFILE;
    }

    static void spend(size_t& left, size_t cost) { left -= cost < left ? cost : left; }

    struct CloseDir {
        void operator()(DIR* dir) const { sys::closedir(dir); }
    };

    // A read of folders below one, each after its watch is in place, that
    // can stop after any entry and go on later.
    struct Scan {
        Mode mode{false, false};
        std::vector<std::pair<int, bool>> todo; // folders to read, and whether as new
        int wd = NONE;                          // the folder being read
        bool asNew = false;
        FileDescriptor fd;                  // that folder, while its subfolders are watched
        std::unique_ptr<DIR, CloseDir> dir; // open while its entries are listed
        uint64_t checked = 0;               // the step its place was last checked in
        std::string path;
        std::set<std::string> present;           // on a rescan, the names it holds
        std::vector<std::string> names;          // its folders, watched one by one once listed
        size_t next = 0;                         //
        std::vector<std::pair<int, bool>> found; // those to read in turn

        void finish() {
            dir.reset();
            fd.close();
            wd = NONE;
            present.clear();
            names.clear();
            next = 0;
            found.clear();
        }
    };

    // The work one record left: a read of folders, or a root to check and
    // the folders to let go after a rescan.
    struct Job {
        enum Task { SCAN, ROOT, LOST } task;
        int wd;
        Scan scan;
    };

    // Built from the root down, without recursion: any depth the kernel takes.
    std::string pathOf(int wd) const {
        std::vector<const std::string*> names;
        size_t size = 0;
        for (int at = wd; at != NONE;) {
            const Folder& folder = folders.at(at);
            names.push_back(&folder.name);
            size += folder.name.size() + 1;
            at = folder.parent;
            assert(names.size() <= folders.size()); // place() keeps the tree free of cycles
        }
        std::string path;
        path.reserve(size);
        path = *names.back();
        for (size_t i = names.size() - 1; i-- > 0;) {
            appendName(path, *names[i]);
        }
        return path;
    }

    std::string childPath(int wd, std::string_view name) const {
        std::string path = pathOf(wd);
        appendName(path, name);
        return path;
    }

    void emit(Kind kind, std::string path, bool isDir, uint32_t cookie = 0, int error = 0) {
        outbox.push_back(Event{kind, std::move(path), isDir, cookie, error});
    }

    // Hands out the events queued, each taken off the queue before its
    // call; false when the handler destroyed the watcher.
    bool deliver() {
        std::shared_ptr<bool> token = alive;
        std::shared_ptr<const Handler> call = handler;
        while (!outbox.empty()) {
            Event event = std::move(outbox.front());
            outbox.pop_front();
            if (*call) {
                (*call)(event);
                if (!*token) {
                    return false;
                }
            }
        }
        return true;
    }

    // false when the callback destroyed the watcher.
    bool endBatch() {
        if (!batchEnd || !*batchEnd) {
            return true;
        }
        std::shared_ptr<bool> token = alive;
        std::shared_ptr<std::function<void()>> call = batchEnd;
        (*call)();
        return *token;
    }

    // Throws for a watch refused, naming path (and the kernel's limit when
    // that is what refused it).
    [[noreturn]] static void failWatch(int error, const std::string& path, int line, const char* function) {
        if (error == ENOSPC) {
            sys::fail(
                error, __FILE__, line, function,
                "Failed to inotify_add_watch: %s: the limit fs.inotify.max_user_watches is reached: ", path.c_str());
        }
        sys::fail(error, __FILE__, line, function, "Failed to inotify_add_watch: %s: ", path.c_str());
    }

    // A descriptor kept for the rest of the step; the oldest goes first.
    void remember(int wd, FileDescriptor fd) {
        if (kept.size() >= KEPT) {
            while (!keptOrder.empty() && kept.size() >= KEPT) {
                kept.erase(keptOrder.front());
                keptOrder.pop_front();
            }
        }
        if (kept.emplace(wd, std::move(fd)).second) {
            keptOrder.push_back(wd);
        }
    }

    void forgetKept() {
        kept.clear();
        keptOrder.clear();
    }

    // wd opened from the nearest ancestor kept open (or its root's path),
    // each folder on the way by name and checked to be the one watched; the
    // descriptor stays kept for the step. -1 with why on failure.
    int reach(int wd, Failure& failure) {
        std::vector<int> chain;
        int from = -1;
        for (int at = wd;;) {
            auto open = kept.find(at);
            if (open != kept.end()) {
                from = open->second.getFD();
                break;
            }
            chain.push_back(at);
            const Folder& folder = folders.at(at);
            if (folder.parent == NONE) {
                break;
            }
            at = folder.parent;
            assert(chain.size() <= folders.size());
        }
        for (size_t i = chain.size(); i-- > 0;) {
            const Folder& folder = folders.at(chain[i]);
            int fd = from == -1 ? sys::open(folder.name.c_str(), OPEN_FLAGS)
                                : sys::openat(from, folder.name.c_str(), OPEN_FLAGS);
            if (fd == -1) {
                int saved = errno;
                if (gone(saved) || saved == ELOOP || saved == ESRCH) {
                    failure.stale = true; // its name holds no folder, or a link
                } else {
                    failure.error = saved;
                    failure.at = chain[i];
                }
                return -1;
            }
            FileDescriptor opened(fd);
            struct stat status;
            if (sys::fstat(fd, &status) == -1) {
                int saved = errno;
                failure.stale = gone(saved) || saved == ESRCH;
                failure.error = failure.stale ? 0 : saved;
                failure.at = chain[i];
                return -1;
            }
            if (status.st_dev != folder.device || status.st_ino != folder.inode) {
                failure.stale = true; // another folder took its name
                return -1;
            }
            remember(chain[i], std::move(opened));
            from = fd;
        }
        return from;
    }

    // A folder that could not be reached: read again once the records of
    // the change are in, or reported and let go.
    void unreached(int wd, const Failure& failure, Mode mode) {
        if (failure.stale) {
            stale.emplace(wd, mode);
            return;
        }
        if (exhausted(failure.error)) {
            stale.emplace(wd, mode);
            sys::fail(failure.error, VELK_HERE, "Failed to open: %s: ", pathOf(failure.at).c_str());
        }
        int at = failure.at;
        const Folder& folder = folders.at(at);
        if (folder.parent == NONE) {
            emit(Kind::UNWATCHED, folder.name, true, 0, failure.error);
        } else {
            warn(folder.parent, folder.name, failure.error);
        }
        dropTree(at);
    }

    // A subfolder left out, reported once while it stays.
    void warn(int parent, const std::string& name, int error) {
        if (folders.at(parent).unwatched.insert(name).second) {
            emit(Kind::UNWATCHED, childPath(parent, name), true, 0, error);
        }
    }

    // A watch through the open folder fd (so on exactly that folder); by its
    // path where /proc is not mounted. NONE when gone or refused (reported).
    int watchOpen(int fd, int parent, const std::string& name) {
        int wd = NONE;
        int error = 0;
        if (!procMissing) {
            char link[48];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            wd = inotify.addWatch(link, MASK & ~uint32_t(IN_DONT_FOLLOW));
            error = errno;
            struct stat status;
            if (wd == -1 && error == ENOENT && sys::stat("/proc/self/fd", &status) == -1) {
                procMissing = true;
            }
        }
        if (procMissing) {
            wd = inotify.addWatch(childPath(parent, name).c_str(), MASK);
            error = errno;
            if (wd == -1 && gone(error)) {
                return NONE;
            }
        }
        if (wd == -1) {
            if (exhausted(error)) {
                failWatch(error, childPath(parent, name), __LINE__, __func__);
            }
            warn(parent, name, error);
            return NONE;
        }
        return wd;
    }

    // Hangs wd below parent under name; refused when that would put a
    // folder below itself (a bind mount inside itself, say).
    bool place(int wd, int parent, const std::string& name) {
        for (int at = parent; at != NONE; at = folders.at(at).parent) {
            if (at == wd) {
                return false;
            }
        }
        forgetKept();
        Folder& folder = folders[wd];
        if (folder.parent != NONE) {
            folders.at(folder.parent).children.erase(wd);
        }
        folder.parent = parent;
        folder.name = name;
        folder.placed = ++placements;
        folders.at(parent).children.insert(wd);
        return true;
    }

    // Another folder than wd takes parent/name. Found so by a rescan, the
    // events that took the one there before are lost: what it held is
    // reported gone.
    void displace(int parent, const std::string& name, int wd, Mode mode) {
        if (!mode.rescan) {
            return;
        }
        std::string path = childPath(parent, name);
        for (int child : folders.at(parent).children) {
            if (child != wd && folders.at(child).name == name) {
                forgetContents(child, path);
            }
        }
    }

    // Reports what wd held at path as gone.
    void forgetContents(int wd, const std::string& path) {
        Folder& folder = folders.at(wd);
        for (const auto& entry : folder.known) {
            emit(Kind::DELETE, join(path, entry.first), entry.second);
        }
        folder.known.clear();
    }

    // Watches the folder name in parent (open as parentFd); gives the
    // descriptor when that folder is to be read, NONE when not, AGAIN when
    // it is to be called again once its events are handed out. fresh comes
    // in true below a folder read as new and turns true for a folder watched
    // elsewhere before: all it holds is then reported again.
    int watchChild(int parent, int parentFd, const std::string& name, Mode mode, bool& fresh) {
        int fd = sys::openat(parentFd, name.c_str(), OPEN_FLAGS);
        if (fd == -1) {
            int saved = errno;
            if (gone(saved) || saved == ELOOP || saved == ESRCH) {
                return NONE; // no longer a folder (or its process ended): its own events tell
            }
            if (exhausted(saved)) {
                sys::fail(saved, VELK_HERE, "Failed to open: %s: ", childPath(parent, name).c_str());
            }
            warn(parent, name, saved);
            return NONE;
        }
        FileDescriptor opened(fd);
        struct stat status;
        if (sys::fstat(fd, &status) == -1) {
            int saved = errno;
            if (gone(saved) || saved == ESRCH) {
                return NONE; // a /proc folder whose process ended
            }
            if (exhausted(saved)) {
                sys::fail(saved, VELK_HERE, "Failed to fstat: %s: ", childPath(parent, name).c_str());
            }
            warn(parent, name, saved);
            return NONE;
        }
        int wd = watchOpen(fd, parent, name);
        if (wd == NONE) {
            return NONE;
        }
        folders.at(parent).unwatched.erase(name);
        auto found = folders.find(wd);
        if (found == folders.end()) {
            displace(parent, name, wd, mode);
            Folder& folder = folders[wd];
            folder.parent = parent;
            folder.name = name;
            folder.device = status.st_dev;
            folder.inode = status.st_ino;
            folder.placed = ++placements;
            folders.at(parent).children.insert(wd);
            remember(wd, std::move(opened));
            return wd;
        }
        Folder& folder = found->second;
        if (folder.parent == NONE || (mode.rescan && folder.seen)) {
            return NONE; // a root of its own, or reached twice in one read
        }
        if (folder.parent != parent || folder.name != name) {
            if (mode.rescan && !folder.known.empty()) {
                // Its old place lost them with it: told while it is still
                // there, and the move done when this comes back.
                forgetContents(wd, pathOf(wd));
                return AGAIN;
            }
            displace(parent, name, wd, mode);
            Placement before{folder.parent, folder.name};
            if (!place(wd, parent, name)) {
                return NONE;
            }
            relocated[wd] = std::move(before); // its own records may still name it there
            fresh = true;                      // watched elsewhere before: what it holds is new here
        }
        if (fresh) {
            folder.known.clear();
        } else if (!mode.rescan) {
            return NONE; // watched and read where it is already
        }
        remember(wd, std::move(opened));
        return wd;
    }

    // Reads as much of scan as left allows, stopping at the first event;
    // true once it is done.
    bool runScan(Scan& scan, size_t& left) {
        while (left > 0 && outbox.empty()) {
            if (scan.wd == NONE) {
                if (scan.todo.empty()) {
                    return true;
                }
                auto [wd, asNew] = scan.todo.back();
                scan.todo.pop_back();
                if (folders.count(wd) != 0) {
                    spend(left, CALL);
                    open(scan, wd, asNew);
                }
                continue;
            }
            auto folder = folders.find(scan.wd);
            if (folder == folders.end()) {
                scan.finish(); // let go meanwhile
            } else if (scan.checked != steps) {
                spend(left, CALL);
                recheck(scan);
            } else if (scan.dir) {
                list(scan, folder->second, left);
            } else if (scan.next < scan.names.size()) {
                bool childFresh = scan.asNew;
                spend(left, CALL);
                // Taken off only once done: a throw leaves it for the next turn.
                int child = watchChild(scan.wd, scan.fd.getFD(), scan.names[scan.next], scan.mode, childFresh);
                if (child == AGAIN) {
                    continue;
                }
                scan.next++;
                if (child != NONE) {
                    scan.found.emplace_back(child, childFresh);
                }
            } else {
                scan.todo.insert(scan.todo.end(), scan.found.begin(), scan.found.end());
                scan.finish();
            }
        }
        return scan.wd == NONE && scan.todo.empty();
    }

    void open(Scan& scan, int wd, bool asNew) {
        scan.wd = wd;
        scan.asNew = asNew;
        scan.checked = steps;
        folders.at(wd).seen = true;
        scan.path = pathOf(wd);
        Failure failure;
        int fd = reach(wd, failure);
        if (fd == -1) {
            scan.finish();
            unreached(wd, failure, scan.mode);
            return;
        }
        auto own = kept.find(wd);
        scan.fd = std::move(own->second);
        kept.erase(own);
        int copy = sys::dup(scan.fd.getFD());
        DIR* dir = copy == -1 ? nullptr : sys::fdopendir(copy);
        if (dir == nullptr) {
            int saved = errno;
            FileDescriptor release(copy);
            scan.todo.emplace_back(wd, asNew);
            scan.finish();
            sys::fail(saved, VELK_HERE, "Failed to opendir: %s: ", scan.path.c_str());
        }
        scan.dir.reset(dir);
    }

    // A read that goes on in a later step: its folder must still be where
    // the tree has it, or the read is dropped and done again later.
    void recheck(Scan& scan) {
        Failure failure;
        int wd = scan.wd;
        if (reach(wd, failure) != -1) {
            scan.checked = steps;
            scan.path = pathOf(wd);
            return;
        }
        for (const auto& child : scan.found) {
            stale.emplace(child.first, scan.mode);
        }
        scan.finish();
        unreached(wd, failure, scan.mode);
    }

    // Lists the folder being read: reports (in its mode) the names that
    // appeared and, on a rescan, those that went, and keeps the names of
    // its folders.
    void list(Scan& scan, Folder& folder, size_t& left) {
        bool ended = false;
        while (left > 0 && outbox.empty()) {
            errno = 0;
            dirent* entry = sys::readdir(scan.dir.get());
            if (entry == nullptr) {
                ended = true; // the end, or a folder that went meanwhile
                break;
            }
            spend(left, 1);
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                isDir = sys::fstatat(dirfd(scan.dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(status.st_mode);
            }
            if (scan.mode.rescan) {
                scan.present.insert(name);
            }
            auto [at, added] = folder.known.emplace(name, isDir);
            at->second = isDir;
            if (added && scan.mode.report) {
                emit(Kind::CREATE, join(scan.path, name), isDir);
            }
            if (isDir) {
                scan.names.push_back(std::move(name));
            }
        }
        if (!ended) {
            return; // more next turn
        }
        scan.dir.reset();
        if (scan.mode.rescan) {
            for (auto name = folder.known.begin(); name != folder.known.end();) {
                if (scan.present.count(name->first) == 0) {
                    std::string path = join(scan.path, name->first);
                    bool isDir = name->second;
                    name = folder.known.erase(name);
                    emit(Kind::DELETE, path, isDir);
                } else {
                    ++name;
                }
            }
            for (auto name = folder.unwatched.begin(); name != folder.unwatched.end();) {
                name = scan.present.count(*name) == 0 ? folder.unwatched.erase(name) : std::next(name);
            }
            scan.present.clear();
        }
    }

    // Drops top and every folder below it, from the kernel too.
    void dropTree(int top) {
        forgetKept();
        std::vector<int> todo{top};
        std::set<int> dropped;
        while (!todo.empty()) {
            int wd = todo.back();
            todo.pop_back();
            auto found = folders.find(wd);
            if (found == folders.end()) {
                continue;
            }
            todo.insert(todo.end(), found->second.children.begin(), found->second.children.end());
            if (wd == top && found->second.parent != NONE) {
                folders.at(found->second.parent).children.erase(wd);
            }
            roots -= found->second.parent == NONE ? 1 : 0;
            folders.erase(found);
            inotify.removeWatch(wd); // EINVAL when the kernel dropped it already
            dropped.insert(wd);
        }
        for (auto move = moves.begin(); move != moves.end();) {
            std::vector<int>& wds = move->second.wds;
            wds.erase(std::remove_if(wds.begin(), wds.end(), [&dropped](int wd) { return dropped.count(wd) != 0; }),
                      wds.end());
            move = wds.empty() ? moves.erase(move) : std::next(move);
        }
        for (int wd : dropped) {
            relocated.erase(wd);
        }
    }

    // Every root read again; what changed is reported, folders not found
    // again are let go.
    void rescan() {
        moves.clear(); // their other halves may be among the lost events
        relocated.clear();
        stale.clear(); // read again with the rest
        for (auto& entry : folders) {
            entry.second.seen = false;
            if (entry.second.parent == NONE) {
                jobs.push_back(Job{Job::ROOT, entry.first, Scan()});
            }
        }
        jobs.push_back(Job{Job::LOST, NONE, Scan()});
    }

    // A root of a rescan: read again when it is still where it was.
    void checkRoot(Job& job) {
        int root = job.wd;
        auto found = folders.find(root);
        if (found == folders.end() || found->second.parent != NONE) {
            jobs.pop_front();
            return;
        }
        std::string path = found->second.name;
        int wd = inotify.addWatch(path.c_str(), MASK);
        if (wd == -1 && !gone(errno)) {
            int saved = errno;
            failWatch(saved, path, __LINE__, __func__);
        }
        if (wd == root) {
            job.task = Job::SCAN;
            job.scan.mode = Mode{true, true};
            job.scan.todo.emplace_back(root, false);
            return;
        }
        jobs.pop_front();
        // Its own event was lost: the root is gone, or another folder is in its place.
        if (wd != NONE && folders.count(wd) == 0) {
            inotify.removeWatch(wd);
        }
        dropTree(root);
        emit(wd == NONE ? Kind::DELETE_SELF : Kind::MOVE_SELF, path, true);
    }

    void dropLost() {
        std::vector<int> lost;
        for (const auto& entry : folders) {
            if (!entry.second.seen) {
                lost.push_back(entry.first);
            }
        }
        for (int wd : lost) {
            dropTree(wd);
        }
    }

    // The jobs at the front, as far as left allows, up to the first event.
    void runJobs(size_t& left) {
        while (!jobs.empty() && left > 0 && outbox.empty()) {
            Job& job = jobs.front();
            switch (job.task) {
            case Job::SCAN:
                if (runScan(job.scan, left)) {
                    jobs.pop_front();
                }
                break;
            case Job::ROOT:
                spend(left, CALL);
                checkRoot(job);
                break;
            case Job::LOST:
                spend(left, CALL);
                jobs.pop_front();
                dropLost();
                break;
            }
        }
    }

    // The records of one read, to be handled; fromKernel: read here, not
    // given to dispatch(), so the kernel's next records may be joined to them.
    void hold(std::string_view bytes, bool fromKernel) {
        held = bytes;
        heldAt = 0;
        retryDue = true;
        joinable = fromKernel;
    }

    // The records held end where the next one is wanted: what the kernel
    // has ready now is read and joined to those not handled yet. True when
    // something came (the walk under way then starts again on the joined
    // bytes).
    bool readOn() {
        if (!joinable) {
            return false;
        }
        std::string rest(held.substr(std::min(heldAt, held.size())));
        std::string_view more = inotify.readBytes(); // into the buffer held may point to: rest is a copy
        if (more.empty()) {
            return false;
        }
        copied = std::move(rest);
        copied.append(more.data(), more.size());
        held = copied;
        heldAt = 0;
        joined = true;
        return true;
    }

    // Folders whose read was dropped, read again now that the records of
    // a read are in (once per read: they may wait for the next one).
    bool retryStale() {
        if (!retryDue || stale.empty()) {
            return false;
        }
        retryDue = false;
        std::map<int, Mode> again;
        again.swap(stale);
        for (const auto& [wd, mode] : again) {
            if (folders.count(wd) != 0) {
                jobs.push_back(Job{Job::SCAN, wd, Scan()});
                jobs.back().scan.mode = Mode{true, mode.rescan};
                jobs.back().scan.todo.emplace_back(wd, false);
            }
        }
        return !jobs.empty();
    }

    // The events queued first, then the jobs, then the records held, each
    // record's jobs before the next record, as far as left allows. false
    // when the handler destroyed the watcher.
    bool proceed(size_t left) {
        if (working) {
            return true; // called from the handler: the work under way goes on after it
        }
        working = true;
        steps++;
        std::shared_ptr<bool> token = alive;
        try {
            for (;;) {
                if (!outbox.empty()) {
                    if (!deliver()) {
                        return false;
                    }
                    continue;
                }
                if (left == 0) {
                    break;
                }
                if (!jobs.empty()) {
                    runJobs(left);
                    continue;
                }
                if (heldAt >= held.size()) {
                    held = std::string_view();
                    heldAt = 0;
                    if (retryStale()) {
                        continue;
                    }
                    break;
                }
                bool stopped = false;
                InotifyDescriptor::walk(held.data() + heldAt, held.size() - heldAt, [&](const inotify_event* record) {
                    if (left == 0 || !jobs.empty() || !outbox.empty()) {
                        stopped = true;
                        return false;
                    }
                    heldAt = static_cast<size_t>(reinterpret_cast<const char*>(record) - held.data()) +
                             sizeof(*record) + record->len;
                    spend(left, 1);
                    handleRecord(record);
                    if (joined) {
                        joined = false; // held is another buffer now: walked anew
                        stopped = true;
                        return false;
                    }
                    return true;
                });
                if (!stopped) {
                    heldAt = held.size(); // all of it, or a record cut short: the rest is not ours
                }
            }
        } catch (...) {
            if (*token) {
                working = false;
                forgetKept();
            }
            throw;
        }
        working = false;
        forgetKept();
        return true;
    }

    // proceed(), with the loop's interest brought up to date when it throws
    // (the work left brings the loop back); false when destroyed.
    bool guarded(size_t left) {
        std::shared_ptr<bool> token = alive;
        try {
            return proceed(left);
        } catch (...) {
            if (*token) {
                updateInterest();
            }
            throw;
        }
    }

    // One loop turn's work.
    void step() {
        if (guarded(STEP)) {
            updateInterest();
            endBatch();
        }
    }

    void readable() {
        if (!busy()) {
            hold(inotify.readBytes(), true);
            if (spacing.count() > 0 && !held.empty()) {
                holding = true;
                spaced = loop.timer(spacing, std::chrono::nanoseconds(0), [this](uint64_t) {
                    holding = false;
                    updateInterest();
                });
            }
        }
        step();
    }

    // Reads the kernel's queue only once the last read is done (and its
    // spacing over); comes back for the next step while work is left. Not
    // reading, the descriptor leaves the loop: one watched for no event
    // still wakes the loop's wait for every record the kernel queues.
    void updateInterest() {
        bool reading = !paused && !busy() && !holding;
        bool stepping = !paused && busy();
        if (reading && !queueWatch.active()) {
            queueWatch = loop.io(inotify.getFD(), EventLoop::READABLE, [this](uint32_t) { readable(); });
        } else if (!reading) {
            queueWatch.reset();
        }
        if (stepping && !nextStep.active()) {
            nextStep = loop.defer([this] { step(); });
        } else if (!stepping) {
            nextStep.reset();
        }
    }

    // A folder's own event without a name; paired: the IN_MOVE_SELF of the
    // rename just handled.
    void handleSelf(int wd, uint32_t mask, bool paired) {
        bool root = folders.at(wd).parent == NONE;
        if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
            if (root) {
                std::string path = folders.at(wd).name;
                dropTree(wd);
                // IN_IGNORED alone: the kernel dropped the watch (an unmount, say).
                emit((mask & IN_MOVE_SELF) != 0 ? Kind::MOVE_SELF : Kind::DELETE_SELF, path, true);
            } else if (mask & IN_IGNORED) {
                dropTree(wd);
            } else if (mask & IN_MOVE_SELF) {
                settle(wd, paired);
            }
            return;
        }
        if (root && (mask & IN_ATTRIB)) {
            emit(Kind::ATTRIB, folders.at(wd).name, true);
        }
    }

    // The kernel queues a rename's IN_MOVED_FROM, its IN_MOVED_TO (when the
    // new place is watched) and then the folder's IN_MOVE_SELF: a folder
    // still where its IN_MOVED_FROM left it has gone out of the tree. One
    // found elsewhere meanwhile (read below a new folder) stays. The records
    // come in order: once its IN_MOVE_SELF is paired with a later rename, the
    // renames before that still waiting were not its own.
    void settle(int wd, bool paired) {
        auto ahead = relocated.find(wd);
        for (auto move = moves.begin(); move != moves.end();) {
            std::vector<int>& wds = move->second.wds;
            auto named = std::find(wds.begin(), wds.end(), wd);
            if (named == wds.end()) {
                ++move;
                continue;
            }
            if (paired) {
                wds.erase(named);
                move = wds.empty() ? moves.erase(move) : std::next(move);
                continue;
            }
            // Where its records have it: a read may have put it ahead of them.
            const Folder& folder = folders.at(wd);
            bool read = ahead != relocated.end();
            int parent = read ? ahead->second.parent : folder.parent;
            const std::string& name = read ? ahead->second.name : folder.name;
            bool stayed = parent == move->second.parent && name == move->second.name;
            moves.erase(move);
            if (stayed && read) {
                // It left, and was read back in: out of the tree as its records
                // have it, until the one that brings it back (not a rename
                // from where it is found now, which another folder made).
                ahead->second = Placement{NONE, std::string()};
            } else if (stayed) {
                dropTree(wd);
            }
            return;
        }
        if (!paired && ahead != relocated.end()) {
            relocated.erase(ahead); // its records are all in, as far as they tell
        }
    }

    // The folders watched at name, the one placed last first (of two, one
    // may be deleted, its IN_IGNORED still to come, or about to be swapped),
    // then those a read moved away from there before their own records came;
    // not one a read put there whose records still name it elsewhere.
    std::vector<int> childrenNamed(int parent, const std::string& name) const {
        const Folder& folder = folders.at(parent);
        std::vector<int> found;
        for (int child : folder.children) {
            auto moved = relocated.find(child);
            bool namedElsewhere =
                moved != relocated.end() && (moved->second.parent != parent || moved->second.name != name);
            if (folders.at(child).name == name && !namedElsewhere) {
                found.push_back(child);
            }
        }
        std::sort(found.begin(), found.end(),
                  [this](int a, int b) { return folders.at(a).placed > folders.at(b).placed; });
        for (const auto& [wd, before] : relocated) {
            if (before.parent == parent && before.name == name &&
                std::find(found.begin(), found.end(), wd) == found.end()) {
                found.push_back(wd);
            }
        }
        return found;
    }

    // Which of the folders a rename's first half named has moved to
    // parent/name, when the records do not tell: the one found there on
    // disk; NONE when the one named is still at the old name, whatever is at
    // the new one (the folder moved was one not yet watched, taken for new:
    // a folder made at the old name after the rename got the watch; or it
    // came back since, and the records of that find it where it is).
    int movedOne(const Move& move, int parent, const std::string& name) {
        int there = foundAt(move.wds, parent, name);
        if (there != NONE) {
            return there;
        }
        if (move.exchange && move.wds.size() > 1) {
            return move.wds.front(); // the records tell; the disk may have changed since
        }
        bool unsure = false; // the old place could not be looked at (EACCES, say)
        int at = folders.count(move.parent) != 0 ? foundAt(move.wds, move.parent, move.name, &unsure) : NONE;
        if (move.wds.size() == 1) {
            // Moved on since: a later record moves it on. Unsure, the new
            // place is read as new: a folder watched elsewhere found there
            // is moved there then.
            return at == NONE && !unsure ? move.wds.front() : NONE;
        }
        for (int wd : move.wds) {
            if (wd != at) {
                return wd; // of two, not the one found at the old name now
            }
        }
        return move.wds.front();
    }

    // The kernel queues a folder's own IN_MOVE_SELF right after its rename's
    // IN_MOVED_TO (after the IN_ATTRIB of a folder it replaced, if watched):
    // the one of wds the record after the one being handled names, NONE when
    // that record shows none of them moved (the folder moved was not
    // watched), UNTOLD when the records end here (what the kernel has ready
    // is read on to see).
    int toldBySelf(const std::vector<int>& wds) {
        int told = UNTOLD;
        bool skipped = false;
        auto look = [&](const inotify_event* record) {
            if (strnlen(record->name, record->len) == 0) {
                if ((record->mask & IN_MOVE_SELF) != 0 && std::find(wds.begin(), wds.end(), record->wd) != wds.end()) {
                    told = record->wd;
                    return false;
                }
                if ((record->mask & IN_ATTRIB) != 0 && !skipped) {
                    skipped = true;
                    return true;
                }
            }
            told = NONE;
            return false;
        };
        InotifyDescriptor::walk(held.data() + heldAt, held.size() - heldAt, look);
        if (told == UNTOLD && readOn()) {
            skipped = false;
            InotifyDescriptor::walk(held.data() + heldAt, held.size() - heldAt, look);
        }
        return told;
    }

    // Which of wds is on disk at parent/name, NONE when none is (unsure:
    // set when the place could not be looked at). Only these are compared:
    // a folder deleted, its IN_IGNORED still to come, may share its inode
    // number with the one made after it.
    int foundAt(const std::vector<int>& wds, int parent, const std::string& name, bool* unsure = nullptr) {
        Failure failure;
        int fd = reach(parent, failure);
        struct stat status;
        if (fd == -1 || sys::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == -1) {
            if (unsure != nullptr) {
                *unsure = fd == -1 ? !failure.stale : !gone(errno);
            }
            return NONE;
        }
        for (int wd : wds) {
            const Folder& folder = folders.at(wd);
            if (folder.device == status.st_dev && folder.inode == status.st_ino) {
                return wd;
            }
        }
        return NONE;
    }

    void handleRecord(const inotify_event* record) {
        handle(record->wd, record->mask, record->cookie,
               std::string_view(record->name, strnlen(record->name, record->len)));
    }

    void handle(int wd, uint32_t mask, uint32_t cookie, std::string_view given) {
        // An exchange (RENAME_EXCHANGE) comes as a rename whose folder's
        // IN_MOVE_SELF is followed at once by the other's IN_MOVED_FROM of
        // the same name: that one is the folder that was there before.
        bool swapping = swap.stage == 2 && (mask & IN_MOVED_FROM) != 0 && wd == swap.parent && given == swap.name;
        bool selfOfPlaced = swap.stage == 1 && wd == swap.wd && (mask & IN_MOVE_SELF) != 0 && given.empty();
        swap.stage = selfOfPlaced ? 2 : 0;
        // The IN_MOVE_SELF a rename's pairing was told of belongs to that rename.
        bool paired = selfDue != NONE && wd == selfDue && (mask & IN_MOVE_SELF) != 0 && given.empty();
        if (paired || !given.empty() || (mask & IN_ATTRIB) == 0) {
            selfDue = NONE;
        }
        if (mask & IN_Q_OVERFLOW) {
            emit(Kind::OVERFLOW, "", false);
            rescan();
            return;
        }
        auto found = folders.find(wd);
        if (found == folders.end()) {
            return; // a watch let go already
        }
        if (given.empty()) {
            handleSelf(wd, mask, paired);
            return;
        }
        if (!plainName(given)) {
            return;
        }
        Folder& folder = found->second;
        const std::string name(given);
        const std::string path = childPath(wd, name);
        const bool isDir = (mask & IN_ISDIR) != 0;
        if (mask & IN_CREATE) {
            auto [at, added] = folder.known.emplace(name, isDir);
            at->second = isDir;
            if (added) {
                emit(Kind::CREATE, path, isDir);
            }
            if (isDir) {
                watchNew(wd, name);
            }
        }
        if (mask & IN_MODIFY) {
            emit(Kind::MODIFY, path, isDir);
        }
        if (mask & IN_ATTRIB) {
            emit(Kind::ATTRIB, path, isDir);
        }
        if (mask & (IN_MOVED_FROM | IN_DELETE)) {
            folder.unwatched.erase(name);
        }
        if (mask & IN_MOVED_FROM) {
            folder.known.erase(name);
            emit(Kind::MOVED_FROM, path, isDir, cookie);
            std::vector<int> named = isDir ? childrenNamed(wd, name) : std::vector<int>();
            auto placed = std::find(named.begin(), named.end(), swapping ? swap.wd : NONE);
            if (placed != named.end() && named.size() > 1) {
                std::rotate(placed, placed + 1, named.end()); // the one just swapped in goes last
            }
            if (!named.empty()) {
                moves[cookie] = Move{std::move(named), wd, name, swapping};
            }
        }
        if (mask & IN_MOVED_TO) {
            folder.known[name] = isDir;
            emit(Kind::MOVED_TO, path, isDir, cookie);
            if (isDir) {
                auto from = moves.find(cookie);
                int told = from != moves.end() ? toldBySelf(from->second.wds) : UNTOLD;
                int moved = from == moves.end() ? NONE : told != UNTOLD ? told : movedOne(from->second, wd, name);
                const bool fromOutside = from == moves.end();
                if (!fromOutside) {
                    moves.erase(from);
                }
                selfDue = told >= 0 ? told : NONE;
                // A rename inside the tree keeps the folder's watches; one
                // from outside holds what is new here. A folder a read put
                // where it is, ahead of its records, stays there: its next
                // records name it at this place.
                auto ahead = relocated.find(moved);
                if (ahead != relocated.end()) {
                    const Folder& placed = folders.at(moved);
                    if (placed.parent == wd && placed.name == name) {
                        relocated.erase(ahead); // its records have caught up
                    } else {
                        ahead->second = Placement{wd, name};
                    }
                } else if (moved == NONE || !place(moved, wd, name)) {
                    watchNew(wd, name, fromOutside);
                    if (fromOutside) {
                        // A folder watched already found there (its first half
                        // named no folder) moved itself: its IN_MOVE_SELF next
                        // is this rename's, not an older one's.
                        std::vector<int> there = childrenNamed(wd, name);
                        int self = there.empty() ? NONE : toldBySelf(there);
                        selfDue = self >= 0 ? self : NONE;
                    }
                } else {
                    swap = Swap{moved, wd, name, 1};
                }
            }
        }
        if (mask & IN_DELETE) {
            folder.known.erase(name);
            emit(Kind::DELETE, path, isDir);
        }
    }

    // A folder that appeared: watched, then read, all it holds reported;
    // again when moved in from outside (fresh) though a read found it there
    // already, the name having left meanwhile.
    void watchNew(int parent, const std::string& name, bool fresh = false) {
        Failure failure;
        int parentFd = reach(parent, failure);
        if (parentFd == -1) {
            // The parent is not where the tree has it: read again later, it
            // then finds this one too.
            unreached(parent, failure, Mode{true, false});
            return;
        }
        int wd = NONE;
        try {
            wd = watchChild(parent, parentFd, name, Mode{true, false}, fresh);
        } catch (...) {
            stale.emplace(parent, Mode{true, false}); // its read then finds this one again
            throw;
        }
        if (wd != NONE) {
            jobs.push_back(Job{Job::SCAN, wd, Scan()});
            jobs.back().scan.mode = Mode{true, false};
            jobs.back().scan.todo.emplace_back(wd, true);
        }
    }

    // Declared first, destroyed last: the registrations go before the
    // descriptor they name.
    InotifyDescriptor inotify;
    EventLoop& loop;
    std::shared_ptr<const Handler> handler;
    std::shared_ptr<std::function<void()>> batchEnd;
    EventLoop::Registration queueWatch; // the descriptor, while it is to be read
    EventLoop::Registration nextStep;   // the next step, while work is left
    EventLoop::Registration spaced;     // the end of the read spacing
    std::chrono::nanoseconds spacing{0};
    bool holding = false; // within the spacing of the last read
    std::map<int, Folder> folders;
    uint64_t placements = 0;
    size_t roots = 0;
    std::map<uint32_t, Move> moves;     // cookie -> a folder's rename not yet paired or settled
    std::map<int, Placement> relocated; // folders a read found elsewhere, and where they were
    // The last folder a rename's records placed, while the next records may
    // show the rename was an exchange (stage 1: placed, 2: its IN_MOVE_SELF seen).
    struct Swap {
        int wd = NONE;
        int parent = NONE;
        std::string name;
        int stage = 0;
    } swap;
    int selfDue = NONE;                 // the folder whose IN_MOVE_SELF the records held put next
    std::deque<Job> jobs;               // the work records left, in order
    std::deque<Event> outbox;           // events made, not yet handed out
    std::map<int, Mode> stale;          // folders whose read waits for the records of a change
    std::map<int, FileDescriptor> kept; // folders open for the step
    std::deque<int> keptOrder;
    std::string_view held;    // the last read, in the inotify buffer or in copied
    std::string copied;       // the bytes of the last dispatch()
    size_t heldAt = 0;        // where its records not yet handled start
    bool joinable = false;    // held came from the kernel: its next records may be joined
    bool joined = false;      // readOn() replaced held while a record was handled
    uint64_t steps = 0;       // calls of proceed(), for the checks of reads that span them
    bool retryDue = false;    // a read came in since the stale folders were last tried
    bool procMissing = false; // no /proc: folders are watched by path
    bool paused = false;
    bool working = false; // in proceed(), perhaps below the handler
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

} // namespace VELK
