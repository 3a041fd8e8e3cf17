// SPDX-License-Identifier: MIT
// demo-proc-watch: every process event of the machine (fork, exec, exit,
// id and session changes, traces, name changes, core dumps) as one JSON
// line each, from the kernel's process events connector; or, with --pid,
// the end of one process and its status, through its pidfd.
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/ProcessEvents.h>
#include <velk++/ProcessWatcher.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/Json.h>
#include <velk++/tool/OutputCheck.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/tool/Usage.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

using namespace VELK;

namespace {

// Turns process events into JSON lines on a single event loop. The arguments become a Settings,
// from which ProcWatch creates one of two sources: a ProcessWatcher for a given pid, or
// ProcessEvents for the whole machine. run() attaches that source to the loop, and its callbacks
// format each event into a shared string and pass it to LineOutput. When the output falls behind,
// the event source is detached until the queue has drained. A signal, an output failure or the end
// of the watched process stops the loop, after which the queued lines get a short time to leave.
const char* const USAGE =
    "Usage: %s [--events LIST] [--cmdline] [--rcvbuf BYTES]\n"
    "       %s --pid PID\n"
    "Prints every process event of the machine as one JSON line:\n"
    "{\"time\":...,\"event\":KIND,\"pid\":...,\"tgid\":...,...} with KIND one of fork (\"ppid\", \"ptgid\"),\n"
    "exec (\"comm\"), exit (\"status\", a wait status, \"signal\", \"ppid\", \"ptgid\"), uid (\"ruid\",\n"
    "\"euid\"), gid (\"rgid\", \"egid\"), sid, ptrace (\"tracer_pid\", \"tracer_tgid\"), comm (\"comm\"),\n"
    "coredump (\"ppid\", \"ptgid\"); {\"time\":...,\"event\":\"lost\"} when events were lost.\n"
    "  --events LIST  only these kinds, comma-separated (e.g. exec,exit)\n"
    "  --cmdline      fork and exec also with \"cmdline\" and \"exe\", read from /proc (empty when\n"
    "                 the process is already gone)\n"
    "  --rcvbuf BYTES the receive buffer of the event socket\n"
    "  --pid PID      wait for process PID to end and print {\"time\":...,\"event\":\"exit\",\"pid\":PID,\n"
    "                 \"status\":STATUS} (a wait status; null when the kernel does not tell)\n"
    "Needs root (CAP_NET_ADMIN) and the initial network namespace, but for --pid. SIGINT or SIGTERM\n"
    "ends it.\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

// A pid of 0 selects the machine-wide events; parse() accepts only 1 and up for --pid, so 0 cannot
// come from the user.
struct Settings {
    ProcessEvents::Options options;
    pid_t pid = 0;
};

// Kinds named in a comma-separated list; false on a name that is none.
bool parseKinds(const char* text, uint32_t& kinds) {
    // Clears any earlier value, so when --events is given twice the last list wins.
    kinds = 0;
    std::string list(text);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        // For "exec,exit" the first comma is at 4, giving "exec" and a new start of 5; the second
        // search finds none, so the rest, "exit", is the last name. An empty item, as after a
        // trailing comma, is looked up as an empty name.
        std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        ProcessEvent::Kind kind;
        if (!ProcessEvent::kindOf(name, kind)) {
            fprintf(stderr, "demo-proc-watch: no such event kind: %s\n", tool::escapeText(name).c_str());
            return false;
        }
        // Kinds are bits of a mask, so a name given twice changes nothing.
        kinds |= kind;
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
}

bool parse(int argc, char** argv, Settings& settings) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option that needs a value but stands last fails its branch's test and falls through
        // to the final else, which reports it as incomplete.
        bool hasValue = i + 1 < argc;
        if (arg == "--cmdline") {
            settings.options.commandLine = true;
        } else if (arg == "--events" && hasValue) {
            if (!parseKinds(argv[++i], settings.options.kinds)) {
                return false;
            }
        } else if (arg == "--rcvbuf" && hasValue) {
            // The increment consumes the value, so argv[i] in the message below is the value and
            // no longer the option.
            if (!tool::parseNumber(argv[++i], settings.options.rcvbuf, 1, 1 << 30)) {
                fprintf(stderr, "demo-proc-watch: not a buffer size: %s\n", tool::escapeText(argv[i]).c_str());
                return false;
            }
        } else if (arg == "--pid" && hasValue) {
            if (!tool::parseNumber(argv[++i], settings.pid, 1, static_cast<pid_t>(4194304))) {
                fprintf(stderr, "demo-proc-watch: not a process id: %s\n", tool::escapeText(argv[i]).c_str());
                return false;
            }
        } else {
            fprintf(stderr, "demo-proc-watch: unknown or incomplete argument: %s\n", tool::escapeText(arg).c_str());
            return false;
        }
    }
    return true;
}

class ProcWatch {
public:
    // Creates exactly one of process and events, leaving the other null; run() relies on that to
    // tell the modes apart. Nothing is attached to the loop yet.
    explicit ProcWatch(const Settings& settings) : commandLine(settings.options.commandLine), pid(settings.pid) {
        if (pid != 0) {
            try {
                process = std::make_unique<ProcessWatcher>(pid, [this](std::optional<int> status) { ended(status); });
            } catch (const Exception& e) {
                // Rethrown with the pid in the text, keeping the errno.
                throw Exception(e.getErrno(), "cannot watch process %d: %s", static_cast<int>(pid),
                                sys::errorText(e.getErrno()));
            }
            return;
        }
        ProcessEvents::Options options = settings.options;
        // Set whatever the settings hold, because print() writes "comm" for every exec event.
        options.execComm = true;
        ProcessEvents::Handlers on;
        on.event = [this](const ProcessEvent& event) { print(event); };
        on.lost = [this] { lost(); };
        // Lines are flushed once per batch, not once per event. If output is still queued after
        // that, the source is detached, and the drained handler set in run() attaches it again.
        on.batchEnd = [this] {
            output.flush();
            if (output.busy()) {
                // The kernel's queue holds the events meanwhile (and overruns, which is said).
                events->detach();
            }
        };
        events = std::make_unique<ProcessEvents>(on, options);
        // A burst is read a millisecond's worth at a time, not an event per wake-up.
        events->setReadSpacing(std::chrono::milliseconds(1));
    }

    int run() {
        output.onDrained([this] {
            // events is null with --pid, and the attached() test prevents a second attach when the
            // queue drains without a preceding detach.
            if (events && !events->attached()) {
                events->attach(loop);
            }
        });
        output.onFailure([this](int) { loop.stop(); });
        output.setDroppedLine([](uint64_t count) {
            std::string line;
            tool::JsonWriter json(line);
            return json.beginObject().time().text("event", "lost").number("lines", count).done();
        });
        auto stop = [this](const signalfd_siginfo&) { loop.stop(); };
        // Both registrations are held in locals that last until run() returns, thus for the whole
        // of loop.run().
        EventLoop::Registration interrupt = loop.signal(SIGINT, stop);
        EventLoop::Registration terminate = loop.signal(SIGTERM, stop);
        if (events) {
            events->attach(loop);
        } else {
            process->attach(loop);
        }
        loop.run();
        // Detached before finish(), so that no new events add lines while the last ones go out.
        // batchEnd may have detached it already.
        if (events) {
            events->detach();
        }
        return output.finish(FINISH_MS) ? 0 : 1;
    }

private:
    void print(const ProcessEvent& e) {
        line.clear(); // keeps its capacity from line to line
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", ProcessEvent::kindName(e.kind));
        json.number("pid", e.pid).number("tgid", e.tgid);
        switch (e.kind) {
        case ProcessEvent::FORK:
        case ProcessEvent::COREDUMP:
            json.number("ppid", e.parentPid).number("ptgid", e.parentTgid);
            break;
        case ProcessEvent::EXEC:
        case ProcessEvent::COMM:
            json.text("comm", e.comm);
            break;
        case ProcessEvent::EXIT:
            json.number("status", e.exitCode).number("signal", e.exitSignal);
            json.number("ppid", e.parentPid).number("ptgid", e.parentTgid);
            break;
        case ProcessEvent::UID:
            json.number("ruid", e.ruid).number("euid", e.euid);
            break;
        case ProcessEvent::GID:
            json.number("rgid", e.rgid).number("egid", e.egid);
            break;
        case ProcessEvent::PTRACE:
            json.number("tracer_pid", e.tracerPid).number("tracer_tgid", e.tracerTgid);
            break;
        case ProcessEvent::SID:
            break;
        }
        // Both keys appear whenever --cmdline is set, for these two kinds only.
        if (commandLine && (e.kind == ProcessEvent::FORK || e.kind == ProcessEvent::EXEC)) {
            json.text("cmdline", e.cmdline).text("exe", e.exe);
        }
        output.write(json.done());
    }

    // The watched process has ended.
    void ended(std::optional<int> status) {
        line.clear();
        tool::JsonWriter json(line);
        json.beginObject().time().text("event", "exit").number("pid", pid);
        // Tests whether a status is present, not its value: a status of 0 prints as 0, and only a
        // missing one as null.
        if (status) {
            json.number("status", *status);
        } else {
            json.null("status");
        }
        output.write(json.done());
        // No batchEnd handler exists in this mode, so the line is flushed here before the loop is
        // stopped.
        output.flush();
        loop.stop();
    }

    void lost() {
        line.clear();
        tool::JsonWriter json(line);
        output.write(json.beginObject().time().text("event", "lost").done());
    }

    const bool commandLine;
    const pid_t pid;
    std::string line;
    // Declared before output, whose initializer takes it, and before both sources. Members are
    // destroyed in reverse order, so the sources go first, while the output and loop their
    // callbacks use still exist.
    EventLoop loop;
    LineOutput output{loop};
    std::unique_ptr<ProcessWatcher> process; // --pid
    std::unique_ptr<ProcessEvents> events;
};

} // namespace

int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    Settings settings;
    // parse() has already printed what was wrong; the usage text follows it on stderr, with status
    // 2.
    if (!parse(argc, argv, settings)) {
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    try {
        ProcWatch watch(settings);
        return watch.run();
    } catch (const Exception& e) {
        // Pushes out buffered stdout text first, so it comes ahead of the error where both streams
        // share a terminal.
        fflush(stdout);
        fprintf(stderr, "demo-proc-watch: %s\n", tool::escapeText(e.what()).c_str());
        return 1;
    }
}
