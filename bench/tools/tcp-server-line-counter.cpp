// SPDX-License-Identifier: MIT
// The README's TCP line counter on TcpServer, without its report every 2 s:
// counts the lines every client sends on PORT (the server closes a
// connection once its client has ended), and prints the total ("N lines")
// when SIGTERM or SIGINT ends it, which the bench row reads.
//
//   velk-bench-tcp-server-line-counter PORT
#include "tcp-line-count.h"
#include <velk++/TcpServer.h>

using namespace VELK;

int main(int argc, char** argv) {
    return linecount::main(argc, argv, [](EventLoop& loop, unsigned short port, unsigned long& lines) {
        TcpServer server(loop, port);
        server.onData([&lines](TcpServer::Connection&, std::string_view data) { lines += linecount::lines(data); });
        linecount::untilStopped(loop);
    });
}
