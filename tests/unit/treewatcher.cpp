// SPDX-License-Identifier: MIT
// TreeWatcher against the kernel, on a temporary folder: a table of tree
// changes, each made with the watcher reading after every step, with all of
// it landing in one read, and behind a queue overflow.
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/sys/System.h>
#include <velk++/TreeWatcher.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utime.h>
#include <vector>

using namespace VELK;
namespace fs = std::filesystem;

namespace {

using Kind = TreeWatcher::Kind;

// A fresh folder holding the watched root "r" and an unwatched "out".
class Scratch {
public:
    Scratch() {
        char name[] = "/tmp/velk-tree-XXXXXX";
        if (mkdtemp(name) != nullptr) {
            top = name;
        }
        fs::create_directory(top + "/r");
        fs::create_directory(top + "/out");
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(top, ignored);
    }
    std::string root() const { return top + "/r"; }
    // "r/..." and "out/..." name places below the scratch folder.
    std::string operator()(const std::string& relative) const { return top + "/" + relative; }

    // One step: "mkdir P", "touch P", "mv P Q", "rm P" (recursive), "ln TARGET LINK", "swap P Q".
    void run(const std::string& step) const {
        std::istringstream words(step);
        std::string verb, a, b;
        words >> verb >> a >> b;
        if (verb == "mkdir") {
            fs::create_directories((*this)(a));
        } else if (verb == "touch") {
            std::ofstream((*this)(a), std::ios::app).put('x');
        } else if (verb == "mv") {
            fs::rename((*this)(a), (*this)(b));
        } else if (verb == "rm") {
            fs::remove_all((*this)(a));
        } else if (verb == "ln") {
            fs::create_directory_symlink((*this)(a), (*this)(b));
        } else if (verb == "swap") {
            ASSERT_EQ(
                syscall(SYS_renameat2, AT_FDCWD, (*this)(a).c_str(), AT_FDCWD, (*this)(b).c_str(), RENAME_EXCHANGE), 0);
        } else {
            FAIL() << "unknown step " << step;
        }
    }

private:
    std::string top;
};

// The kernel's queue limit, read once: a change of it by another program
// mid-run must not change what a test does (each asserts the overflow it
// made was seen).
int queueLimit() {
    static const int value = [] {
        std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
        int read = 16384;
        limit >> read;
        return read;
    }();
    return value;
}

// What an overflow test says when the overflow it relies on did not come.
std::string overflowNote() {
    return "no overflow seen after " + std::to_string(queueLimit() + 100) +
           " changes (fs.inotify.max_queued_events was " + std::to_string(queueLimit()) + " when read)";
}

bool sawOverflow(const std::vector<TreeWatcher::Event>& events, size_t from = 0) {
    for (size_t i = from; i < events.size(); i++) {
        if (events[i].kind == Kind::OVERFLOW) {
            return true;
        }
    }
    return false;
}

// A watcher on the scratch root with the events it handed out; every path
// is checked, when handed out, to lie in a folder it watches.
class Recorder {
public:
    explicit Recorder(const Scratch& scratch_)
        : scratch(scratch_), tree(loop, [this](const TreeWatcher::Event& e) { record(e); }) {
        tree.addRoot(scratch.root());
    }

    // Reads until the kernel has nothing more: every change made before is
    // in the queue already, so no waiting is needed.
    void drain() {
        while (tree.readReady() > 0) {
        }
    }

    // (kind, path below the scratch folder) of the events from index from on.
    std::vector<std::pair<std::string, std::string>> events(size_t from = 0) const {
        std::vector<std::pair<std::string, std::string>> out;
        for (size_t i = from; i < seen.size(); i++) {
            out.emplace_back(TreeWatcher::kindName(seen[i].kind), relative(seen[i].path));
        }
        return out;
    }

    std::set<std::string> folders() const {
        std::set<std::string> out;
        for (const std::string& path : tree.folderPaths()) {
            out.insert(relative(path));
        }
        return out;
    }

    std::string relative(const std::string& path) const {
        std::string base = scratch("");
        return path.compare(0, base.size(), base) == 0 ? path.substr(base.size()) : path;
    }

    EventLoop loop;
    bool checkPlaces = true;                             // off where the tree is too big to look up per event
    std::function<void(const TreeWatcher::Event&)> then; // called after each event is recorded
    std::vector<TreeWatcher::Event> seen;
    std::vector<std::string> outside; // paths handed out in a folder not watched
    const Scratch& scratch;
    TreeWatcher tree;

private:
    void record(const TreeWatcher::Event& e) {
        seen.push_back(e);
        if (then) {
            then(e);
        }
        if (!checkPlaces) {
            return;
        }
        if (e.kind == Kind::OVERFLOW || e.kind == Kind::DELETE_SELF || e.kind == Kind::MOVE_SELF) {
            return;
        }
        std::vector<std::string> watched = tree.folderPaths();
        std::string folder = e.path.substr(0, e.path.rfind('/'));
        if (std::find(watched.begin(), watched.end(), folder) == watched.end() &&
            std::find(watched.begin(), watched.end(), e.path) == watched.end()) {
            outside.push_back(e.path);
        }
    }
};

// Every entry below the scratch root, as "r/...".
std::set<std::string> listing(const Scratch& scratch) {
    std::set<std::string> out;
    std::string base = scratch("");
    for (const auto& entry : fs::recursive_directory_iterator(scratch.root())) {
        out.insert(entry.path().string().substr(base.size()));
    }
    return out;
}

// What a reader of the events believes is in the tree: the entries it was
// shown, with renames of folders taking what they hold along.
void replay(std::set<std::string>& model, const std::vector<TreeWatcher::Event>& events, size_t from,
            const Recorder& watch) {
    auto below = [&model](const std::string& path) {
        std::vector<std::string> found;
        for (auto at = model.lower_bound(path); at != model.end(); ++at) {
            if (*at != path && at->compare(0, path.size() + 1, path + "/") != 0) {
                break;
            }
            found.push_back(*at);
        }
        return found;
    };
    std::map<uint32_t, std::pair<std::string, std::vector<std::string>>> moving;
    for (size_t i = from; i < events.size(); i++) {
        const TreeWatcher::Event& e = events[i];
        std::string path = watch.relative(e.path);
        switch (e.kind) {
        case Kind::CREATE:
            model.insert(path);
            break;
        case Kind::DELETE:
        case Kind::MOVED_FROM: {
            std::vector<std::string> gone = below(path);
            for (const std::string& name : gone) {
                model.erase(name);
            }
            if (e.kind == Kind::MOVED_FROM) {
                moving[e.cookie] = {path, gone};
            }
            break;
        }
        case Kind::MOVED_TO: {
            for (const std::string& name : below(path)) {
                model.erase(name);
            }
            auto from = moving.find(e.cookie);
            if (from == moving.end()) {
                model.insert(path);
                break;
            }
            for (const std::string& name : from->second.second) {
                model.insert(path + name.substr(from->second.first.size()));
            }
            moving.erase(from);
            break;
        }
        default:
            break;
        }
    }
}

enum class Pace { STEPWISE, ONE_READ, OVERFLOW };

const char* paceName(Pace pace) {
    return pace == Pace::STEPWISE ? "stepwise" : pace == Pace::ONE_READ ? "one read" : "after an overflow";
}

struct TreeCase {
    const char* name;
    std::vector<std::string> before; // made before the watch
    std::vector<std::string> steps;  // the change
    std::set<std::string> folders;   // watched afterwards
    std::string probe;               // a file made afterwards; its create must be reported so
    std::vector<std::string> stale;  // nothing may be reported as there below these
    // A reader can replay the events to the tree: not so for an exchange,
    // told as two renames that each seem to replace the other's target.
    bool replayable = true;
};

const TreeCase TREE_CASES[] = {
    {"folder moved below a folder made just before",
     {"mkdir r/A/sub", "touch r/A/sub/x"},
     {"mkdir r/N", "mv r/A r/N/A"},
     {"r", "r/N", "r/N/A", "r/N/A/sub"},
     "r/N/A/sub/later",
     {"r/A/"}},
    {"folder renamed in place",
     {"mkdir r/A/sub"},
     {"mv r/A r/B"},
     {"r", "r/B", "r/B/sub"},
     "r/B/sub/after.txt",
     {"r/A/"}},
    {"folder moved into a sibling",
     {"mkdir r/A/sub", "mkdir r/B"},
     {"mv r/A r/B/A"},
     {"r", "r/B", "r/B/A", "r/B/A/sub"},
     "r/B/A/sub/y",
     {"r/A/"}},
    {"two folders swap names",
     {"mkdir r/A/asub", "mkdir r/B/bsub"},
     {"mv r/A r/T", "mv r/B r/A", "mv r/T r/B"},
     {"r", "r/A", "r/A/bsub", "r/B", "r/B/asub"},
     "r/A/bsub/z",
     {"r/T/", "r/A/asub", "r/B/bsub"}},
    {"two folders exchanged in one call",
     {"mkdir r/A/asub", "mkdir r/B/bsub"},
     {"swap r/A r/B"},
     {"r", "r/A", "r/A/bsub", "r/B", "r/B/asub"},
     "r/A/bsub/z",
     {"r/A/asub", "r/B/bsub"},
     false},
    {"two folders exchanged, then one renamed",
     {"mkdir r/A/asub", "mkdir r/B/bsub"},
     {"swap r/A r/B", "mv r/B r/C"},
     {"r", "r/A", "r/A/bsub", "r/C", "r/C/asub"},
     "r/C/asub/z",
     {"r/A/asub", "r/B/"},
     false},
    {"two folders exchanged, then one moved over a new empty folder",
     {"mkdir r/A/asub", "mkdir r/B/bsub"},
     {"mkdir r/D", "swap r/A r/B", "mv r/B r/D"},
     {"r", "r/A", "r/A/bsub", "r/D", "r/D/asub"},
     "r/D/asub/z",
     {"r/A/asub", "r/B/"},
     false},
    // Read late, the second half of the first exchange finds the folder it
    // moved back at its old name: the records, not the disk, tell which.
    {"two folders exchanged, one moved out for a link, exchanged back",
     {"mkdir r/A/sub", "mkdir r/C"},
     {"swap r/C r/A", "mv r/A out/B", "ln out/B r/A", "swap r/C r/A"},
     {"r", "r/A", "r/A/sub"},
     "r/A/sub/z",
     {"r/C/", "out/"},
     false},
    // The second half of the exchange moves a folder made just before, not
    // watched yet: the folder swapped in stays where the first half put it.
    {"folder exchanged with one just made, whose parent is then removed",
     {"mkdir r/A/B", "mkdir r/C"},
     {"mkdir r/C/D", "swap r/A/B r/C/D", "rm r/C"},
     {"r", "r/A", "r/A/B"},
     "r/A/B/z",
     {"r/C/D/"},
     false},
    // Read late, the first create finds the folder exchanged in at the end:
    // the records of the two folders that held the name before are not its.
    {"name made, moved out and made again, then exchanged with a sibling",
     {"mkdir r/A/B", "mkdir r/C"},
     {"rm r/A", "mkdir r/A", "mv r/A out/A", "mkdir r/A", "swap r/A r/C"},
     {"r", "r/A", "r/C"},
     "r/A/z",
     {"out/"},
     false},
    // Read late, the new folder's read finds the other one below it already:
    // the records of the exchange, older, must not take it back out.
    {"two folders exchanged, then one moved into a folder made before",
     {"mkdir r/A/B", "mkdir r/C"},
     {"mkdir r/D", "swap r/C r/A", "mv r/C r/D/A"},
     {"r", "r/A", "r/D", "r/D/A", "r/D/A/B"},
     "r/D/A/B/z",
     {"r/C/"},
     false},
    // Read late, the first create finds the folder that ends at that name;
    // the record of the folder that left the name first is not its own.
    {"folder moved out for a link, the link exchanged with a folder exchanged before",
     {"mkdir r/A/B", "mkdir r/C"},
     {"mkdir r/D", "swap r/C r/A", "mv r/D out/F", "ln out/F r/D", "swap r/D r/A"},
     {"r", "r/C", "r/C/B", "r/D"},
     "r/D/z",
     {"out/"},
     false},
    // Read late, the create of the name made again finds the folder that
    // ends there; once its own records take it out, the record of the
    // folder that then leaves that name is not its own.
    {"folder moved out, a name made again moved out, the folder moved back in at that name",
     {"mkdir r/A/B"},
     {"mkdir r/C/D", "rm r/C", "mkdir r/C", "mv r/A out/A", "mv r/C out/B", "mv out/A r/C"},
     {"r", "r/C", "r/C/B"},
     "r/C/B/z",
     {"out/"}},
    {"folder moved out of the tree",
     {"mkdir r/A/sub"},
     {"mv r/A out/A", "touch out/A/sub/unseen"},
     {"r"},
     "r/probe",
     {"out/", "r/A/"}},
    {"folder moved out and back under another name",
     {"mkdir r/A/sub", "touch r/A/x"},
     {"mv r/A out/A", "touch out/A/y", "mv out/A r/C"},
     {"r", "r/C", "r/C/sub"},
     "r/C/sub/w",
     {"out/", "r/A/"}},
    {"nested folders made at once",
     {},
     {"mkdir r/n1/n2/n3", "touch r/n1/n2/n3/deep", "touch r/n1/side"},
     {"r", "r/n1", "r/n1/n2", "r/n1/n2/n3"},
     "r/n1/n2/n3/probe",
     {}},
    // Read late, the first "B" is gone when its create is handled: the
    // second one gets the watch and must stay "B" when the renames are read.
    {"new folder moved over an empty one, its name made again, then moved on",
     {"mkdir r/C"},
     {"mkdir r/B", "mv r/B r/C", "mkdir r/B", "mv r/C r/D"},
     {"r", "r/B", "r/D"},
     "r/B/probe",
     {"r/C/"}},
    {"subtree deleted and made again",
     {"mkdir r/A/sub/deeper"},
     {"rm r/A", "mkdir r/A/other"},
     {"r", "r/A", "r/A/other"},
     "r/A/other/v",
     {}},
};

class TreeCases : public ::testing::TestWithParam<std::tuple<size_t, Pace>> {};

TEST_P(TreeCases, WatchesWhatIsThereWithCurrentPaths) {
    const TreeCase& c = TREE_CASES[std::get<0>(GetParam())];
    const Pace pace = std::get<1>(GetParam());
    Scratch scratch;
    for (const std::string& step : c.before) {
        scratch.run(step);
    }
    Recorder watch(scratch);
    if (pace == Pace::OVERFLOW) {
        // Alternating, so the kernel cannot merge them: the queue fills and
        // the change itself is lost.
        scratch.run("touch r/a");
        scratch.run("touch r/b");
        watch.drain();
        for (int i = 0; i < queueLimit() + 100; i++) {
            ASSERT_EQ(utime(scratch(i % 2 == 0 ? "r/a" : "r/b").c_str(), nullptr), 0);
        }
    }
    size_t mark = watch.seen.size();
    std::set<std::string> model = listing(scratch);
    for (const std::string& step : c.steps) {
        scratch.run(step);
        if (pace == Pace::STEPWISE) {
            watch.drain();
        }
    }
    watch.drain();
    size_t changed = watch.seen.size();
    scratch.run("touch " + c.probe);
    watch.drain();

    std::set<std::string> expected = c.folders;
    EXPECT_EQ(watch.folders(), expected);
    replay(model, watch.seen, mark, watch);
    if (c.replayable) {
        EXPECT_EQ(model, listing(scratch)) << "what the events tell against the tree";
    }
    auto after = watch.events(mark);
    EXPECT_NE(std::find(after.begin(), after.end(), std::make_pair(std::string("create"), c.probe)), after.end())
        << "the probe " << c.probe;
    for (const auto& [kind, path] : after) {
        if (kind == "delete" || kind == "moved_from") {
            continue; // leaving an old place is news
        }
        for (const std::string& stale : c.stale) {
            EXPECT_NE(path.compare(0, stale.size(), stale), 0) << kind << " " << path;
        }
    }
    EXPECT_EQ(watch.outside, std::vector<std::string>{});
    EXPECT_EQ(sawOverflow(watch.seen, mark), pace == Pace::OVERFLOW) << overflowNote();
    // Nothing is reported twice: the read of a new folder and the folder's
    // own events name each entry once (a name made again after it went is
    // made twice, and so is what a folder held when it went).
    auto changes = watch.events(mark);
    changes.resize(changed - mark);
    std::set<std::string> made;
    for (const auto& [kind, path] : changes) {
        if (kind == "create") {
            EXPECT_TRUE(made.insert(path).second) << path;
        } else if (kind == "delete" || kind == "moved_from") {
            auto below = made.lower_bound(path + "/");
            made.erase(below, made.lower_bound(path + "0")); // '0' follows '/'
            made.erase(path);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Tree, TreeCases,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(TREE_CASES)),
                                            ::testing::Values(Pace::STEPWISE, Pace::ONE_READ, Pace::OVERFLOW)),
                         [](const auto& info) {
                             std::string name = std::string(TREE_CASES[std::get<0>(info.param)].name) + " " +
                                                paceName(std::get<1>(info.param));
                             for (char& ch : name) {
                                 ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(TreeWatcher, RenameHalvesShareTheCookieAndSayFolder) {
    Scratch scratch;
    scratch.run("mkdir r/A");
    scratch.run("touch r/f");
    Recorder watch(scratch);
    scratch.run("mv r/A r/B");
    scratch.run("mv r/f r/B/g");
    watch.drain();
    ASSERT_EQ(watch.events(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"moved_from", "r/A"}, {"moved_to", "r/B"}, {"moved_from", "r/f"}, {"moved_to", "r/B/g"}}));
    const auto& e = watch.seen;
    EXPECT_NE(e[0].cookie, 0u);
    EXPECT_EQ(e[0].cookie, e[1].cookie);
    EXPECT_EQ(e[2].cookie, e[3].cookie);
    EXPECT_NE(e[0].cookie, e[2].cookie);
    EXPECT_TRUE(e[0].isDir && e[1].isDir);
    EXPECT_FALSE(e[2].isDir || e[3].isDir);
}

TEST(TreeWatcher, NewFolderContentsAreReportedOnce) {
    Scratch scratch;
    Recorder watch(scratch);
    scratch.run("mkdir r/n/m");
    scratch.run("touch r/n/m/f");
    watch.drain();
    auto got = watch.events();
    std::sort(got.begin(), got.end());
    auto wanted = std::vector<std::pair<std::string, std::string>>{
        {"create", "r/n"}, {"create", "r/n/m"}, {"create", "r/n/m/f"}, {"modify", "r/n/m/f"}};
    // The write may come before or after the folder's watch.
    got.erase(std::remove(got.begin(), got.end(), std::make_pair(std::string("modify"), std::string("r/n/m/f"))),
              got.end());
    wanted.pop_back();
    EXPECT_EQ(got, wanted);
    EXPECT_TRUE(watch.seen[0].isDir);
}

struct RootCase {
    const char* name;
    const char* step;
    Kind stepwise; // what the root's own event says
    Kind lost;     // what a read after an overflow concludes
};

TEST(TreeWatcher, RootGoneIsReportedAndDropped) {
    const RootCase cases[] = {
        {"deleted", "rm r", Kind::DELETE_SELF, Kind::DELETE_SELF},
        {"renamed", "mv r out/r", Kind::MOVE_SELF, Kind::DELETE_SELF},
    };
    for (const RootCase& c : cases) {
        for (bool overflow : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (overflow ? " after an overflow" : ""));
            Scratch scratch;
            scratch.run("mkdir r/A/sub");
            scratch.run("touch r/a");
            scratch.run("touch r/b");
            Recorder watch(scratch);
            for (int i = 0; overflow && i < queueLimit() + 100; i++) {
                ASSERT_EQ(utime(scratch(i % 2 == 0 ? "r/a" : "r/b").c_str(), nullptr), 0);
            }
            scratch.run(c.step);
            watch.drain();
            ASSERT_FALSE(watch.seen.empty());
            ASSERT_EQ(sawOverflow(watch.seen), overflow) << overflowNote();
            EXPECT_EQ(watch.seen.back().kind, overflow ? c.lost : c.stepwise);
            EXPECT_EQ(watch.seen.back().path, scratch.root());
            EXPECT_EQ(watch.tree.rootCount(), 0u);
            EXPECT_EQ(watch.folders(), std::set<std::string>{});
            if (!overflow) {
                scratch.run("mkdir r");
                scratch.run("touch r/after");
                scratch.run("touch out/r/A/sub/after");
                size_t was = watch.seen.size();
                watch.drain();
                EXPECT_EQ(watch.seen.size(), was) << "a root let go is not watched";
            }
        }
    }
}

TEST(TreeWatcher, ErrorsNameThePathAndDescriptorIsCloseOnExec) {
    Scratch scratch;
    EventLoop loop;
    TreeWatcher tree(loop, [](const TreeWatcher::Event&) {});
    int flags = fcntl(tree.getNotifierFD(), F_GETFD);
    EXPECT_TRUE(flags != -1 && (flags & FD_CLOEXEC) != 0);
    scratch.run("touch r/file");
    struct Bad {
        std::string path;
        int error;
    };
    for (const Bad& bad : {Bad{scratch("r/missing"), ENOENT}, Bad{scratch("r/file"), ENOTDIR}}) {
        try {
            tree.addRoot(bad.path);
            ADD_FAILURE() << bad.path;
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), bad.error);
            EXPECT_NE(
                std::string(e.what()).find("Failed to inotify_add_watch: " + bad.path + ": " + strerror(bad.error)),
                std::string::npos)
                << e.what();
        }
    }
    EXPECT_EQ(tree.rootCount(), 0u);
}

TEST(TreeWatcher, OverlappingRootsAreWatchedOnce) {
    Scratch scratch;
    scratch.run("mkdir r/A/sub");
    Recorder watch(scratch);
    watch.tree.addRoot(scratch.root());
    watch.tree.addRoot(scratch("r/A"));
    EXPECT_EQ(watch.tree.rootCount(), 1u);
    scratch.run("touch r/A/sub/f");
    watch.drain();
    EXPECT_EQ(watch.events(),
              (std::vector<std::pair<std::string, std::string>>{{"create", "r/A/sub/f"}, {"modify", "r/A/sub/f"}}));
}

TEST(TreeWatcher, RunsOnTheLoopAndPauses) {
    Scratch scratch;
    Recorder watch(scratch);
    size_t batches = 0;
    watch.tree.onBatchEnd([&] { batches++; });
    watch.tree.pause();
    scratch.run("touch r/f");
    EXPECT_EQ(watch.loop.runOnce(0), 0u);
    watch.tree.resume();
    for (int i = 0; i < 100 && watch.seen.size() < 2; i++) {
        watch.loop.runOnce(10000);
    }
    EXPECT_EQ(watch.events(), (std::vector<std::pair<std::string, std::string>>{{"create", "r/f"}, {"modify", "r/f"}}));
    EXPECT_GE(batches, 1u);
}

} // namespace

namespace {

// A tree of 20,200 folders moved in is read a bounded step per loop turn: a
// stop() from the handler returns from run() long before the read is done,
// and the read then goes on where it was, with what changed meanwhile in
// folders not yet read reported once.
TEST(TreeWatcher, BigTreeMovedInIsReadStepByStep) {
    Scratch scratch;
    const int outer = 200, inner = 100;
    for (int d = 0; d < outer; d++) {
        for (int e = 0; e < inner; e++) {
            fs::create_directories(scratch("out/big/d" + std::to_string(d) + "/e" + std::to_string(e)));
        }
    }
    EventLoop loop;
    std::map<std::string, int> seen; // "kind path below the scratch folder"
    size_t count = 0;
    const std::string base = scratch("");
    TreeWatcher tree(loop, [&](const TreeWatcher::Event& e) {
        seen[std::string(TreeWatcher::kindName(e.kind)) + " " + e.path.substr(base.size())]++;
        count++;
    });
    tree.addRoot(scratch.root());
    size_t firstStep = 0;
    tree.onBatchEnd([&] {
        if (firstStep == 0 && count > 0) {
            firstStep = count;
            loop.stop();
        }
    });
    scratch.run("mv out/big r/big");
    loop.run();
    ASSERT_TRUE(tree.busy());
    EXPECT_LT(firstStep, size_t(outer * inner / 4));
    // d0 is watched by now and read near the end; d0/e0 is watched last.
    scratch.run("touch r/big/d0/late");
    scratch.run("touch r/big/d0/e0/later");
    size_t turns = 0;
    while (tree.busy()) {
        loop.runOnce(10000);
        turns++;
    }
    while (tree.readReady() > 0) {
    }
    EXPECT_GT(turns, 4u);
    EXPECT_EQ(seen["moved_to r/big"], 1);
    EXPECT_EQ(seen["create r/big/d0/late"], 1);
    EXPECT_EQ(seen["modify r/big/d0/late"], 1);
    EXPECT_EQ(seen["create r/big/d0/e0/later"], 1);
    size_t once = 0;
    for (int d = 0; d < outer; d++) {
        std::string below = "create r/big/d" + std::to_string(d);
        once += seen[below] == 1 ? 1 : 0;
        for (int e = 0; e < inner; e++) {
            once += seen[below + "/e" + std::to_string(e)] == 1 ? 1 : 0;
        }
    }
    EXPECT_EQ(once, size_t(outer + outer * inner));
    EXPECT_EQ(count, size_t(1 + outer + outer * inner + 3));
    EXPECT_EQ(tree.folderPaths().size(), size_t(2 + outer + outer * inner));
}

} // namespace

namespace {

// With a read spacing the first record after a quiet spell is read at once
// and what follows within the spacing waits for it to end; a read asked for
// (readReady) takes it all the same.
TEST(TreeWatcher, ReadSpacingHoldsABurstBackUntilItEnds) {
    for (auto spacing : {std::chrono::hours(1), std::chrono::hours(0)}) {
        Scratch scratch;
        Recorder watch(scratch);
        watch.tree.setReadSpacing(spacing);
        scratch.run("touch r/first");
        // Both of a touch's records are queued before the loop reads.
        for (int i = 0; i < 100 && watch.seen.empty(); i++) {
            watch.loop.runOnce(10000);
        }
        const size_t first = watch.seen.size();
        ASSERT_EQ(first, 2u);
        scratch.run("touch r/second");
        for (int i = 0; i < 100 && watch.seen.size() < first + 2; i++) {
            watch.loop.runOnce(spacing.count() == 0 ? 10000 : 0);
        }
        if (spacing.count() == 0) {
            EXPECT_EQ(watch.seen.size(), first + 2);
            continue;
        }
        EXPECT_EQ(watch.seen.size(), first);
        watch.drain();
        EXPECT_EQ(watch.events(first),
                  (std::vector<std::pair<std::string, std::string>>{{"create", "r/second"}, {"modify", "r/second"}}));
    }
}

} // namespace

namespace {

// Every folder below the scratch root, as "r/...", links not followed.
std::set<std::string> foundFolders(const Scratch& scratch) {
    std::set<std::string> out{"r"};
    std::string base = scratch("");
    for (const auto& entry : fs::recursive_directory_iterator(scratch.root())) {
        if (entry.is_directory() && !entry.is_symlink()) {
            out.insert(entry.path().string().substr(base.size()));
        }
    }
    return out;
}

// Loop turns until the watcher has nothing left, then reads until the
// kernel has nothing more; an exception from the handler is counted and
// the loop goes on.
size_t settle(Recorder& watch) {
    size_t thrown = 0;
    for (int round = 0; round < 100000; round++) {
        try {
            while (watch.tree.busy()) {
                watch.loop.runOnce(10000);
            }
            if (watch.tree.readReady() == 0 && !watch.tree.busy()) {
                break;
            }
        } catch (const std::exception&) {
            thrown++;
        }
    }
    return thrown;
}

// A probe file made in every folder on disk must be reported under that
// folder's real path; gives the folders whose probe was not.
std::vector<std::string> unprobed(Recorder& watch, const Scratch& scratch) {
    std::set<std::string> folders = foundFolders(scratch);
    size_t mark = watch.seen.size();
    for (const std::string& folder : folders) {
        std::ofstream(scratch(folder + "/probe-file")).put('x');
    }
    settle(watch);
    std::set<std::string> created;
    for (const auto& [kind, path] : watch.events(mark)) {
        if (kind == "create") {
            created.insert(path);
        }
    }
    std::vector<std::string> missing;
    for (const std::string& folder : folders) {
        if (created.count(folder + "/probe-file") == 0) {
            missing.push_back(folder);
        }
    }
    return missing;
}

struct RenameCase {
    const char* name;
    std::vector<std::string> steps; // made after the first step of the read of r/big
};

// A folder of 10,000 files with sub/deep below is moved in; after one loop
// turn (the read of r/big is under way) it is renamed, moved out or
// replaced by a link to an outside folder. The watcher's folders must end
// equal to the tree's, every probe reported at its real path, and nothing
// of the outside folder reported.
TEST(TreeWatcher, FolderChangedWhileItsReadIsPendingIsReadWhereItIs) {
    const RenameCase cases[] = {
        {"renamed", {"mv r/big r/big2"}},
        {"renamed twice", {"mv r/big r/big2", "mv r/big2 r/big3"}},
        {"moved out", {"mv r/big out/big"}},
        {"replaced by a link", {"mv r/big r/big2", "link r/big"}},
        {"moved below a new folder", {"mkdir r/N", "mv r/big r/N/big"}},
    };
    for (const RenameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        scratch.run("mkdir out/big/sub/deep");
        scratch.run("mkdir out/secret/inside");
        for (int i = 0; i < 10000; i++) {
            std::ofstream(scratch("out/big/f" + std::to_string(i)));
        }
        Recorder watch(scratch);
        scratch.run("mv out/big r/big");
        for (int i = 0; i < 100 && !watch.tree.busy(); i++) {
            watch.loop.runOnce(10000);
        }
        ASSERT_TRUE(watch.tree.busy()) << "the read of r/big is to be under way";
        for (const std::string& step : c.steps) {
            if (step == "link r/big") {
                fs::create_directory_symlink(scratch("out/secret"), scratch("r/big"));
            } else {
                scratch.run(step);
            }
        }
        std::ofstream(scratch("out/secret/leak"));
        settle(watch);
        std::set<std::string> found = foundFolders(scratch);
        EXPECT_EQ(watch.folders(), found);
        std::cout << "[ note     ] " << c.name << ": " << watch.folders().size() << " folders watched, " << found.size()
                  << " found\n";
        EXPECT_EQ(unprobed(watch, scratch), std::vector<std::string>{});
        for (const auto& [kind, path] : watch.events()) {
            EXPECT_EQ(path.find("secret"), std::string::npos) << kind << " " << path;
            EXPECT_EQ(path.find("leak"), std::string::npos) << kind << " " << path;
        }
        EXPECT_EQ(watch.outside, std::vector<std::string>{});
    }
}

// Folders made and renamed while the loop reads: 2,000 x "mkdir -p aN/b/c;
// mv aN cN" from another thread, then the watcher's view against the tree.
TEST(TreeWatcher, MkdirAndRenameStormEndsEqualToTheTree) {
    Scratch scratch;
    Recorder watch(scratch);
    watch.checkPlaces = false;
    const int count = 2000;
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < count; i++) {
            std::string n = std::to_string(i);
            fs::create_directories(scratch("r/a" + n + "/b/c"));
            fs::rename(scratch("r/a" + n), scratch("r/c" + n));
        }
        done = true;
    });
    while (!done) {
        watch.loop.runOnce(10);
    }
    writer.join();
    settle(watch);
    std::set<std::string> folders = watch.folders();
    std::set<std::string> found = foundFolders(scratch);
    EXPECT_EQ(found.size(), size_t(1 + 3 * count));
    EXPECT_EQ(folders.size(), found.size()) << "folders watched against find";
    EXPECT_EQ(folders, found);
    std::vector<std::string> missing = unprobed(watch, scratch);
    EXPECT_EQ(missing.size(), 0u) << (missing.empty() ? "" : missing.front());
    std::cout << "[ note     ] storm: " << folders.size() << " folders watched, " << found.size() << " found"
              << (sawOverflow(watch.seen) ? " (the queue overflowed; the rescan made it whole)" : "") << "\n";
}

// A chain of 20,000 folders built by moves (which keep the watches): paths
// are built without recursion, and a folder made at the bottom (far past
// PATH_MAX) is watched and read like any other.
TEST(TreeWatcher, DeepChainBuiltByMovesIsWatchedToTheBottom) {
    Scratch scratch;
    EventLoop loop;
    size_t events = 0;
    std::vector<std::string> bottom; // paths reported below "probe"
    TreeWatcher tree(loop, [&](const TreeWatcher::Event& e) {
        events++;
        if (e.path.size() > 10 && e.path.compare(e.path.size() - 10, 10, "/probe/end") == 0) {
            bottom.push_back(e.path);
        }
    });
    tree.addRoot(scratch.root());
    const int depth = 20000;
    fs::create_directory(scratch("r/t"));
    // Each change read at once: a watcher behind finds the chain below a
    // folder it has not watched yet and reads all of it again there.
    auto drain = [&tree] {
        while (tree.readReady() > 0) {
        }
    };
    for (int i = 0; i < depth; i++) {
        fs::create_directory(scratch("r/x"));
        drain();
        fs::rename(scratch("r/t"), scratch("r/x/t"));
        drain();
        fs::rename(scratch("r/x"), scratch("r/t"));
        drain();
    }
    while (tree.readReady() > 0) {
    }
    EXPECT_EQ(tree.folderCount(), size_t(depth + 2));
    // Down the chain by descriptors: the path is too long for one call.
    int at = open(scratch.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(at, -1);
    for (int i = 0; i <= depth; i++) {
        int next = openat(at, "t", O_RDONLY | O_DIRECTORY);
        ASSERT_NE(next, -1) << i;
        close(at);
        at = next;
    }
    ASSERT_EQ(mkdirat(at, "probe", 0700), 0);
    while (tree.readReady() > 0) {
    }
    int probe = openat(at, "probe", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(probe, -1);
    close(openat(probe, "end", O_WRONLY | O_CREAT, 0600));
    close(probe);
    close(at);
    while (tree.readReady() > 0) {
    }
    std::string expected = scratch.root();
    for (int i = 0; i <= depth; i++) {
        expected += "/t";
    }
    expected += "/probe/end";
    ASSERT_EQ(bottom.size(), 1u) << "the file made at the bottom";
    EXPECT_EQ(bottom[0], expected);
    EXPECT_EQ(tree.folderCount(), size_t(depth + 3));
    // Taken apart from the top: remove_all would need the long paths.
    while (fs::exists(scratch("r/t/t"))) {
        fs::rename(scratch("r/t/t"), scratch("r/next"));
        fs::remove_all(scratch("r/t"));
        fs::rename(scratch("r/next"), scratch("r/t"));
    }
}

} // namespace

namespace {

// Plans of the fault seam are process-wide: none is left behind.
class TreeFaults : public ::testing::Test {
protected:
    void TearDown() override { sys::Faults::clear(); }
};

struct ThrowCase {
    const char* name;
    Kind kind;     // the first event of this kind throws
    bool batchEnd; // the batch callback throws instead
    bool overflow; // the changes are lost behind an overflow
};

// One throw from the handler (or the batch callback), on a change that
// makes, moves and deletes folders: the loop goes on, and the watcher ends
// with every folder on disk watched and every probe reported.
TEST(TreeWatcher, ThrowingHandlerLosesNothing) {
    const ThrowCase cases[] = {
        {"create", Kind::CREATE, false, false},
        {"moved_from", Kind::MOVED_FROM, false, false},
        {"moved_to", Kind::MOVED_TO, false, false},
        {"delete", Kind::DELETE, false, false},
        {"modify", Kind::MODIFY, false, false},
        {"overflow", Kind::OVERFLOW, false, true},
        {"create after an overflow", Kind::CREATE, false, true},
        {"batch end", Kind::CREATE, true, false},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        scratch.run("mkdir r/A/sub/deep");
        scratch.run("touch r/old.txt");
        scratch.run("touch r/a");
        scratch.run("touch r/b");
        Recorder watch(scratch);
        bool thrown = false;
        auto once = [&thrown] {
            if (!thrown) {
                thrown = true;
                throw std::runtime_error("from the callback");
            }
        };
        if (c.batchEnd) {
            watch.tree.onBatchEnd(once);
        } else {
            watch.then = [&](const TreeWatcher::Event& e) {
                if (e.kind == c.kind) {
                    once();
                }
            };
        }
        for (int i = 0; c.overflow && i < queueLimit() + 100; i++) {
            ASSERT_EQ(utime(scratch(i % 2 == 0 ? "r/a" : "r/b").c_str(), nullptr), 0);
        }
        scratch.run("mkdir r/N/M/L");
        scratch.run("touch r/N/M/L/f");
        scratch.run("mv r/A r/B");
        scratch.run("mkdir r/B/sub/deep/new");
        scratch.run("rm r/old.txt");
        scratch.run("touch r/a");
        EXPECT_EQ(settle(watch), 1u) << "the one throw leaves the loop";
        EXPECT_TRUE(thrown);
        if (c.overflow) {
            EXPECT_TRUE(sawOverflow(watch.seen)) << overflowNote();
        }
        EXPECT_EQ(watch.folders(), foundFolders(scratch));
        EXPECT_EQ(unprobed(watch, scratch), std::vector<std::string>{});
        EXPECT_EQ(watch.outside, std::vector<std::string>{});
    }
}

// A throw stops the handling of a read just before the second half of an
// exchange, the last record of that read; the folder swapped in is
// replaced before the rest is handled: the records read after, not the
// disk, tell which folder that half moved.
TEST(TreeWatcher, ExchangeCutByAThrowIsPairedWithTheRecordsReadAfter) {
    Scratch scratch;
    scratch.run("mkdir r/C");
    Recorder watch(scratch);
    bool thrown = false;
    watch.then = [&thrown](const TreeWatcher::Event&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("from the handler");
        }
    };
    scratch.run("mkdir r/B");
    scratch.run("swap r/C r/B");
    EXPECT_THROW(watch.tree.readReady(), std::runtime_error);
    scratch.run("mkdir out/D/A");
    scratch.run("mv out/D r/B");
    EXPECT_EQ(settle(watch), 0u);
    EXPECT_EQ(watch.folders(), (std::set<std::string>{"r", "r/B", "r/B/A", "r/C"}));
    EXPECT_EQ(watch.folders(), foundFolders(scratch));
    EXPECT_EQ(unprobed(watch, scratch), std::vector<std::string>{});
}

// Read late, a folder moved in from outside is found where a watched one
// went since: that one's IN_MOVE_SELF after the rename is its own, not the
// record of an unwatched folder that left its old name.
TEST(TreeWatcher, FolderFoundByARenameFromOutsideOwnsTheMoveSelfAfterIt) {
    Scratch scratch;
    scratch.run("mkdir r/D");
    Recorder watch(scratch);
    bool thrown = false;
    watch.then = [&thrown](const TreeWatcher::Event&) {
        if (!thrown) {
            thrown = true;
            throw std::runtime_error("from the handler");
        }
    };
    for (const char* step : {"mkdir out/X/A", "mv out/X r/C", "swap r/C r/D", "mv r/D out/B", "ln out/B r/D"}) {
        scratch.run(step);
    }
    EXPECT_THROW(watch.tree.readReady(), std::runtime_error);
    scratch.run("swap r/C r/D");
    EXPECT_EQ(settle(watch), 0u);
    EXPECT_EQ(watch.folders(), (std::set<std::string>{"r", "r/D"}));
    EXPECT_EQ(watch.folders(), foundFolders(scratch));
}

// The same cut, and the look at the disk the records then need is refused:
// not knowing where the folder is, the watcher does not guess it moved.
TEST_F(TreeFaults, ExchangeCutByAThrowThenARefusedLookKeepsTheFolderWhereItIs) {
    Scratch scratch;
    scratch.run("mkdir r/A");
    scratch.run("mkdir r/C");
    Recorder watch(scratch);
    watch.then = [&watch](const TreeWatcher::Event& e) {
        if (e.kind == Kind::MOVED_FROM && watch.relative(e.path) == "r/A/A") {
            watch.then = nullptr;
            throw std::runtime_error("from the handler");
        }
    };
    scratch.run("mkdir r/B");
    scratch.run("mv r/B r/A/A");
    scratch.run("mkdir r/B");
    scratch.run("swap r/C r/A/A");
    EXPECT_THROW(watch.drain(), std::runtime_error);
    sys::Faults::inject(sys::Call::openat, EACCES);
    watch.tree.readReady();
    sys::Faults::clear();
    scratch.run("rm r/C");
    EXPECT_EQ(settle(watch), 0u);
    EXPECT_EQ(watch.folders(), (std::set<std::string>{"r", "r/A", "r/A/A", "r/B"}));
    EXPECT_EQ(watch.folders(), foundFolders(scratch));
}

// A subfolder that cannot be opened is reported once, with its error, and
// the rest is watched; a later folder of the same name is watched again.
TEST_F(TreeFaults, SubfolderThatCannotBeOpenedIsReportedOnceAndTheRestIsWatched) {
    Scratch scratch;
    scratch.run("mkdir r/A/sub");
    scratch.run("touch r/a");
    scratch.run("touch r/b");
    sys::Faults::inject(sys::Call::openat, EACCES);
    Recorder watch(scratch);
    ASSERT_EQ(watch.seen.size(), 1u) << "the root is watched and read in spite of it";
    EXPECT_EQ(watch.seen[0].kind, Kind::UNWATCHED);
    EXPECT_EQ(watch.relative(watch.seen[0].path), "r/A");
    EXPECT_EQ(watch.seen[0].error, EACCES);
    EXPECT_EQ(watch.folders(), std::set<std::string>{"r"});
    scratch.run("mkdir r/N/M");
    settle(watch);
    EXPECT_EQ(watch.folders(), (std::set<std::string>{"r", "r/N", "r/N/M"}));
    size_t unwatched = 0;
    for (size_t i = 0; i < watch.seen.size(); i++) {
        unwatched += watch.seen[i].kind == Kind::UNWATCHED ? 1 : 0;
    }
    EXPECT_EQ(unwatched, 1u);
    scratch.run("rm r/A");
    scratch.run("mkdir r/A/again");
    settle(watch);
    EXPECT_EQ(watch.folders(), foundFolders(scratch));
    EXPECT_EQ(unprobed(watch, scratch), std::vector<std::string>{});
}

// The kernel's limits end it, naming the folder and the limit; the work is
// left as it was, so a caller that goes on (the limit raised) loses nothing.
TEST_F(TreeFaults, WatchLimitThrowsNamingTheFolderAndTheLimit) {
    struct LimitCase {
        const char* name;
        sys::Call call;
        int error;
        const char* text;
    };
    const LimitCase cases[] = {
        {"watch limit", sys::Call::inotify_add_watch, ENOSPC, "fs.inotify.max_user_watches"},
        {"no memory", sys::Call::inotify_add_watch, ENOMEM, "Failed to inotify_add_watch"},
        {"no descriptor", sys::Call::openat, EMFILE, "Failed to open"},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        Recorder watch(scratch);
        scratch.run("mkdir r/N/M");
        sys::Faults::inject(c.call, c.error);
        try {
            while (watch.tree.readReady() > 0) {
            }
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.getErrno(), c.error);
            EXPECT_NE(std::string(e.what()).find(scratch("r/N")), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
        }
        settle(watch);
        scratch.run("touch r/N/M/later");
        settle(watch);
        EXPECT_EQ(watch.folders(), foundFolders(scratch));
        EXPECT_EQ(unprobed(watch, scratch), std::vector<std::string>{});
    }
}

// The watcher destroyed from its own handler or batch callback, in a loop
// turn, in readReady() and in the middle of a long read: nothing of it is
// touched afterwards (AddressSanitizer watches).
TEST(TreeWatcher, DestroyedFromItsOwnCallbacks) {
    enum How { HANDLER_TURN, HANDLER_READ, BATCH_END, LONG_READ };
    for (How how : {HANDLER_TURN, HANDLER_READ, BATCH_END, LONG_READ}) {
        SCOPED_TRACE(how);
        Scratch scratch;
        if (how == LONG_READ) {
            for (int i = 0; i < 5000; i++) {
                fs::create_directories(scratch("out/big/d" + std::to_string(i)));
            }
        }
        EventLoop loop;
        std::unique_ptr<TreeWatcher> tree;
        size_t events = 0;
        tree = std::make_unique<TreeWatcher>(loop, [&](const TreeWatcher::Event&) {
            events++;
            if (how != BATCH_END && events == (how == LONG_READ ? 2u : 1u)) {
                tree.reset();
            }
        });
        if (how == BATCH_END) {
            tree->onBatchEnd([&] { tree.reset(); });
        }
        tree->addRoot(scratch.root());
        scratch.run(how == LONG_READ ? "mv out/big r/big" : "mkdir r/N/M");
        if (how == HANDLER_READ) {
            tree->readReady();
        }
        for (int i = 0; i < 100 && tree; i++) {
            loop.runOnce(10000);
        }
        EXPECT_FALSE(tree);
        EXPECT_EQ(events, how == LONG_READ ? 2u : how == BATCH_END ? 2u : 1u);
        scratch.run("touch r/after");
        EXPECT_EQ(loop.runOnce(0), 0u) << "nothing of it is left on the loop";
    }
}

// Kinds print by their names in failures.
TEST(TreeWatcher, KindsPrintByName) {
    EXPECT_EQ(::testing::PrintToString(Kind::MOVED_FROM), "moved_from");
    EXPECT_EQ(::testing::PrintToString(Kind::UNWATCHED), "unwatched");
    std::ostringstream text;
    text << Kind::OVERFLOW;
    EXPECT_EQ(text.str(), "overflow");
}

} // namespace

namespace {

size_t entries(const char* folder) {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        (void)entry;
        count++;
    }
    return count;
}

size_t openDescriptors() { return entries("/proc/self/fd"); }

// One descriptor of its own (the inotify instance), no thread; the folders
// it opens for a read are closed once the read is done.
TEST(TreeWatcher, HoldsOneDescriptorAndStartsNoThread) {
    Scratch scratch;
    for (int i = 0; i < 100; i++) {
        fs::create_directories(scratch("r/d" + std::to_string(i) + "/e"));
    }
    EventLoop loop;
    loop.runOnce(0);
    const size_t before = openDescriptors();
    const size_t threads = entries("/proc/self/task");
    TreeWatcher tree(loop, [](const TreeWatcher::Event&) {});
    EXPECT_EQ(openDescriptors(), before + 1);
    tree.addRoot(scratch.root());
    scratch.run("mkdir r/n/m");
    while (tree.readReady() > 0) {
    }
    EXPECT_EQ(tree.folderCount(), 203u);
    EXPECT_EQ(openDescriptors(), before + 1);
    EXPECT_EQ(entries("/proc/self/task"), threads);
}

} // namespace
