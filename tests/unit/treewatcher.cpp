// SPDX-License-Identifier: MIT
// TreeWatcher against the kernel, on a temporary folder: a table of tree
// changes, each made with the watcher reading after every step, with all of
// it landing in one read, and behind a queue overflow.
#include "velk_gtest.h"

#include <velk++/EventLoop.h>
#include <velk++/TreeWatcher.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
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

    // One step: "mkdir P", "touch P", "mv P Q", "rm P" (recursive).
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
        } else {
            FAIL() << "unknown step " << step;
        }
    }

private:
    std::string top;
};

int queueLimit() {
    std::ifstream limit("/proc/sys/fs/inotify/max_queued_events");
    int value = 16384;
    limit >> value;
    return value;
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
    std::vector<TreeWatcher::Event> seen;
    std::vector<std::string> outside; // paths handed out in a folder not watched
    const Scratch& scratch;
    TreeWatcher tree;

private:
    void record(const TreeWatcher::Event& e) {
        seen.push_back(e);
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
    EXPECT_EQ(model, listing(scratch)) << "what the events tell against the tree";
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
    bool overflowed = false;
    for (const auto& [kind, path] : after) {
        overflowed = overflowed || kind == "overflow";
    }
    EXPECT_EQ(overflowed, pace == Pace::OVERFLOW);
    // Nothing is reported twice: the read of a new folder and the folder's
    // own events name each entry once.
    auto creates = watch.events(mark);
    creates.resize(changed - mark);
    std::multiset<std::pair<std::string, std::string>> made;
    for (const auto& event : creates) {
        if (event.first == "create") {
            made.insert(event);
        }
    }
    for (const auto& event : made) {
        EXPECT_EQ(made.count(event), 1u) << event.second;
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
