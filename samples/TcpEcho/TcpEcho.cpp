// SPDX-License-Identifier: MIT
// A single-threaded TCP echo server on the event loop: every local address
// (IPv6 and IPv4) on one port, many clients at once, a bounded output buffer
// per client, idle clients closed after a time-out on request, a status line
// every ten seconds, a clean end on SIGTERM/SIGINT.
#include <velk++/EventLoop.h>
#include <velk++/Exception.h>
#include <velk++/LineOutput.h>
#include <velk++/TcpServer.h>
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
#include <string>

using namespace VELK;

namespace {

const char* const USAGE = "Usage: %s [--idle SECONDS] PORT\n"
                          "Echoes every byte each TCP client sends, on every local address (IPv6 and IPv4) for\n"
                          "PORT (1..65535). Prints JSON lines: one when listening, a status line every 10 s.\n"
                          "--idle SECONDS (1..86400) closes a client that has sent and taken nothing for that\n"
                          "long (by default clients may stay idle for ever).\n"
                          "SIGTERM or SIGINT ends it with status 0.\n";

// How long the lines still queued at the end may take to go out.
const int FINISH_MS = 50;

// Past this much unsent echo, a client is not read until it drains, so a
// client that sends but never reads costs a bounded amount and no one else waits.
const size_t MAX_PENDING = 256 * 1024;

class EchoServer {
public:
    EchoServer(unsigned short port, unsigned idleSeconds) : server(loop, port, MAX_PENDING) {
        if (idleSeconds > 0) {
            server.setIdleTimeout(std::chrono::seconds(idleSeconds));
        }
    }

    int run() {
        server.onData([this](TcpServer::Connection& client, std::string_view data) {
            bytesIn += data.size();
            client.send(data);
        });
        server.onClose([this](TcpServer::Connection& client, int) { unsent += client.waiting(); });
        server.onAcceptError([](int error) {
            fprintf(stderr, "demo-tcp-echo: Failed to accept: %s; accepting again when a client leaves\n",
                    strerror(error));
        });
        loop.every(std::chrono::seconds(10), [this](uint64_t) {
            server.resume(); // the descriptors may have been another's
            status();
        });
        auto stop = [this](const signalfd_siginfo&) { loop.stop(); };
        loop.addSignal(SIGTERM, stop);
        loop.addSignal(SIGINT, stop);
        // Status lines wait for a reader that does not read; the clients never do.
        output.setDroppedLine([](uint64_t count) {
            std::string line;
            tool::JsonWriter json(line);
            return json.beginObject().time().text("event", "dropped").number("lines", count).done();
        });
        output.onFailure([this](int) { loop.stop(); });
        std::string line;
        tool::JsonWriter json(line);
        output.write(json.beginObject().time().text("event", "listening").number("port", server.port()).done());
        output.flush();
        loop.run();
        return output.finish(FINISH_MS) ? 0 : 1;
    }

private:
    void status() {
        std::string line;
        tool::JsonWriter json(line);
        // Echoed is what was read less what still waits or was never taken.
        unsigned long long waiting = 0;
        server.forEach([&](TcpServer::Connection& client) { waiting += client.waiting(); });
        json.beginObject().time().text("event", "status").number("clients", server.connectionCount());
        output.write(json.number("bytes_in", bytesIn).number("bytes_out", bytesIn - unsent - waiting).done());
        output.flush();
    }

    EventLoop loop;
    LineOutput output{loop};
    TcpServer server;
    unsigned long long bytesIn = 0;
    unsigned long long unsent = 0;
};

} // namespace

int main(int argc, char** argv) {
    tool::OutputCheck::install();
    tool::Usage::answer(argc, argv, USAGE);
    unsigned short port = 0;
    unsigned idleSeconds = 0;
    int next = 1;
    if (argc == 4 && strcmp(argv[1], "--idle") == 0) {
        if (!tool::parseNumber<unsigned>(argv[2], idleSeconds, 1, 86400)) {
            next = argc; // a usage error below
        } else {
            next = 3;
        }
    }
    if (argc - next != 1 || !tool::parseNumber<unsigned short>(argv[next], port, 1, 65535)) {
        fputs(tool::Usage::format(USAGE, argv[0]).c_str(), stderr);
        return 2;
    }
    try {
        EchoServer server(port, idleSeconds);
        return server.run();
    } catch (const Exception& e) {
        fprintf(stderr, "demo-tcp-echo: %s\n", tool::escapeText(e.text()).c_str());
        return 1;
    }
}
