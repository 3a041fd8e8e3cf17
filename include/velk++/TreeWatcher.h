// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventDescriptor.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/InodeWatcher.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>
#include <velk++/TimerDescriptor.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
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
/// Ownership: owns its InodeWatcher (the inotify descriptor, close-on-exec
/// and non-blocking), a counter descriptor that brings the loop back for the
/// next step, and their watches on the loop; the loop must outlive it.
/// Errors: addRoot() and the reading throw Exception keeping errno, with
/// the path concerned in the message (ENOSPC: the kernel's watch limit); a
/// folder that is gone before it could be watched or read is skipped, its
/// own events tell. An exception from the handler leaves the loop; the work
/// left is taken up again at the loop's next turn.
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
    };

    /// One change.
    struct Event {
        Kind kind;        ///< what happened
        std::string path; ///< where, "" for OVERFLOW
        bool isDir;       ///< the name is a folder
        uint32_t cookie;  ///< the same number on both halves of a rename, 0 on other kinds
    };

    /// Receives every event, in order.
    using Handler = std::function<void(const Event&)>;

    /// The events asked of the kernel for every folder.
    static constexpr uint32_t MASK = IN_CREATE | IN_MODIFY | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    /// Watches nothing yet; reads on loop and hands events to handler.
    TreeWatcher(EventLoop& loop_, Handler handler_)
        : loop(loop_), handler(std::move(handler_)), inotify(IN_NONBLOCK | IN_CLOEXEC),
          more(1, EFD_NONBLOCK | EFD_CLOEXEC), spacer(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC) {
        try {
            // The counter is never read: it stays readable, and watching it
            // for reading brings the loop back for the next step.
            loop.watch(more.getFD(), 0, [this](uint32_t) { step(); });
            loop.watch(spacer.getFD(), EventLoop::READABLE, [this](uint32_t) {
                spacer.readExpirations(nullptr);
                holding = false;
                updateInterest();
            });
            setReading(true);
        } catch (...) {
            unwatchAll();
            throw;
        }
    }

    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    ~TreeWatcher() override { unwatchAll(); }

    /// The lower-case name of a kind, as "moved_from".
    static const char* kindName(Kind kind) {
        static const char* const names[] = {"create",   "modify",   "delete",      "attrib",   "moved_from",
                                            "moved_to", "overflow", "delete_self", "move_self"};
        return names[static_cast<size_t>(kind)];
    }

    /// Watches path and every folder below it; what is there already is not
    /// reported. A folder already watched (the same root twice, or one inside
    /// another root) is left as it is. The tree is read at once, after the
    /// work left from the loop's last step. Throws naming path.
    void addRoot(const std::string& path) {
        complete();
        int wd = addWatch(path, false);
        if (folders.count(wd) != 0) {
            return;
        }
        folders[wd].name = path;
        roots++;
        Scan scan;
        scan.mode = Mode{false, false};
        scan.todo.emplace_back(wd, false);
        size_t unlimited = SIZE_MAX;
        runScan(scan, unlimited);
    }

    /// Calls done once the events of one read have all been handed over, and
    /// after each step of a long read of folders (to flush output written
    /// per event, say).
    void onBatchEnd(std::function<void()> done) { batchEnd = std::move(done); }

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

    /// True while a read of folders, or records of the last read, are left
    /// for the loop's next turns.
    bool busy() const { return !jobs.empty() || heldAt < held.size(); }

    /// How many roots are still watched.
    size_t rootCount() const { return roots; }

    /// The paths of every watched folder, roots included.
    std::vector<std::string> folderPaths() const {
        std::vector<std::string> paths;
        for (const auto& entry : folders) {
            paths.push_back(pathOf(entry.first));
        }
        return paths;
    }

    /// The inotify descriptor (on the loop while it is to be read).
    int getNotifierFD() { return inotify.getNotifierFD(); }

    /// What the loop leaves for its next turns done now, then one read of
    /// what is ready handled whole; returns how many records it held.
    size_t readReady() {
        if (working) {
            return 0; // from the handler: the read under way comes first
        }
        complete();
        std::string_view bytes = inotify.readBytes();
        size_t count = 0;
        InodeWatcher::walk(bytes.data(), bytes.size(), [this, &count](const inotify_event* record) {
            count++;
            handleRecord(record);
            complete();
        });
        endBatch();
        updateInterest();
        return count;
    }

    /// Handles the whole records of bytes as one read of them, at once (after
    /// what the loop left); returns the bytes those records took.
    size_t dispatch(const char* bytes, size_t length) {
        complete();
        size_t used = InodeWatcher::walk(bytes, length, [this](const inotify_event* record) {
            handleRecord(record);
            complete();
        });
        endBatch();
        updateInterest();
        return used;
    }

private:
    static const int NONE = -1;

    // The work of one loop turn, in units of one record or one entry read;
    // a folder opened or a watch added (a system call, a path) weighs more.
    static constexpr size_t STEP = 4096;
    static constexpr size_t CALL = 16;

    struct Folder {
        int parent = NONE;                 // the folder holding it; NONE for a root
        std::string name;                  // its name there; a root's path as given
        std::map<std::string, bool> known; // its entries as last seen, and whether each is a folder
        std::set<int> children;            // the watched folders among them
        bool seen = false;                 // reached by the read of the tree in progress
        uint64_t placed = 0;               // when it was put where it is
    };

    // The first half of a folder's rename, and where the folder was then.
    struct Move {
        int wd;
        int parent;
        std::string name;
    };

    // How a read of folders goes: report what it finds, and compare with
    // what was known (after an overflow).
    struct Mode {
        bool report;
        bool rescan;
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

    static void spend(size_t& left, size_t cost) { left -= cost < left ? cost : left; }

    struct CloseDir {
        void operator()(DIR* dir) const { closedir(dir); }
    };

    // A read of folders below one, each after its watch is in place, that
    // can stop after any entry and go on later.
    struct Scan {
        Mode mode{false, false};
        std::vector<std::pair<int, bool>> todo; // folders to read, and whether as new
        int wd = NONE;                          // the folder being read
        bool asNew = false;
        std::unique_ptr<DIR, CloseDir> dir; // open while its entries are listed
        std::string path;
        std::set<std::string> present;  // on a rescan, the names it holds
        std::vector<std::string> names; // its folders, watched one by one once listed
        size_t next = 0;
        std::vector<std::pair<int, bool>> found; // those to read in turn

        void finish() {
            dir.reset();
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

    std::string pathOf(int wd) const {
        std::string path;
        path.reserve(64);
        appendPath(path, wd, 0);
        return path;
    }

    std::string childPath(int wd, std::string_view name) const {
        std::string path = pathOf(wd);
        appendName(path, name);
        return path;
    }

    void appendPath(std::string& path, int wd, size_t depth) const {
        assert(depth <= folders.size()); // place() keeps the tree free of cycles
        const Folder& folder = folders.at(wd);
        if (folder.parent == NONE) {
            path += folder.name;
            return;
        }
        appendPath(path, folder.parent, depth + 1);
        appendName(path, folder.name);
    }

    void emit(Kind kind, std::string path, bool isDir, uint32_t cookie = 0) {
        handler(Event{kind, std::move(path), isDir, cookie});
    }

    void endBatch() {
        if (batchEnd) {
            batchEnd();
        }
    }

    // -1 when path is gone (and skip allows that); throws otherwise.
    int addWatch(const std::string& path, bool skip) {
        int wd = sys::inotify_add_watch(inotify.getNotifierFD(), path.c_str(), MASK);
        if (wd == -1) {
            int saved = errno;
            if (skip && gone(saved)) {
                return NONE;
            }
            sys::fail(saved, VELK_HERE, "Failed to inotify_add_watch: %s: ", path.c_str());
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

    // Watches parent/name; gives the descriptor when that folder is to be
    // read, NONE when not. fresh comes in true below a folder read as new
    // and turns true for a folder watched elsewhere before: all it holds is
    // then reported again.
    int watchChild(int parent, const std::string& name, Mode mode, bool& fresh) {
        int wd = addWatch(childPath(parent, name), true);
        if (wd == NONE) {
            return NONE;
        }
        auto found = folders.find(wd);
        if (found == folders.end()) {
            displace(parent, name, wd, mode);
            Folder& folder = folders[wd];
            folder.parent = parent;
            folder.name = name;
            folder.placed = ++placements;
            folders.at(parent).children.insert(wd);
            return wd;
        }
        Folder& folder = found->second;
        if (folder.parent == NONE || (mode.rescan && folder.seen)) {
            return NONE; // a root of its own, or reached twice in one read
        }
        if (folder.parent != parent || folder.name != name) {
            displace(parent, name, wd, mode);
            if (mode.rescan) {
                forgetContents(wd, pathOf(wd)); // its old place lost them with it
            }
            if (!place(wd, parent, name)) {
                return NONE;
            }
            fresh = true; // watched elsewhere before: what it holds is new here
        }
        if (fresh) {
            folder.known.clear();
        } else if (!mode.rescan) {
            return NONE; // watched and read where it is already
        }
        return wd;
    }

    // Reads as much of scan as left allows; true once it is done.
    bool runScan(Scan& scan, size_t& left) {
        while (left > 0) {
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
            } else if (scan.dir) {
                list(scan, folder->second, left);
            } else if (scan.next < scan.names.size()) {
                bool childFresh = scan.asNew;
                std::string name = std::move(scan.names[scan.next++]);
                spend(left, CALL);
                int child = watchChild(scan.wd, name, scan.mode, childFresh);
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
        folders.at(wd).seen = true;
        scan.path = pathOf(wd);
        scan.dir.reset(sys::opendir(scan.path.c_str()));
        if (!scan.dir) {
            int saved = errno;
            if (!gone(saved)) {
                scan.finish();
                sys::fail(saved, VELK_HERE, "Failed to opendir: %s: ", scan.path.c_str());
            }
        }
    }

    // Lists the folder being read: reports (in its mode) the names that
    // appeared and, on a rescan, those that went, and keeps the names of
    // its folders.
    void list(Scan& scan, Folder& folder, size_t& left) {
        while (left > 0) {
            dirent* entry = readdir(scan.dir.get());
            if (entry == nullptr) {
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
                isDir = fstatat(dirfd(scan.dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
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
        if (left == 0) {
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
            scan.present.clear();
        }
    }

    // Drops top and every folder below it, from the kernel too.
    void dropTree(int top) {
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
            move = dropped.count(move->second.wd) != 0 ? moves.erase(move) : std::next(move);
        }
    }

    // Every root read again; what changed is reported, folders not found
    // again are let go.
    void rescan() {
        moves.clear(); // their other halves may be among the lost events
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
        int wd = addWatch(path, true);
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

    // The jobs at the front, as far as left allows.
    void runJobs(size_t& left) {
        while (!jobs.empty() && left > 0) {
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

    // The jobs first, then the records held, each record's jobs before the
    // next record, as far as left allows.
    void proceed(size_t left) {
        if (working) {
            return; // called from the handler: the work under way goes on after it
        }
        working = true;
        struct Done {
            bool& flag;
            ~Done() { flag = false; }
        } done{working};
        while (left > 0) {
            if (!jobs.empty()) {
                runJobs(left);
                continue;
            }
            if (heldAt >= held.size()) {
                held = std::string_view();
                heldAt = 0;
                break;
            }
            bool stopped = false;
            InodeWatcher::walk(held.data() + heldAt, held.size() - heldAt, [&](const inotify_event* record) {
                if (left == 0 || !jobs.empty()) {
                    stopped = true;
                    return false;
                }
                heldAt = static_cast<size_t>(reinterpret_cast<const char*>(record) - held.data()) + sizeof(*record) +
                         record->len;
                spend(left, 1);
                handleRecord(record);
                return true;
            });
            if (!stopped) {
                heldAt = held.size(); // all of it, or a record cut short: the rest is not ours
            }
        }
    }

    // Everything left, now.
    void complete() { proceed(SIZE_MAX); }

    // One loop turn's work.
    void step() {
        try {
            proceed(STEP);
        } catch (...) {
            updateInterest();
            throw;
        }
        endBatch();
        updateInterest();
    }

    void readable() {
        if (!busy()) {
            held = inotify.readBytes();
            heldAt = 0;
            if (spacing.count() > 0 && !held.empty()) {
                holding = true;
                spacer.arm(timespec{static_cast<time_t>(spacing.count() / 1000000000),
                                    static_cast<long>(spacing.count() % 1000000000)});
            }
        }
        step();
    }

    // Not reading, the descriptor leaves the loop: one watched for no event
    // still wakes the loop's wait for every record the kernel queues.
    void setReading(bool on) {
        int fd = inotify.getNotifierFD();
        if (on == loop.isWatched(fd)) {
            return;
        }
        if (on) {
            loop.watch(fd, EventLoop::READABLE, [this](uint32_t) { readable(); });
        } else {
            loop.unwatch(fd);
        }
    }

    void unwatchAll() {
        loop.unwatch(inotify.getNotifierFD());
        loop.unwatch(spacer.getFD());
        loop.unwatch(more.getFD());
    }

    // Reads the kernel's queue only once the last read is done (and its
    // spacing over); comes back for the next step while work is left.
    void updateInterest() {
        bool reading = !paused && !busy() && !holding;
        bool stepping = !paused && busy();
        setReading(reading);
        loop.modify(more.getFD(), stepping ? uint32_t(EventLoop::READABLE) : 0u);
    }

    // A folder's own event without a name.
    void handleSelf(int wd, uint32_t mask) {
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
                settle(wd);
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
    // found elsewhere meanwhile (read below a new folder) stays.
    void settle(int wd) {
        for (auto move = moves.begin(); move != moves.end();) {
            if (move->second.wd != wd) {
                ++move;
                continue;
            }
            const Folder& folder = folders.at(wd);
            bool stayed = folder.parent == move->second.parent && folder.name == move->second.name;
            moves.erase(move);
            if (stayed) {
                dropTree(wd);
            }
            return;
        }
    }

    // The folder watched at name; of two (one deleted, its IN_IGNORED still
    // to come), the one placed last.
    int childNamed(const Folder& folder, const std::string& name) const {
        int found = NONE;
        for (int child : folder.children) {
            const Folder& candidate = folders.at(child);
            if (candidate.name == name && (found == NONE || candidate.placed > folders.at(found).placed)) {
                found = child;
            }
        }
        return found;
    }

    void handleRecord(const inotify_event* record) {
        handle(record->wd, record->mask, record->cookie,
               std::string_view(record->name, strnlen(record->name, record->len)));
    }

    void handle(int wd, uint32_t mask, uint32_t cookie, std::string_view given) {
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
            handleSelf(wd, mask);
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
        if (mask & IN_MOVED_FROM) {
            folder.known.erase(name);
            emit(Kind::MOVED_FROM, path, isDir, cookie);
            int child = isDir ? childNamed(folder, name) : NONE;
            if (child != NONE) {
                moves[cookie] = Move{child, wd, name};
            }
        }
        if (mask & IN_MOVED_TO) {
            folder.known[name] = isDir;
            emit(Kind::MOVED_TO, path, isDir, cookie);
            if (isDir) {
                auto from = moves.find(cookie);
                int moved = from != moves.end() ? from->second.wd : NONE;
                if (from != moves.end()) {
                    moves.erase(from);
                }
                // A rename inside the tree keeps the folder's watches; one
                // from outside holds what is new here.
                if (moved == NONE || !place(moved, wd, name)) {
                    watchNew(wd, name);
                }
            }
        }
        if (mask & IN_DELETE) {
            folder.known.erase(name);
            emit(Kind::DELETE, path, isDir);
        }
    }

    // A folder that appeared: watched, then read, all it holds reported.
    void watchNew(int parent, const std::string& name) {
        bool fresh = false;
        int wd = watchChild(parent, name, Mode{true, false}, fresh);
        if (wd != NONE) {
            jobs.push_back(Job{Job::SCAN, wd, Scan()});
            jobs.back().scan.mode = Mode{true, false};
            jobs.back().scan.todo.emplace_back(wd, true);
        }
    }

    EventLoop& loop;
    Handler handler;
    std::function<void()> batchEnd;
    InodeWatcher inotify;
    EventDescriptor more;
    TimerDescriptor spacer; // the end of the read spacing
    std::chrono::nanoseconds spacing{0};
    bool holding = false; // within the spacing of the last read
    std::map<int, Folder> folders;
    uint64_t placements = 0;
    size_t roots = 0;
    std::map<uint32_t, Move> moves; // cookie -> a folder's rename not yet paired or settled
    std::deque<Job> jobs;           // the work records left, in order
    std::string_view held;          // the last read, in the InodeWatcher's buffer
    size_t heldAt = 0;              // where its records not yet handled start
    bool paused = false;
    bool working = false; // in proceed(), perhaps below the handler
};

} // namespace VELK
