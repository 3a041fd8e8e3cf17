// SPDX-License-Identifier: MIT
// Watches folders recursively and prints one JSON line per event. A new
// subfolder is watched first and scanned after, so nothing made inside it in
// between is missed; what the scan finds is reported as created. After a
// queue overflow every folder is scanned again and the differences reported.
#include <velk++/detail/Json.h>
#include <velk++/detail/OutputCheck.h>
#include <velk++/detail/Usage.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/InodeWatcher.h>
#include <velk++/LineOutput.h>
#include <velk++/sys/Error.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <map>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>

using namespace VELK;

namespace {

const char* const USAGE = "Usage: %s DIR...\n"
                          "Watches each DIR and every folder below it and prints one JSON line per event:\n"
                          "{\"time\":...,\"event\":KIND,\"path\":\"DIR/...\"} with KIND one of create, modify,\n"
                          "delete, attrib, moved_from, moved_to, overflow. SIGINT or SIGTERM ends it.\n";

const uint32_t MASK =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

// The watch limit is not an error of one folder: the program cannot do its job.
struct WatchLimit {};

class FileWatch {
public:
    int run(const std::vector<std::string>& roots) {
        for (const std::string& root : roots) {
            try {
                watchTree(root, false);
            } catch (const Exception& e) {
                throw Exception(e.getErrno(), "cannot watch %s: %s", detail::escapeText(root).c_str(),
                                sys::errorText(e.getErrno()));
            }
        }
        output.flush();
        // A reader that does not keep up holds the events back in the kernel's
        // queue (which overflows, and is rescanned, as for any slow reader).
        output.onDrained([this] { loop.modify(watcher.getNotifierFD(), EventLoop::READABLE); });
        output.onFailure([this](int) { loop.stop(); });
        output.setDroppedLine([](uint64_t) { return "{\"time\":" + detail::jsonTime() + ",\"event\":\"overflow\"}"; });
        loop.watch(watcher.getNotifierFD(), EventLoop::READABLE, [this](uint32_t) {
            watcher.readEvents([this](const InodeWatcher::Event& event) { handle(event); });
            settleMoves();
            output.flush();
            if (output.busy()) {
                loop.modify(watcher.getNotifierFD(), 0);
            }
        });
        auto stop = [this](const signalfd_siginfo&) { loop.stop(); };
        loop.addSignal(SIGINT, stop);
        loop.addSignal(SIGTERM, stop);
        loop.run();
        return output.finish(FINISH_MS) ? 0 : 1;
    }

private:
    struct Folder {
        std::string path;            // as printed: the DIR given joined with the path below it
        std::set<std::string> known; // names already reported or found
    };

    static std::string join(const std::string& folder, const std::string& name) {
        if (!folder.empty() && folder.back() == '/') {
            return folder + name;
        }
        return folder + "/" + name;
    }

    void print(const char* kind, const std::string& path) {
        std::string line = "{\"time\":" + detail::jsonTime() + ",\"event\":\"" + kind + "\"";
        if (!path.empty()) {
            line += ",\"path\":" + detail::jsonString(path);
        }
        line += "}";
        output.write(line);
    }

    // Watches path, then reads what is in it; with report, what is found is
    // reported as created. Subfolders are treated the same way.
    void watchTree(const std::string& path, bool report) {
        int wd;
        try {
            wd = watcher.addWatch(path, MASK);
        } catch (const Exception& e) {
            if (e.getErrno() == ENOSPC) {
                throw WatchLimit();
            }
            if (report && (e.getErrno() == ENOENT || e.getErrno() == ENOTDIR)) {
                return; // gone (or replaced) again before we got to it: its events say so
            }
            throw;
        }
        Folder& folder = folders[wd];
        folder.path = path;
        scan(folder, report);
    }

    // Reports entries that appeared (and, when rescanning, those that went).
    void scan(Folder& folder, bool report) {
        DIR* dir = opendir(folder.path.c_str());
        if (dir == nullptr) {
            return;
        }
        std::set<std::string> present;
        std::vector<std::string> subfolders;
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            present.insert(name);
            bool isFolder = entry->d_type == DT_DIR;
            if (entry->d_type == DT_UNKNOWN) {
                struct stat status;
                isFolder = lstat(join(folder.path, name).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
            }
            bool fresh = folder.known.insert(name).second;
            if (fresh && report) {
                print("create", join(folder.path, name));
            }
            if (isFolder && (fresh || !report)) {
                subfolders.push_back(join(folder.path, name));
            }
        }
        closedir(dir);
        if (report) {
            for (auto name = folder.known.begin(); name != folder.known.end();) {
                if (present.count(*name) == 0) {
                    print("delete", join(folder.path, *name));
                    name = folder.known.erase(name);
                } else {
                    ++name;
                }
            }
        }
        for (const std::string& subfolder : subfolders) {
            watchTree(subfolder, report);
        }
    }

    void handle(const InodeWatcher::Event& event) {
        if (event.overflow) {
            print("overflow", "");
            settleMoves(true); // the other halves may be among the lost events
            rescan();
            return;
        }
        auto found = folders.find(event.wd);
        if (found == folders.end()) {
            return;
        }
        if (event.mask & IN_IGNORED) {
            folders.erase(found); // the folder is gone, or no longer watched
            return;
        }
        if (event.mask & IN_MOVE_SELF) {
            // The kernel queues a move's MOVED_FROM, its MOVED_TO (when the
            // new place is watched) and then the folder's own MOVE_SELF: a
            // move still unpaired here left the tree.
            for (auto moved = movedAway.begin(); moved != movedAway.end(); ++moved) {
                if (moved->second == found->second.path) {
                    std::string path = moved->second;
                    movedAway.erase(moved);
                    unwatchTree(path);
                    break;
                }
            }
            return;
        }
        Folder& folder = found->second;
        std::string path = join(folder.path, event.name);
        bool isFolder = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_CREATE) {
            if (folder.known.insert(event.name).second) {
                print("create", path);
            }
            if (isFolder) {
                watchTree(path, true);
            }
        }
        if (event.mask & IN_MODIFY) {
            print("modify", path);
        }
        if (event.mask & IN_ATTRIB) {
            print("attrib", path);
        }
        if (event.mask & IN_MOVED_FROM) {
            folder.known.erase(event.name);
            print("moved_from", path);
            if (isFolder) {
                movedAway[event.cookie] = path;
            }
        }
        if (event.mask & IN_MOVED_TO) {
            folder.known.insert(event.name);
            print("moved_to", path);
            if (isFolder) {
                auto from = movedAway.find(event.cookie);
                if (from != movedAway.end()) {
                    renameTree(from->second, path); // a rename inside the tree: same watches
                    movedAway.erase(from);
                } else {
                    watchTree(path, true); // moved in from outside: what it holds is new here
                }
            }
        }
        if (event.mask & IN_DELETE) {
            folder.known.erase(event.name);
            print("delete", path);
        }
    }

    // A folder moved away is paired with its MOVED_TO or settled by its own
    // MOVE_SELF, which may come in a later read: the two halves of a move are
    // queued one after the other, and a read can fall between them. Only a
    // folder without a watch of its own (nothing will say MOVE_SELF for it)
    // is settled at the end of a read; all of them after an overflow.
    void settleMoves(bool all = false) {
        for (auto moved = movedAway.begin(); moved != movedAway.end();) {
            if (all || !watched(moved->second)) {
                unwatchTree(moved->second);
                moved = movedAway.erase(moved);
            } else {
                ++moved;
            }
        }
    }

    bool watched(const std::string& path) const {
        for (const auto& entry : folders) {
            if (entry.second.path == path) {
                return true;
            }
        }
        return false;
    }

    static bool inTree(const std::string& path, const std::string& top) {
        return path == top || path.compare(0, top.size() + 1, join(top, "")) == 0;
    }

    void renameTree(const std::string& from, const std::string& to) {
        for (auto& entry : folders) {
            if (inTree(entry.second.path, from)) {
                entry.second.path = to + entry.second.path.substr(from.size());
            }
        }
    }

    // A folder moved away is watched under its old path: forget it and
    // everything below it (a move back in is watched afresh).
    void unwatchTree(const std::string& path) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (inTree(it->second.path, path)) {
                watcher.removeWatch(it->first);
                it = folders.erase(it);
            } else {
                ++it;
            }
        }
    }

    void rescan() {
        std::vector<int> wds;
        for (auto& entry : folders) {
            wds.push_back(entry.first);
        }
        for (int wd : wds) {
            auto found = folders.find(wd);
            if (found != folders.end()) {
                scan(found->second, true);
            }
        }
    }

    EventLoop loop;
    LineOutput output{loop};
    InodeWatcher watcher{IN_NONBLOCK | IN_CLOEXEC};
    std::map<int, Folder> folders;
    std::map<uint32_t, std::string> movedAway; // cookie -> old path of a folder moved, not yet paired
};

} // namespace

int main(int argc, char** argv) {
    detail::OutputCheck::install();
    detail::Usage::answer(argc, argv, USAGE);
    if (argc < 2) {
        fputs(detail::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    std::vector<std::string> roots(argv + 1, argv + argc);
    try {
        FileWatch watch;
        return watch.run(roots);
    } catch (const WatchLimit&) {
        fflush(stdout);
        fprintf(stderr, "demo-file-watch: the kernel's limit of inotify watches is reached; raise "
                        "fs.inotify.max_user_watches (sysctl) to watch this many folders\n");
        return 1;
    } catch (const Exception& e) {
        fflush(stdout);
        fprintf(stderr, "demo-file-watch: %s\n", detail::escapeText(e.what()).c_str());
        return 1;
    }
}
