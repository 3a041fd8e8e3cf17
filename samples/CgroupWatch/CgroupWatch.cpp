// SPDX-License-Identifier: MIT
// Watches a control group and prints one JSON line per change: populated,
// frozen, memory events, pressure stalls, its removal. With --run it starts
// a command in a new child group and ends once the whole process tree has
// ended, printing the command's exit status: a process-tree supervisor.
#include <velk++/Cgroup.h>
#include <velk++/CgroupWatcher.h>
#include <velk++/ChildProcess.h>
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/PressureTrigger.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/tool/Usage.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace VELK;

namespace {

// Follows one control group through a single event loop and writes what happens to it as JSON
// lines; with --run it also supervises a command. main() parses the command line into Options and
// hands them to CgroupWatch, whose run() builds the watcher and triggers, prints the starting
// state, attaches all to the loop and blocks in follow(). Loop callbacks write lines and call
// loop.stop() when the end is reached. They share the flags ended and interrupted, the wait status
// and the pointer made, from which run() then works out the exit status and the cleanup.
const char* const USAGE =
    "Usage: %s [--pressure SPEC]... GROUP\n"
    "       %s [--pressure SPEC]... GROUP --run -- COMMAND [ARG]...\n"
    "Prints a cgroup v2 group's state, then each change, as JSON lines:\n"
    "{\"time\":...,\"event\":\"populated\",\"value\":BOOL}, the same for \"frozen\", the memory events\n"
    "(\"low\", \"high\", \"max\", \"oom\", \"oom_kill\", with the count since the line before as \"value\")\n"
    "and {\"time\":...,\"event\":\"removed\"}, after which it ends with status 0.\n"
    "GROUP is a path, or a name relative to the cgroup v2 mount.\n"
    "--pressure cpu|io|memory[:some|full:STALL_MS:WINDOW_MS] adds a line {\"event\":\"stall\",...} whenever\n"
    "the group's tasks stalled that long within the window (default some:100:2000; the window is\n"
    "rounded up to a multiple of 2 s without CAP_SYS_RESOURCE).\n"
    "--run -- COMMAND starts COMMAND in a new child group of GROUP, watches that group, and ends once\n"
    "it is empty, printing {\"event\":\"exit\",\"code\":N} (or \"signal\":N) and exiting with the\n"
    "command's status (128+N for a signal); the child group is removed at the end. The command's\n"
    "output lines come as {\"event\":\"stdout\",\"text\":...} (and \"stderr\").\n"
    "SIGINT or SIGTERM ends it with status 0 (with --run, the child group is killed first).\n";

// Begins the error messages and also the name of the child group made for --run.
const char* const NAME = "demo-cgroup-watch";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;
// Turns given to the output left after the tree has ended.
const int DRAIN_TURNS = 1000;
// How long a killed group may take to empty before it is left behind.
const auto KILL_WAIT = std::chrono::seconds(5);

// The defaults hold when the SPEC names just a resource: "io" gives IO, SOME, 100 ms within 2000
// ms.
struct PressureSpec {
    PressureTrigger::Resource resource = PressureTrigger::Resource::CPU;
    PressureTrigger::Kind kind = PressureTrigger::Kind::SOME;
    unsigned stallMs = 100;
    unsigned windowMs = 2000;
};

// Filled by parseOptions(), which guarantees a non-empty group and, when run is set, a non-empty
// command. CgroupWatch::run() relies on both.
struct Options {
    std::string group;
    std::vector<PressureSpec> pressure;
    bool run = false;
    std::vector<std::string> command;
};

// Compares the word with the library's own name for each resource; without a match the caller's
// value stays as it was.
bool parseResource(const std::string& word, PressureTrigger::Resource& resource) {
    for (auto candidate :
         {PressureTrigger::Resource::CPU, PressureTrigger::Resource::IO, PressureTrigger::Resource::MEMORY}) {
        if (word == PressureTrigger::resourceName(candidate)) {
            resource = candidate;
            return true;
        }
    }
    return false;
}

// "cpu" or "cpu:some:100:2000".
bool parsePressure(const std::string& text, PressureSpec& spec) {
    // Splits at each colon; the piece after the last colon is added behind the loop.
    // "cpu:some:100:2000" gives four parts and "cpu" gives one.
    std::vector<std::string> parts;
    size_t from = 0;
    for (size_t at; (at = text.find(':', from)) != std::string::npos; from = at + 1) {
        parts.push_back(text.substr(from, at - from));
    }
    parts.push_back(text.substr(from));
    // Two or three parts are refused, so a SPEC gives either the resource alone or all four
    // values.
    if ((parts.size() != 1 && parts.size() != 4) || !parseResource(parts[0], spec.resource)) {
        return false;
    }
    if (parts.size() == 1) {
        return true;
    }
    if (parts[1] != "some" && parts[1] != "full") {
        return false;
    }
    spec.kind = parts[1] == "full" ? PressureTrigger::Kind::FULL : PressureTrigger::Kind::SOME;
    // Both numbers must lie in 1 to 60000. On failure spec may already be partly changed, which
    // does no harm as the caller then drops it.
    return tool::parseNumber(parts[2].c_str(), spec.stallMs, 1u, 60000u) &&
           tool::parseNumber(parts[3].c_str(), spec.windowMs, 1u, 60000u);
}

// The options, or false (with the reason) on a wrong command line.
bool parseOptions(int argc, char** argv, Options& options, std::string& why) {
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        if (word == "--pressure") {
            PressureSpec spec;
            // The test for a missing argument comes first, so argv[i + 1] is read only when it
            // exists; the same test then picks the message.
            if (i + 1 >= argc || !parsePressure(argv[i + 1], spec)) {
                why = i + 1 >= argc ? "--pressure needs a SPEC" : "bad --pressure " + tool::escapeText(argv[i + 1]);
                return false;
            }
            options.pressure.push_back(spec);
            // Steps over the SPEC, which would otherwise be taken for the GROUP.
            i++;
        } else if (word == "--run") {
            options.run = true;
        } else if (word == "--") {
            // The order is fixed: --run has to stand before "--". GROUP may come on either side of
            // --run, but not after "--".
            if (!options.run) {
                why = "-- comes after --run";
                return false;
            }
            // Everything behind "--" belongs to the command, even words that look like options.
            // With the arguments "g --run -- ls -l", i is 3 here and the command becomes "ls",
            // "-l".
            options.command.assign(argv + i + 1, argv + argc);
            break;
        } else if (!word.empty() && word[0] == '-') {
            why = "unknown option " + tool::escapeText(word);
            return false;
        } else if (options.group.empty()) {
            options.group = word;
        } else {
            why = "one GROUP only";
            return false;
        }
    }
    // An empty argument also ends here, since it leaves group empty. That lets run() look at
    // path[0] without a check of its own.
    if (options.group.empty()) {
        why = "no GROUP";
        return false;
    }
    if (options.run && options.command.empty()) {
        why = "--run needs -- COMMAND";
        return false;
    }
    return true;
}

// Holds all the state of one watch and is used for a single call of run(). The callbacks capture
// this, so the object must stay in place while the loop has them.
class CgroupWatch {
public:
    explicit CgroupWatch(Options given) : options(std::move(given)) {}

    // Covers the paths on which run() throws before its own cleanup. After a normal run made is
    // already null and nothing happens here.
    ~CgroupWatch() {
        // Whatever happened, a group made for --run does not outlive us.
        if (made) {
            discard();
        }
    }

    int run() {
        std::string path = options.group;
        // "." stands for the mount point itself, a name such as "a/b" is put below it, and an
        // absolute path is taken as given.
        if (path == ".") {
            path = Cgroup::mountPoint();
        } else if (path[0] != '/') {
            path = Cgroup::mountPoint() + "/" + path;
        }
        if (options.run) {
            Cgroup parent(path);
            // The process id keeps the groups of several running instances apart: process 1234
            // makes "demo-cgroup-watch-1234". From here on path names the child group, so the
            // watcher and the triggers follow it and not GROUP.
            made = std::make_unique<Cgroup>(parent.create(std::string(NAME) + "-" + std::to_string(::getpid())));
            path = made->path();
        }
        watcher = std::make_unique<CgroupWatcher>(path, [this](const CgroupEvent& event) { changed(event); });
        for (const PressureSpec& spec : options.pressure) {
            addTrigger(spec, path);
        }
        // The starting state is printed before anything is attached to the loop, so the lines
        // about changes come after it.
        const CgroupEvent& now = watcher->current();
        printBool("populated", now.populated);
        printBool("frozen", now.frozen);
        watcher->attach(loop);
        for (auto& trigger : triggers) {
            trigger->attach(loop);
        }
        // Without a working output there is nothing left to do, so a write failure ends the loop;
        // finish() below then decides the status.
        output.onFailure([this](int) { loop.stop(); });
        // interrupted is what tells this end from a finished command: it makes supervised false
        // below, so no exit line is printed.
        auto stop = [this](const signalfd_siginfo&) {
            interrupted = true;
            loop.stop();
        };
        // Both handlers are in place before start(), so the command does not run without them.
        onInterrupt = loop.signal(SIGINT, stop);
        onTerminate = loop.signal(SIGTERM, stop);
        if (options.run) {
            start();
        }
        output.flush();
        follow();
        // Worked out now because discard() empties made. It is false too when the group was
        // removed from outside, as changed() has then reset made, and the status is 0.
        bool supervised = made != nullptr && !interrupted && ended;
        if (supervised) {
            // Output still in the pipes is read first, so that the exit line comes after the
            // command's last lines.
            drain();
            printExit();
        }
        // The watcher and triggers go before the group does, so that our own removal of it is not
        // reported as an event.
        watcher.reset();
        triggers.clear();
        if (made) {
            discard();
        }
        // Lines that could not be written outweigh the command's own status.
        if (!output.finish(FINISH_MS)) {
            return 1;
        }
        if (supervised) {
            // An exit code of 3 is passed on as 3; an end by SIGKILL, signal 9, gives 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return 0;
    }

private:
    void addTrigger(const PressureSpec& spec, const std::string& path) {
        // Copied into locals because the callback outlives this call and must not hold on to the
        // spec reference.
        PressureTrigger::Resource resource = spec.resource;
        PressureTrigger::Kind kind = spec.kind;
        auto trigger = std::make_unique<PressureTrigger>(
            resource, kind, std::chrono::milliseconds(spec.stallMs), std::chrono::milliseconds(spec.windowMs),
            [this, resource, kind] { stalled(resource, kind); }, path);
        triggers.push_back(std::move(trigger));
    }

    // Output the tree wrote before its end may still wait in the pipes:
    // what is ready now is read (a bounded number of turns).
    void drain() {
        // A timeout of 0 makes each turn handle just what is ready; a turn that handles nothing
        // ends the loop. The limit matters when something keeps on producing output.
        for (int turn = 0; turn < DRAIN_TURNS && !interrupted && loop.runOnce(0) > 0; turn++) {
        }
    }

    // Runs the loop; a trigger gone with its group is the removal, reported
    // by the watcher.
    void follow() {
        for (;;) {
            try {
                loop.run();
                return;
            } catch (const Exception& e) {
                // ENODEV may mean that the group has gone. Any other error goes on to main().
                if (e.getErrno() != ENODEV || !watcher) {
                    throw;
                }
                // The watcher may not have seen the removal yet, so it reads the state afresh. If
                // the group is still there, the error had another cause and is thrown on.
                watcher->refresh();
                if (!watcher->current().removed) {
                    throw;
                }
                return;
            }
        }
    }

    // The command starts inside the new group, so that nothing it starts
    // can escape it.
    void start() {
        // Needs made, so run() calls it with --run only. The handlers are set before the child
        // starts, so they are there for its first output.
        ChildProcess::Options how;
        how.cgroupFd = made->getFD();
        child = std::make_unique<ChildProcess>(loop, options.command, how);
        child->onStdout([this](std::string_view text) { printOutput("stdout", text); });
        child->onStderr([this](std::string_view text) { printOutput("stderr", text); });
        child->onExit([this](int waitStatus) {
            // Kept for printExit() and the exit status of run(), which read it only once ended is
            // set.
            status = waitStatus;
            ended = true;
            watcher->refresh(); // what is left of the tree, read now
            // The command may end before its descendants. If some are left, the loop goes on until
            // changed() sees the group empty.
            if (!watcher->current().populated) {
                loop.stop();
            }
        });
        child->start();
        // Written after the start, since the pid is not known earlier.
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", "started").text("group", made->path()).number("pid", child->pid());
        output.write(json.done());
    }

    // One event can carry several changes, so each bit is tested by itself and may give a line of
    // its own.
    void changed(const CgroupEvent& event) {
        if (event.changed & CgroupEvent::POPULATED) {
            printBool("populated", event.populated);
        }
        if (event.changed & CgroupEvent::FROZEN) {
            printBool("frozen", event.frozen);
        }
        if (event.changed & CgroupEvent::MEMORY) {
            const std::pair<const char*, uint64_t> counters[] = {{"low", event.low},
                                                                 {"high", event.high},
                                                                 {"max", event.max},
                                                                 {"oom", event.oom},
                                                                 {"oom_kill", event.oomKill}};
            for (const auto& counter : counters) {
                // Counters that did not move give no line: with oomKill at 2 and the others at 0,
                // just "oom_kill" with value 2 is printed.
                if (counter.second != 0) {
                    line.clear();
                    tool::JsonWriter json(line);
                    json.beginObject().time().text("event", counter.first).number("value", counter.second);
                    output.write(json.done());
                }
            }
        }
        if (event.removed) {
            line.clear();
            tool::JsonWriter json(line);
            json.beginObject().time().text("event", "removed");
            output.write(json.done());
            // A null made keeps discard() from running on a group that is gone, and also skips the
            // test at the end of this method.
            made.reset(); // nothing left to remove
            loop.stop();
        }
        output.flush();
        // The counterpart of the test in the exit handler: whichever comes last, the command's end
        // or the group becoming empty, stops the loop. An empty group before ended is set does
        // not, so the exit status is not lost.
        if (made && ended && !event.populated) {
            loop.stop();
        }
    }

    void stalled(PressureTrigger::Resource resource, PressureTrigger::Kind kind) {
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject()
            .time()
            .text("event", "stall")
            .text("resource", PressureTrigger::resourceName(resource))
            .text("kind", PressureTrigger::kindName(kind));
        try {
            // current() is called before any figure is added, so when it throws the line still
            // holds its first fields and stays well formed.
            PressureTrigger::Pressure figures = triggerOf(resource, kind)->current();
            const PressureTrigger::Line& figure = kind == PressureTrigger::Kind::FULL ? figures.full : figures.some;
            char avg10[32];
            // Formatted here and added raw, so that it appears as a number with two decimals, 1.5
            // as 1.50, and not as a quoted string.
            snprintf(avg10, sizeof(avg10), "%.2f", figure.avg10);
            json.raw("avg10", avg10).number("total", figure.total);
        } catch (const Exception&) {
            // The stall is said without its figures (a group going away).
        }
        output.write(json.done());
        output.flush();
    }

    // Two triggers may share resource and kind and differ in their times; the first one serves for
    // both, as they watch the same group.
    PressureTrigger* triggerOf(PressureTrigger::Resource resource, PressureTrigger::Kind kind) {
        for (auto& trigger : triggers) {
            if (trigger->resource() == resource && trigger->kind() == kind) {
                return trigger.get();
            }
        }
        return nullptr;
    }

    // Leaves the flush to its callers, run() and changed(), which may write several lines first.
    void printBool(const char* event, bool value) {
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", event).boolean("value", value);
        output.write(json.done());
    }

    // The command's output, kept apart from the events' lines.
    void printOutput(const char* stream, std::string_view text) {
        // The text goes through the JSON writer as a value, so the command's output cannot be
        // mistaken for an event line.
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", stream).text("text", text);
        output.write(json.done());
        output.flush();
    }

    // Valid only once the exit handler has stored status. The line goes out with finish().
    void printExit() {
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", "exit");
        if (WIFEXITED(status)) {
            json.number("code", WEXITSTATUS(status));
        } else {
            json.number("signal", WTERMSIG(status));
        }
        output.write(json.done());
    }

    // Kills what is left in the group made for --run and removes it.
    void discard() {
        // Taken out of made first, so that the destructor does not start a second cleanup.
        std::unique_ptr<Cgroup> group = std::move(made);
        try {
            if (group->populated()) {
                group->kill();
                auto deadline = std::chrono::steady_clock::now() + KILL_WAIT;
                // The killed processes take a moment to go, and a group that still has some cannot
                // be removed. The state is polled every 5 ms until the deadline.
                while (group->populated() && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            child.reset(); // reaped
            group->remove();
        } catch (const Exception& e) {
            // Errors are printed and not thrown on, because the destructor calls this too,
            // possibly while another exception is on its way.
            fflush(stdout);
            fprintf(stderr, "%s: %s\n", NAME, tool::escapeText(e.what()).c_str());
        }
    }

    Options options;
    // Buffer shared by the methods that write a line; each clears it before it builds a new one.
    std::string line;
    // Declared before the registrations, output, watcher, triggers and child. Members are
    // destroyed in reverse order, so the loop outlives all that is attached to it.
    EventLoop loop;
    EventLoop::Registration onInterrupt;
    EventLoop::Registration onTerminate;
    LineOutput output{loop};
    std::unique_ptr<Cgroup> made;
    std::unique_ptr<CgroupWatcher> watcher;
    std::vector<std::unique_ptr<PressureTrigger>> triggers;
    std::unique_ptr<ChildProcess> child;
    int status = 0;
    bool ended = false;
    bool interrupted = false;
};

} // namespace

// Returns 2 for a wrong command line, 1 for an exception, and otherwise what run() gives.
int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    Options options;
    std::string why;
    if (!parseOptions(argc, argv, options, why)) {
        fprintf(stderr, "%s: %s\n", NAME, why.c_str());
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    try {
        // Lives inside the try block, so when run() throws, its destructor has cleaned up the
        // child group before the message is printed.
        CgroupWatch watch(std::move(options));
        return watch.run();
    } catch (const Exception& e) {
        fflush(stdout);
        fprintf(stderr, "%s: %s\n", NAME, tool::escapeText(e.what()).c_str());
        return 1;
    }
}
