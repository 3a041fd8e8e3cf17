// SPDX-License-Identifier: MIT
// TreeWatcher on a real tree, read back through its own loop path: each
// input is a list of changes to the folders (mkdir, remove, rename within,
// out of and into the tree, swaps, a folder put over an empty one, a folder
// replaced by a link to an outside one, a tree of 300 folders moved in or
// out, whose read takes several steps) mixed with reads (readReady(), loop
// turns that take a step each), a handler that throws, and refused calls
// (ENOSPC on a watch, EACCES on an open).
//
// Oracle: once the changes are read to the end, the watcher's folders are
// the folders on disk, each once (links not followed); and again after an
// overflow, which reads the whole tree anew.
//
// One watcher on one inotify instance and one tree serve every input (a new
// instance costs milliseconds to close, a new big tree more): each input
// starts from the same small tree, and puts back only what it changed once
// its checks are done, so the watcher is back in step with the base tree
// before the next input.
//
// Input: 3 bytes per change: operation, then two arguments. A path argument
// names a folder below the root: its low 2 bits are the depth (0: the root),
// each next 2 bits one of the names a, b, c, d. The big tree moves only in
// inputs whose hash is 0 modulo BIG_ONE_IN: its read and rescan cost as much
// as a hundred small inputs, and so it keeps a small share of the run
// whatever the corpus holds.
#include "fuzz_support.h"

#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/sys/System.h>
#include <velk++/TreeWatcher.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const NAMES[] = {"a", "b", "c", "d"};
const int BULK = 300; // folders in the big tree, moved in and out whole
const uint32_t BIG_ONE_IN = 64;
// Changes an input makes at most: the faults found so far took a dozen, and
// a longer list mostly makes a bigger tree to list and put back.
const size_t MAX_CHANGES = 32;

velkfuzz::Reach readRecords("readReady() handled records");
velkfuzz::Reach stepped("a loop turn left the big tree's read for the next");
velkfuzz::Reach threw("the handler threw");
velkfuzz::Reach noSpace("an injected ENOSPC reached the caller");
velkfuzz::Reach refusedOpen("an injected EACCES left a folder unwatched");
velkfuzz::Reach rescanned("an overflow's rescan ended equal to the disk");

uint32_t hash(const uint8_t* data, size_t size) {
    uint32_t value = 2166136261u;
    for (size_t i = 0; i < size; i++) {
        value = (value ^ data[i]) * 16777619u;
    }
    return value;
}

bool isFolder(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Every entry below the folder open as fd (closed here), as "prefix/name"
// with "/" after a folder and "@" after a link; folders named skip are
// listed but not entered. Straight from getdents64 into a buffer on the
// stack: a DIR per folder is a 32 KiB allocation, which the sanitizer fills.
void listTree(int fd, const std::string& prefix, std::vector<std::string>& out, const char* skip = nullptr) {
    alignas(8) char buffer[8192];
    for (;;) {
        ssize_t got = getdents64(fd, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        const size_t header = offsetof(struct dirent64, d_name);
        for (size_t at = 0; at + header <= static_cast<size_t>(got);) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
            size_t length = entry->d_reclen;
            if (length <= header || at + length > static_cast<size_t>(got)) {
                break;
            }
            at += length;
            const char* name = entry->d_name;
            size_t size = strnlen(name, length - header);
            if (size == length - header || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
                continue;
            }
            unsigned char type = entry->d_type;
            if (type == DT_UNKNOWN) {
                struct stat status;
                type = fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0 ? DT_UNKNOWN
                       : S_ISDIR(status.st_mode)                            ? DT_DIR
                       : S_ISLNK(status.st_mode)                            ? DT_LNK
                                                                            : DT_REG;
            }
            std::string path = prefix.empty() ? std::string(name) : prefix + "/" + name;
            out.push_back(path + (type == DT_DIR ? "/" : type == DT_LNK ? "@" : ""));
            if (type == DT_DIR && (skip == nullptr || strcmp(name, skip) != 0)) {
                int inner = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (inner != -1) {
                    listTree(inner, path, out, skip);
                }
            }
        }
    }
    close(fd);
}

// Removes name below at and all it holds, links not followed.
void removeTree(int at, const char* name) {
    if (unlinkat(at, name, 0) == 0 || errno == ENOENT) {
        return;
    }
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        std::vector<std::string> entries;
        listTree(dup(fd), "", entries);
        // Descending, what a folder holds comes before the folder.
        std::sort(entries.rbegin(), entries.rend());
        for (std::string& entry : entries) {
            bool folder = entry.back() == '/';
            if (folder || entry.back() == '@') {
                entry.pop_back();
            }
            unlinkat(fd, entry.c_str(), folder ? AT_REMOVEDIR : 0);
        }
        close(fd);
    }
    unlinkat(at, name, AT_REMOVEDIR);
}

void removePath(const std::string& path) { removeTree(AT_FDCWD, path.c_str()); }

std::vector<std::string> listing(const std::string& folder, const char* skip = nullptr) {
    std::vector<std::string> out;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd != -1) {
        listTree(fd, "", out, skip);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// One entry a base folder holds, and what it holds in turn (a listing).
struct Base {
    const char* name;
    std::vector<std::string> inside;
};

struct World {
    std::string top;  // the scratch folder
    std::string root; // the watched root, top/r
    std::string out;  // beside it, top/o
    VELK::EventLoop loop;
    std::unique_ptr<VELK::TreeWatcher> tree;
    int throwIn = 0;                      // the n-th event from now throws
    bool refused = false;                 // an open was refused: a folder may be left out until the rescan
    bool big = false;                     // this input may move the big tree
    long turns = 0;                       // loop turns of the drain under way
    bool outTouched = true;               // a change reached the folder beside the root (by name or through a link)
    std::vector<std::string> rootEntries; // the root's listing, while it is the disk's
    bool rootListed = false;

    const std::vector<Base> rootBase{{"a", {"b/"}}, {"c", {}}};
    const std::vector<Base> outBase{{"d", {"a/"}}};
    std::vector<std::string> baseFolders; // the root's, sorted

    World() {
        char folder[] = "/tmp/velk-fuzz-tree-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            velkfuzz::fail("no scratch folder");
        }
        top = folder;
        // A tmpfs of a private mount namespace where one may be had (root):
        // its folders are made and removed several times faster than on disk.
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            mount("velk-fuzz", top.c_str(), "tmpfs", 0, "size=64m,mode=0700");
        }
        root = top + "/r";
        out = top + "/o";
        baseFolders = {root, root + "/a", root + "/a/b", root + "/c"};
        mkdir(root.c_str(), 0700);
        mkdir(out.c_str(), 0700);
        makeBulk();
        tree = std::make_unique<VELK::TreeWatcher>(loop, [this](const VELK::TreeWatcher::Event& event) {
            using Kind = VELK::TreeWatcher::Kind;
            if (event.kind != Kind::OVERFLOW) {
                velkfuzz::check(event.path == root || event.path.compare(0, root.size() + 1, root + "/") == 0,
                                "an event outside the root");
            } else {
                velkfuzz::check(event.path.empty(), "an overflow with a path");
            }
            velkfuzz::check(event.kind != Kind::DELETE_SELF && event.kind != Kind::MOVE_SELF, "the root reported gone");
            if (event.kind == Kind::UNWATCHED && event.error == EACCES) {
                refusedOpen.hit();
            }
            if (throwIn > 0 && --throwIn == 0) {
                threw.hit();
                throw std::runtime_error("from the handler");
            }
        });
        tree->addRoot(root);
        restore();
    }

    ~World() {
        tree.reset();
        removePath(top);
    }

    void makeBulk() {
        std::string bulk = out + "/bulk";
        mkdir(bulk.c_str(), 0700);
        for (int i = 0; i < BULK / 10; i++) {
            std::string middle = bulk + "/d" + std::to_string(i);
            mkdir(middle.c_str(), 0700);
            for (int j = 0; j < 9; j++) {
                mkdir((middle + "/e" + std::to_string(j)).c_str(), 0700);
            }
        }
    }

    // A folder below the root, from an argument.
    std::string path(uint8_t arg) const {
        std::string at = root;
        int depth = arg & 3;
        for (int i = 0; i < depth; i++) {
            at += "/";
            at += NAMES[(arg >> (2 + 2 * i)) & 3];
        }
        return at;
    }

    std::string outside(uint8_t arg) const { return out + "/" + NAMES[arg & 3]; }

    // One loop turn; exceptions (the handler's, refused calls) are part of it.
    void turn() {
        turns++;
        try {
            loop.runOnce(0);
        } catch (const VELK::Exception& error) {
            noted(error);
        } catch (const std::exception&) {
        }
        if (tree->busy() && tree->folderCount() > BULK / 2) {
            stepped.hit();
        }
    }

    void noted(const VELK::Exception& error) {
        if (error.getErrno() == ENOSPC) {
            noSpace.hit();
        }
    }

    size_t readReady() {
        try {
            size_t count = tree->readReady();
            if (count > 0) {
                readRecords.hit();
            }
            return count;
        } catch (const VELK::Exception& error) {
            noted(error);
        } catch (const std::exception&) {
        }
        return 1; // the read goes on
    }

    // Reads to the end: the watcher's steps, then the kernel's queue until
    // it is empty.
    void drain() {
        turns = 0;
        for (int round = 0; round < 10000; round++) {
            while (tree->busy() && turns < 100000) {
                turn();
            }
            if (readReady() == 0 && !tree->busy()) {
                return;
            }
        }
        velkfuzz::fail("the watcher never ends its work");
    }

    // The folders on disk from the root down, links not followed, sorted;
    // the listing is kept for restore(), the disk staying as it is till then.
    std::vector<std::string> diskFolders() {
        rootEntries = listing(root);
        rootListed = true;
        std::vector<std::string> disk{root};
        for (const std::string& entry : rootEntries) {
            if (entry.back() == '/') {
                disk.push_back(root + "/" + entry.substr(0, entry.size() - 1));
            }
        }
        std::sort(disk.begin(), disk.end());
        return disk;
    }

    // The watched folders against those on disk (sorted), each once.
    void checkTable(const char* what, const std::vector<std::string>& disk) {
        std::vector<std::string> watched = tree->folderPaths();
        std::sort(watched.begin(), watched.end());
        if (watched == disk) {
            return;
        }
        fprintf(stderr, "%s: %zu folders watched, %zu on disk\n", what, watched.size(), disk.size());
        std::vector<std::string> extra, missing;
        std::set_difference(watched.begin(), watched.end(), disk.begin(), disk.end(), std::back_inserter(extra));
        std::set_difference(disk.begin(), disk.end(), watched.begin(), watched.end(), std::back_inserter(missing));
        for (size_t i = 0; i < extra.size() && i < 20; i++) {
            fprintf(stderr, "  watched, not on disk (or twice): %s\n", extra[i].c_str());
        }
        for (size_t i = 0; i < missing.size() && i < 20; i++) {
            fprintf(stderr, "  not watched: %s\n", missing[i].c_str());
        }
        velkfuzz::fail(what);
    }

    // An overflow record, as the kernel queues one.
    void overflow() {
        inotify_event record{};
        record.wd = -1;
        record.mask = IN_Q_OVERFLOW;
        try {
            tree->dispatch(reinterpret_cast<const char*>(&record), sizeof(record));
        } catch (const std::exception&) {
        }
        drain();
    }

    // The folder named bulk below folder (not entered), "" when none is.
    static std::string findBulk(const std::string& folder) {
        for (const std::string& entry : listing(folder, "bulk")) {
            size_t slash = entry.rfind('/', entry.size() - 2);
            std::string name = entry.substr(slash == std::string::npos ? 0 : slash + 1);
            if (name == "bulk/") {
                return folder + "/" + entry.substr(0, entry.size() - 1);
            }
        }
        return "";
    }

    // folder's entries (its listing) back to base (and skip left as it is): what differs
    // from it is removed and made again. True when something was.
    static bool prune(const std::string& folder, const std::vector<Base>& base, const char* skip,
                      const std::vector<std::string>& entries) {
        std::map<std::string, char> top; // the entries of folder, and their kind
        std::map<std::string, std::vector<std::string>> inside;
        for (const std::string& entry : entries) {
            size_t slash = entry.find('/');
            if (slash == std::string::npos || slash + 1 == entry.size()) {
                bool marked = entry.back() == '/' || entry.back() == '@';
                top[entry.substr(0, entry.size() - (marked ? 1 : 0))] = marked ? entry.back() : '-';
            } else {
                inside[entry.substr(0, slash)].push_back(entry.substr(slash + 1));
            }
        }
        bool changed = false;
        std::vector<std::string> kept;
        for (const auto& entry : top) {
            const std::string& name = entry.first;
            const char kind = entry.second;
            auto wanted = std::find_if(base.begin(), base.end(), [&](const Base& b) { return name == b.name; });
            bool same = kind == '/' &&
                        ((skip != nullptr && name == skip) || (wanted != base.end() && inside[name] == wanted->inside));
            if (same) {
                kept.push_back(name);
            } else {
                removePath(folder + "/" + name);
                changed = true;
            }
        }
        for (const Base& b : base) {
            if (std::find(kept.begin(), kept.end(), b.name) == kept.end()) {
                std::string made = folder + "/" + b.name;
                mkdir(made.c_str(), 0700);
                for (const std::string& inner : b.inside) {
                    mkdir((made + "/" + inner).c_str(), 0700);
                }
                changed = true;
            }
        }
        return changed;
    }

    // Back to the base tree, the big one outside, and the watcher in step.
    void restore() {
        VELK::sys::Faults::clear();
        throwIn = 0;
        refused = false;
        std::string bulk = out + "/bulk";
        if (!isFolder(bulk)) {
            std::string found = findBulk(root);
            found = found.empty() ? findBulk(out) : found;
            if (found.empty() || rename(found.c_str(), bulk.c_str()) != 0) {
                removePath(bulk);
                makeBulk();
            }
            rootListed = false;
        }
        prune(root, rootBase, nullptr, rootListed ? rootEntries : listing(root));
        rootListed = false;
        if (outTouched) {
            prune(out, outBase, "bulk", listing(out, "bulk"));
            outTouched = false;
        }
        drain();
        // The disk is the base tree now: made so, it needs no listing.
        checkTable("back at the start, the watched folders differ from the disk", baseFolders);
    }
};

World& world() {
    static World* made = new World(); // left to the exit: its scratch folder goes with the process's end
    return *made;
}

void change(World& w, uint8_t op, uint8_t x, uint8_t y) {
    // Only these reach outside the root; the others do through a link, which only op 7 makes.
    int kind = op % 14;
    w.outTouched = w.outTouched || kind == 3 || kind == 4 || kind == 7 || kind == 13;
    switch (kind) {
    case 0:
        mkdir((w.path(x) + "/" + NAMES[y & 3]).c_str(), 0700);
        break;
    case 1:
        if ((x & 3) != 0) {
            removePath(w.path(x));
        }
        break;
    case 2:
        if ((x & 3) != 0 && (y & 3) != 0) {
            rename(w.path(x).c_str(), w.path(y).c_str());
        }
        break;
    case 3:
        if ((x & 3) != 0) {
            rename(w.path(x).c_str(), w.outside(y).c_str());
        }
        break;
    case 4:
        if ((y & 3) != 0) {
            rename(w.outside(x).c_str(), w.path(y).c_str());
        }
        break;
    case 5:
        if ((x & 3) != 0 && (y & 3) != 0) {
            syscall(SYS_renameat2, AT_FDCWD, w.path(x).c_str(), AT_FDCWD, w.path(y).c_str(), RENAME_EXCHANGE);
        }
        break;
    case 6: // a folder put over an empty one of another name
        if ((x & 3) != 0 && (y & 3) != 0) {
            mkdir(w.path(y).c_str(), 0700);
            rename(w.path(x).c_str(), w.path(y).c_str());
        }
        break;
    case 7: // moved out, a link to an outside folder in its place
        if ((x & 3) != 0) {
            rename(w.path(x).c_str(), w.outside(y).c_str());
            mkdir(w.outside(y).c_str(), 0700);
            mkdir((w.outside(y) + "/leak").c_str(), 0700);
            symlink(w.outside(y).c_str(), w.path(x).c_str());
        }
        break;
    case 8:
        w.readReady();
        break;
    case 9:
        for (int i = 0; i <= (x & 3); i++) {
            w.turn();
        }
        break;
    case 10:
        w.throwIn = (x & 7) + 1;
        break;
    case 11:
        VELK::sys::Faults::inject(VELK::sys::Call::inotify_add_watch, ENOSPC);
        break;
    case 12:
        VELK::sys::Faults::inject(VELK::sys::Call::openat, EACCES);
        w.refused = true;
        break;
    case 13:
        if (!w.big || (y & 1) != 0) {
            std::string at = w.path(x) + "/" + NAMES[y & 3];
            mkdir(at.c_str(), 0700);
            mkdir((at + "/" + NAMES[(y >> 2) & 3]).c_str(), 0700);
        } else if (isFolder(w.out + "/bulk")) {
            rename((w.out + "/bulk").c_str(), (w.path(x) + "/bulk").c_str());
        } else {
            rename((w.path(x) + "/bulk").c_str(), (w.out + "/bulk").c_str());
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    World& w = world();
    w.big = hash(data, size) % BIG_ONE_IN == 0;
    for (size_t i = 0; i + 3 <= size && i < 3 * MAX_CHANGES; i += 3) {
        change(w, data[i], data[i + 1], data[i + 2]);
    }
    VELK::sys::Faults::clear();
    w.throwIn = 0;
    w.drain();
    // An overflow's rescan changes nothing on disk: one listing serves both checks.
    std::vector<std::string> disk = w.diskFolders();
    if (!w.refused) {
        w.checkTable("after the changes, the watched folders differ from the disk", disk);
    } else {
        // Left out (and told) only where an open was refused.
        std::vector<std::string> paths = w.tree->folderPaths();
        std::sort(paths.begin(), paths.end());
        velkfuzz::check(std::adjacent_find(paths.begin(), paths.end()) == paths.end(), "a folder watched twice");
        velkfuzz::check(std::includes(disk.begin(), disk.end(), paths.begin(), paths.end()),
                        "a watched folder is not on disk");
    }
    w.overflow();
    w.checkTable("after an overflow, the watched folders differ from the disk", disk);
    rescanned.hit();
    w.restore();
    return 0;
}
