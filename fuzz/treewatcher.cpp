// SPDX-License-Identifier: MIT
// TreeWatcher on a real tree, read back through its own loop path: each
// input is a list of changes to the folders (mkdir, remove, rename within,
// out of and into the tree, swaps, a folder put over an empty one, a folder
// replaced by a link to an outside one, a tree of 300 folders moved in or
// out, whose read takes several steps) mixed with reads (readReady(), loop
// turns that take a step each), a handler that throws, and refused calls
// (ENOSPC on a watch, EACCES on an open). One watcher on one inotify
// instance serves every input.
//
// Oracle: once the changes are read to the end, the watcher's folders are
// the folders on disk, each once (links not followed); and again after an
// overflow, which reads the whole tree anew.
//
// Input: 3 bytes per change: operation, then two arguments. A path argument
// names a folder below the root: its low 2 bits are the depth (0: the root),
// each next 2 bits one of the names a, b, c, d.
#include "fuzz_support.h"

#include <velk++/EventLoop.h>
#include <velk++/sys/System.h>
#include <velk++/TreeWatcher.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sched.h>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* const NAMES[] = {"a", "b", "c", "d"};
const int BULK = 300; // folders in the tree moved in and out whole

struct World {
    std::string top;  // the scratch folder
    std::string root; // the watched root, top/r
    std::string out;  // beside it, top/o
    VELK::EventLoop loop;
    std::unique_ptr<VELK::TreeWatcher> tree;
    int throwIn = 0;      // the n-th event from now throws
    bool refused = false; // an open was refused: a folder may be left out until the rescan
    std::set<std::string> unwatched;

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
        fs::create_directories(root);
        fs::create_directories(out);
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
            if (event.kind == Kind::UNWATCHED) {
                unwatched.insert(event.path);
            }
            if (throwIn > 0 && --throwIn == 0) {
                throw std::runtime_error("from the handler");
            }
        });
        tree->addRoot(root);
    }

    ~World() {
        tree.reset();
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }

    void makeBulk() {
        std::string bulk = out + "/bulk";
        for (int i = 0; i < BULK / 10; i++) {
            for (int j = 0; j < 9; j++) {
                fs::create_directories(bulk + "/d" + std::to_string(i) + "/e" + std::to_string(j));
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

    // Reads to the end: the watcher's steps, then the kernel's queue until
    // it is empty; exceptions (the handler's, refused calls) are part of it.
    void drain() {
        for (int round = 0; round < 10000; round++) {
            try {
                while (tree->busy()) {
                    loop.runOnce(0);
                }
                if (tree->readReady() == 0 && !tree->busy()) {
                    return;
                }
            } catch (const std::exception&) {
            }
        }
        velkfuzz::fail("the watcher never ends its work");
    }

    // The folders on disk below the root, links not followed.
    std::multiset<std::string> onDisk() const {
        std::multiset<std::string> found{root};
        std::error_code error;
        for (auto at = fs::recursive_directory_iterator(root, error); at != fs::recursive_directory_iterator();
             at.increment(error)) {
            if (error) {
                break;
            }
            std::error_code kind;
            if (!at->is_symlink(kind) && at->is_directory(kind)) { // a link may loop: never followed
                found.insert(at->path().string());
            }
        }
        return found;
    }

    void checkTable(const char* what) {
        std::vector<std::string> paths = tree->folderPaths();
        std::multiset<std::string> watched(paths.begin(), paths.end());
        std::multiset<std::string> disk = onDisk();
        if (watched != disk) {
            fprintf(stderr, "%s: %zu folders watched, %zu on disk\n", what, watched.size(), disk.size());
            for (const std::string& path : watched) {
                if (disk.count(path) != watched.count(path)) {
                    fprintf(stderr, "  watched x%zu, on disk x%zu: %s\n", watched.count(path), disk.count(path),
                            path.c_str());
                }
            }
            for (const std::string& path : disk) {
                if (watched.count(path) == 0) {
                    fprintf(stderr, "  not watched: %s\n", path.c_str());
                }
            }
            velkfuzz::fail(what);
        }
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

    // Back to the same start for every input: the bulk tree out, the rest
    // made anew, and the watcher in step with it.
    void reset() {
        VELK::sys::Faults::clear();
        throwIn = 0;
        refused = false;
        unwatched.clear();
        std::error_code ignored;
        if (!fs::is_directory(out + "/bulk", ignored)) {
            for (auto at = fs::recursive_directory_iterator(root, ignored); at != fs::recursive_directory_iterator();
                 at.increment(ignored)) {
                if (ignored) {
                    break;
                }
                std::error_code kind;
                if (at->path().filename() == "bulk" && !at->is_symlink(kind) && at->is_directory(kind)) {
                    fs::rename(at->path(), out + "/bulk", ignored);
                    break;
                }
            }
        }
        for (const std::string& folder : {root, out}) {
            for (const auto& entry : fs::directory_iterator(folder, ignored)) {
                if (entry.path() != out + "/bulk") {
                    fs::remove_all(entry.path(), ignored);
                }
            }
        }
        if (!fs::is_directory(out + "/bulk", ignored)) {
            fs::remove_all(out + "/bulk", ignored);
            makeBulk();
        }
        fs::create_directories(root + "/a/b", ignored);
        fs::create_directories(root + "/c", ignored);
        fs::create_directories(out + "/d/a", ignored);
        drain();
    }
};

World& world() {
    static World* made = new World(); // left to the exit: its scratch folder goes with the process's end
    return *made;
}

void change(World& w, uint8_t op, uint8_t x, uint8_t y) {
    std::error_code ignored;
    switch (op % 14) {
    case 0:
        mkdir((w.path(x) + "/" + NAMES[y & 3]).c_str(), 0700);
        break;
    case 1:
        if ((x & 3) != 0) {
            fs::remove_all(w.path(x), ignored);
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
        try {
            w.tree->readReady();
        } catch (const std::exception&) {
        }
        break;
    case 9:
        for (int i = 0; i <= (x & 3); i++) {
            try {
                w.loop.runOnce(0);
            } catch (const std::exception&) {
            }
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
    case 13: // the big tree only for one argument in eight: it costs a hundred small changes
        if ((y & 7) != 0) {
            fs::create_directories(w.path(x) + "/" + NAMES[y & 3] + "/" + NAMES[(y >> 2) & 3], ignored);
        } else if (fs::is_directory(w.out + "/bulk", ignored)) {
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
    w.reset();
    w.checkTable("the start differs from the disk");
    for (size_t i = 0; i + 3 <= size && i < 3 * 64; i += 3) {
        change(w, data[i], data[i + 1], data[i + 2]);
    }
    VELK::sys::Faults::clear();
    w.throwIn = 0;
    w.drain();
    if (!w.refused) {
        w.checkTable("after the changes, the watched folders differ from the disk");
    } else {
        // Left out (and told) only where an open was refused.
        std::multiset<std::string> disk = w.onDisk();
        for (const std::string& path : w.tree->folderPaths()) {
            velkfuzz::check(disk.count(path) == 1, "a watched folder is not on disk");
        }
    }
    w.overflow();
    w.checkTable("after an overflow, the watched folders differ from the disk");
    return 0;
}
