// SPDX-License-Identifier: MIT
// Watches folders recursively and prints one JSON line per event, on
// TreeWatcher: a new folder's contents are reported however fast they were
// made, moves keep their watches, and after a queue overflow the tree is
// read again and the differences reported. A subfolder it cannot watch is
// reported once as "unwatched" and the rest is watched. Ends with status 1
// once no root is left, or when the kernel's limits are reached.
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/Usage.h>
#include <velk++/TreeWatcher.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace VELK;

namespace {

const char* const USAGE = "Usage: %s DIR...\n"
                          "Watches each DIR and every folder below it and prints one JSON line per event:\n"
                          "{\"time\":...,\"event\":KIND,\"path\":\"DIR/...\",\"dir\":BOOL} with KIND one of create,\n"
                          "modify, delete, attrib, moved_from, moved_to (both with the same \"cookie\"), overflow,\n"
                          "delete_self, move_self (a DIR gone), unwatched (a folder left out, with its \"error\").\n"
                          "SIGINT or SIGTERM ends it; so does the last DIR gone, with status 1.\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

class FileWatch {
public:
    int run(const std::vector<std::string>& roots) {
        for (const std::string& root : roots) {
            try {
                watcher.addRoot(root);
            } catch (const Exception& e) {
                if (e.getErrno() == ENOSPC) {
                    throw;
                }
                throw Exception(e.getErrno(), "cannot watch %s: %s", tool::escapeText(root).c_str(),
                                sys::errorText(e.getErrno()));
            }
        }
        output.flush();
        // A burst is read a millisecond's worth at a time, not a record per wake-up.
        watcher.setReadSpacing(std::chrono::milliseconds(1));
        // A reader that does not keep up holds the events back in the kernel's
        // queue (which overflows, and is read again, as for any slow reader).
        output.onDrained([this] { watcher.resume(); });
        output.setDroppedLine([](uint64_t) {
            std::string line;
            tool::JsonWriter json(line);
            return json.beginObject().time().text("event", "overflow").done();
        });
        watcher.onBatchEnd([this] {
            output.flush();
            if (output.busy()) {
                watcher.pause();
            }
        });
        auto stop = [this](const signalfd_siginfo&) { loop.stop(); };
        EventLoop::Registration interrupt = loop.signal(SIGINT, stop);
        EventLoop::Registration terminate = loop.signal(SIGTERM, stop);
        loop.run();
        bool written = output.finish(FINISH_MS);
        if (watcher.rootCount() == 0) {
            fflush(stdout);
            fputs("demo-file-watch: no folder left to watch\n", stderr);
            return 1;
        }
        return written ? 0 : 1;
    }

private:
    void print(const TreeWatcher::Event& event) {
        line.clear(); // keeps its capacity from line to line
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", TreeWatcher::kindName(event.kind));
        if (event.kind == TreeWatcher::Kind::UNWATCHED) {
            json.text("path", event.path).text("error", sys::errorText(event.error));
        } else if (event.kind != TreeWatcher::Kind::OVERFLOW) {
            json.text("path", event.path).boolean("dir", event.isDir);
        }
        if (event.kind == TreeWatcher::Kind::MOVED_FROM || event.kind == TreeWatcher::Kind::MOVED_TO) {
            json.number("cookie", event.cookie);
        }
        output.write(json.done());
        if (watcher.rootCount() == 0) {
            loop.stop();
        }
    }

    std::string line;
    EventLoop loop;
    LineOutput output{loop};
    TreeWatcher watcher{loop, [this](const TreeWatcher::Event& event) { print(event); }};
};

} // namespace

int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    if (argc < 2) {
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    std::vector<std::string> roots(argv + 1, argv + argc);
    try {
        FileWatch watch;
        return watch.run(roots);
    } catch (const Exception& e) {
        fflush(stdout);
        fprintf(stderr, "demo-file-watch: %s\n", tool::escapeText(e.what()).c_str());
        if (e.getErrno() == ENOSPC) {
            fprintf(stderr, "demo-file-watch: the kernel's limit of inotify watches is reached; raise "
                            "fs.inotify.max_user_watches (sysctl) to watch this many folders\n");
        }
        return 1;
    }
}
