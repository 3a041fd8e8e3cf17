// SPDX-License-Identifier: MIT
// One thread, one loop: link changes from routing netlink, file events in
// DIR, a one-second timer and SIGINT/SIGTERM, each printed as a JSON line.
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/InodeWatcher.h>
#include <velk++/LineOutput.h>
#include <velk++/netlink/NetlinkEvent.h>
#include <velk++/netlink/NetlinkMonitorSocket.h>
#include <velk++/netlink/NetlinkNames.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/Usage.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string>
#include <sys/inotify.h>

using namespace VELK;

namespace {

// Serves four kinds of source from one thread and turns each event into a JSON line. main()
// registers the sources with the loop; their handlers call onLink(), onFile() or line(), which
// build the text with record() and queue it in the LineOutput behind the global output pointer.
// The handlers for links, files and the timer then flush. If the reader falls behind, links and
// files are paused until the queue has drained. A signal stops the loop, after which the queued
// lines get a short time to go out.
const char* const USAGE = "Usage: %s DIR\n"
                          "Prints one JSON line per event of one event loop: link changes (ifname, ifindex,\n"
                          "flags), file events in DIR (path), a timer every second (count). SIGINT or SIGTERM\n"
                          "ends it with status 0.\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

// Used twice: main() builds the inotify mask from it and onFile() takes the names from it. A row
// added here is therefore both watched and printed.
const struct {
    uint32_t bit;
    const char* name;
} FILE_KINDS[] = {
    {IN_CREATE, "create"}, {IN_MODIFY, "modify"},         {IN_DELETE, "delete"},
    {IN_ATTRIB, "attrib"}, {IN_MOVED_FROM, "moved_from"}, {IN_MOVED_TO, "moved_to"},
};

// Set while the loop runs: lines wait there for a reader, never the loop.
LineOutput* output = nullptr;

// One line: the time, the event, then what fill adds.
template <typename Fill> std::string record(const char* event, Fill fill) {
    std::string text;
    tool::JsonWriter json(text);
    json.beginObject().time().text("event", event);
    fill(json);
    return json.done();
}

// Needs output to be set, so it may be called only between the two assignments in main(). It
// queues the line and leaves the flush to the handler.
template <typename Fill> void line(const char* event, Fill fill) { output->write(record(event, fill)); }

void onLink(const NetlinkEvent& event) {
    // An overrun means that link changes were lost. It is handled first because it is printed from
    // its error and has no link entry to show.
    if (event.kind() == NetlinkEvent::OVERRUN) {
        line("link_overrun", [&](tool::JsonWriter& json) { json.text("error", sys::errorText(event.lostError())); });
        return;
    }
    if (event.kind() != NetlinkEvent::LINK) {
        return;
    }
    const NetlinkLinkEntry& link = event.link();
    line("link", [&](tool::JsonWriter& json) {
        json.text("action", event.removed() ? "del" : "new")
            .number("ifindex", link.ifindex)
            .text("ifname", link.ifname);
        // The flags are array elements without a key, hence the nullptr name in the callback.
        json.beginArray("flags");
        names::eachFlag(
            names::LINK_FLAGS, &names::LinkFlagRow::ip, link.flags,
            [&json](const char* name) { json.text(nullptr, name); }, names::LINK_FLAG_ORDER_IP,
            sizeof(names::LINK_FLAG_ORDER_IP) / sizeof(names::LINK_FLAG_ORDER_IP[0]));
        json.end();
    });
}

void onFile(const std::string& dir, const InodeWatcher::Event& event) {
    // An overflow tells of lost events and not of a file, so it gets a line of its own without a
    // path.
    if (event.overflow) {
        line("file_overflow", [](tool::JsonWriter&) {});
        return;
    }
    // The mask is a set of bits, so each row is tested and an event gives one line per matching
    // row; bits outside the table give none.
    for (const auto& kind : FILE_KINDS) {
        if (event.mask & kind.bit) {
            // Adds a slash unless dir ends in one: both "/tmp" and "/tmp/" with the name "a" give
            // "/tmp/a".
            std::string path = dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + event.name;
            line("file", [&](tool::JsonWriter& json) { json.text("kind", kind.name).text("path", path); });
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    if (argc != 2) {
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    const std::string dir = argv[1];
    try {
        EventLoop loop;
        NetlinkMonitorSocket links({RTNLGRP_LINK});
        // Non-blocking, because a read that waited for file events would hold up the timer, links
        // and signals on the same thread.
        InodeWatcher files(IN_NONBLOCK | IN_CLOEXEC);
        uint32_t mask = 0;
        for (const auto& kind : FILE_KINDS) {
            mask |= kind.bit;
        }
        files.addWatch(dir, mask);

        LineOutput out(loop);
        // The callbacks reach the queue through this pointer, so it is set before the loop runs.
        output = &out;
        // When lines had to be dropped, this record stands in for them and tells the reader how
        // many are missing.
        out.setDroppedLine([](uint64_t count) {
            return record("dropped", [&](tool::JsonWriter& json) { json.number("lines", count); });
        });
        // A reader gone stops the loop (LineOutput's default).
        EventLoop::Registration linkSource, fileSource;
        // While a reader does not keep up, links and files wait in their
        // kernel queues (an overrun or overflow is then reported as such).
        auto sources = [&](uint32_t events) {
            // An event set of 0 pauses a source without removing it, and READABLE resumes it. The
            // timer and the signals are left alone, so the program can still be stopped while its
            // reader is stuck.
            linkSource.modify(events);
            fileSource.modify(events);
        };
        out.onDrained([&] { sources(EventLoop::READABLE); });
        // Called after each batch. If lines are still queued after the flush, the two sources that
        // can flood the output are paused until onDrained turns them on again.
        auto flush = [&] {
            out.flush();
            if (out.busy()) {
                sources(0);
            }
        };
        linkSource = loop.io(links.descriptor(), EventLoop::READABLE, [&](uint32_t) {
            links.readReady(onLink);
            flush();
        });
        fileSource = loop.io(files.getNotifierFD(), EventLoop::READABLE, [&](uint32_t) {
            files.readEvents([&](const InodeWatcher::Event& event) { onFile(dir, event); });
            flush();
        });
        uint64_t ticks = 0;
        EventLoop::Registration timer =
            loop.timer(std::chrono::seconds(1), std::chrono::seconds(1), [&](uint64_t expirations) {
                // expirations can be above 1 when the loop was held up: after three missed seconds
                // the count rises by 3 in one line, so it keeps counting seconds and not lines.
                ticks += expirations;
                line("timer", [&](tool::JsonWriter& json) { json.number("count", ticks); });
                flush();
            });
        auto stop = [&](const signalfd_siginfo& info) {
            // Only queued here; finish() below sends it out once the loop has stopped.
            line("signal",
                 [&](tool::JsonWriter& json) { json.text("signal", info.ssi_signo == SIGINT ? "SIGINT" : "SIGTERM"); });
            loop.stop();
        };
        EventLoop::Registration interrupt = loop.signal(SIGINT, stop), terminate = loop.signal(SIGTERM, stop);
        loop.run();
        // Waits a limited time, so a reader that has stopped reading cannot keep the program from
        // ending. Status 1 then tells that lines were left over.
        bool written = out.finish(FINISH_MS);
        // Cleared while out still exists, so the pointer does not outlive the object.
        output = nullptr;
        return written ? 0 : 1;
    } catch (const Exception& e) {
        fflush(stdout);
        fprintf(stderr, "demo-event-loop: %s\n", tool::escapeText(e.what()).c_str());
        return 1;
    }
}
