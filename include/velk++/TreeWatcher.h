// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/InodeWatcher.h>
#include <velk++/sys/Error.h>
#include <velk++/sys/System.h>

#include <cassert>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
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
/// and non-blocking) and its watch on the loop; the loop must outlive it.
/// Errors: addRoot() and the reading throw Exception keeping errno, with
/// the path concerned in the message (ENOSPC: the kernel's watch limit); a
/// folder that is gone before it could be watched or read is skipped, its
/// own events tell. An exception from the handler leaves the loop, and the
/// rest of that read is lost.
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
        Kind kind;       ///< what happened
        std::string path; ///< where, "" for OVERFLOW
        bool isDir;      ///< the name is a folder
        uint32_t cookie; ///< the same number on both halves of a rename, 0 on other kinds
    };

    /// Receives every event, in order.
    using Handler = std::function<void(const Event&)>;

    /// The events asked of the kernel for every folder.
    static constexpr uint32_t MASK = IN_CREATE | IN_MODIFY | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

    /// Watches nothing yet; reads on loop and hands events to handler.
    TreeWatcher(EventLoop& loop_, Handler handler_)
        : loop(loop_), handler(std::move(handler_)), inotify(IN_NONBLOCK | IN_CLOEXEC) {
        loop.watch(inotify.getNotifierFD(), EventLoop::READABLE, [this](uint32_t) { readReady(); });
    }

    TreeWatcher(const TreeWatcher&) = delete;
    TreeWatcher& operator=(const TreeWatcher&) = delete;

    ~TreeWatcher() override { loop.unwatch(inotify.getNotifierFD()); }

    /// The lower-case name of a kind, as "moved_from".
    static const char* kindName(Kind kind) {
        static const char* const names[] = {"create",   "modify",   "delete",      "attrib",   "moved_from",
                                            "moved_to", "overflow", "delete_self", "move_self"};
        return names[static_cast<size_t>(kind)];
    }

    /// Watches path and every folder below it; what is there already is not
    /// reported. A folder already watched (the same root twice, or one inside
    /// another root) is left as it is. Throws naming path.
    void addRoot(const std::string& path) {
        int wd = addWatch(path, false);
        if (folders.count(wd) != 0) {
            return;
        }
        folders[wd].name = path;
        scanBelow(wd, Mode{false, false}, false);
    }

    /// Calls done once the events of one read have all been handed over (to
    /// flush output written per event, say).
    void onBatchEnd(std::function<void()> done) { batchEnd = std::move(done); }

    /// Stops reading (the kernel queues, and may overflow) until resume().
    void pause() { loop.modify(inotify.getNotifierFD(), 0); }
    /// Reads again after pause().
    void resume() { loop.modify(inotify.getNotifierFD(), EventLoop::READABLE); }

    /// How many roots are still watched.
    size_t rootCount() const {
        size_t count = 0;
        for (const auto& entry : folders) {
            count += entry.second.parent == NONE ? 1 : 0;
        }
        return count;
    }

    /// The paths of every watched folder, roots included.
    std::vector<std::string> folderPaths() const {
        std::vector<std::string> paths;
        for (const auto& entry : folders) {
            paths.push_back(pathOf(entry.first));
        }
        return paths;
    }

    /// The inotify descriptor (watched on the loop already).
    int getNotifierFD() { return inotify.getNotifierFD(); }

    /// One read of what is ready, handled as the loop does; returns how many
    /// records it held.
    size_t readReady() {
        size_t count = inotify.readEvents([this](const InodeWatcher::Event& event) { handle(event); });
        endBatch();
        return count;
    }

    /// Handles the whole records of bytes as one read of them; returns the
    /// bytes those records took.
    size_t dispatch(const char* bytes, size_t length) {
        size_t used = InodeWatcher::walk(bytes, length, [this](const inotify_event* record) {
            InodeWatcher::Event event{};
            event.wd = record->wd;
            event.mask = record->mask;
            event.cookie = record->cookie;
            event.name.assign(record->name, strnlen(record->name, record->len));
            event.overflow = (record->mask & IN_Q_OVERFLOW) != 0;
            handle(event);
        });
        endBatch();
        return used;
    }

private:
    static const int NONE = -1;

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

    static std::string join(const std::string& folder, const std::string& name) {
        if (!folder.empty() && folder.back() == '/') {
            return folder + name;
        }
        return folder + "/" + name;
    }

    // The kernel never names an entry so; a record that does is not ours to follow.
    static bool plainName(const std::string& name) {
        return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    }

    static bool gone(int error) { return error == ENOENT || error == ENOTDIR; }

    std::string pathOf(int wd) const {
        std::vector<const std::string*> names;
        for (int at = wd; at != NONE;) {
            const Folder& folder = folders.at(at);
            names.push_back(&folder.name);
            at = folder.parent;
            assert(names.size() <= folders.size()); // place() keeps the tree free of cycles
        }
        std::string path = *names.back();
        for (size_t i = names.size() - 1; i-- > 0;) {
            path = join(path, *names[i]);
        }
        return path;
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
        std::string path = join(pathOf(parent), name);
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
        int wd = addWatch(join(pathOf(parent), name), true);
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

    // Reads top and the folders below it, each after its watch is in place.
    void scanBelow(int top, Mode mode, bool fresh) {
        std::vector<std::pair<int, bool>> todo{{top, fresh}};
        while (!todo.empty()) {
            auto [wd, asNew] = todo.back();
            todo.pop_back();
            for (const std::string& name : scan(wd, mode)) {
                bool childFresh = asNew;
                int child = watchChild(wd, name, mode, childFresh);
                if (child != NONE) {
                    todo.emplace_back(child, childFresh);
                }
            }
        }
    }

    // Reads one folder: reports (in mode) the names that appeared and, on a
    // rescan, those that went. Gives the names of its folders.
    std::vector<std::string> scan(int wd, Mode mode) {
        std::vector<std::string> subfolders;
        Folder& folder = folders.at(wd);
        folder.seen = true;
        std::string path = pathOf(wd);
        DIR* dir = sys::opendir(path.c_str());
        if (dir == nullptr) {
            int saved = errno;
            if (gone(saved)) {
                return subfolders;
            }
            sys::fail(saved, VELK_HERE, "Failed to opendir: %s: ", path.c_str());
        }
        std::set<std::string> present;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            bool isDir = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                isDir = fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISDIR(status.st_mode);
            }
            if (mode.rescan) {
                present.insert(name);
            }
            auto [at, added] = folder.known.emplace(name, isDir);
            at->second = isDir;
            if (added && mode.report) {
                emit(Kind::CREATE, join(path, name), isDir);
            }
            if (isDir) {
                subfolders.push_back(name);
            }
        }
        closedir(dir);
        if (mode.rescan) {
            for (auto name = folder.known.begin(); name != folder.known.end();) {
                if (present.count(name->first) == 0) {
                    emit(Kind::DELETE, join(path, name->first), name->second);
                    name = folder.known.erase(name);
                } else {
                    ++name;
                }
            }
        }
        return subfolders;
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
        std::vector<int> roots;
        for (auto& entry : folders) {
            entry.second.seen = false;
            if (entry.second.parent == NONE) {
                roots.push_back(entry.first);
            }
        }
        for (int root : roots) {
            std::string path = folders.at(root).name;
            int wd = addWatch(path, true);
            if (wd != root) {
                // Its own event was lost: the root is gone, or another folder is in its place.
                if (wd != NONE && folders.count(wd) == 0) {
                    inotify.removeWatch(wd);
                }
                dropTree(root);
                emit(wd == NONE ? Kind::DELETE_SELF : Kind::MOVE_SELF, path, true);
                continue;
            }
            scanBelow(root, Mode{true, true}, false);
        }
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

    void handle(const InodeWatcher::Event& event) {
        if (event.overflow) {
            emit(Kind::OVERFLOW, "", false);
            rescan();
            return;
        }
        auto found = folders.find(event.wd);
        if (found == folders.end()) {
            return; // a watch let go already
        }
        if (event.name.empty()) {
            handleSelf(event.wd, event.mask);
            return;
        }
        if (!plainName(event.name)) {
            return;
        }
        Folder& folder = found->second;
        const std::string& name = event.name;
        const std::string path = join(pathOf(event.wd), name);
        const bool isDir = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_CREATE) {
            auto [at, added] = folder.known.emplace(name, isDir);
            at->second = isDir;
            if (added) {
                emit(Kind::CREATE, path, isDir);
            }
            if (isDir) {
                watchNew(event.wd, name);
            }
        }
        if (event.mask & IN_MODIFY) {
            emit(Kind::MODIFY, path, isDir);
        }
        if (event.mask & IN_ATTRIB) {
            emit(Kind::ATTRIB, path, isDir);
        }
        if (event.mask & IN_MOVED_FROM) {
            folder.known.erase(name);
            emit(Kind::MOVED_FROM, path, isDir, event.cookie);
            int child = isDir ? childNamed(folder, name) : NONE;
            if (child != NONE) {
                moves[event.cookie] = Move{child, event.wd, name};
            }
        }
        if (event.mask & IN_MOVED_TO) {
            folder.known[name] = isDir;
            emit(Kind::MOVED_TO, path, isDir, event.cookie);
            if (isDir) {
                auto from = moves.find(event.cookie);
                int moved = from != moves.end() ? from->second.wd : NONE;
                if (from != moves.end()) {
                    moves.erase(from);
                }
                // A rename inside the tree keeps the folder's watches; one
                // from outside holds what is new here.
                if (moved == NONE || !place(moved, event.wd, name)) {
                    watchNew(event.wd, name);
                }
            }
        }
        if (event.mask & IN_DELETE) {
            folder.known.erase(name);
            emit(Kind::DELETE, path, isDir);
        }
    }

    // A folder that appeared: watched, then read, all it holds reported.
    void watchNew(int parent, const std::string& name) {
        bool fresh = false;
        int wd = watchChild(parent, name, Mode{true, false}, fresh);
        if (wd != NONE) {
            scanBelow(wd, Mode{true, false}, true);
        }
    }

    EventLoop& loop;
    Handler handler;
    std::function<void()> batchEnd;
    InodeWatcher inotify;
    std::map<int, Folder> folders;
    uint64_t placements = 0;
    std::map<uint32_t, Move> moves; // cookie -> a folder's rename not yet paired or settled
};

} // namespace VELK
