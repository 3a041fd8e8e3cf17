// SPDX-License-Identifier: MIT
// demo-server: a datagram echo server. It binds the first local wildcard
// address that takes the port given on the command line and sends every
// datagram back to its sender, byte for byte, printing what came from whom.

#include <velk++/AddressInfoHints.h>
#include <velk++/AddressInfoList.h>
#include <velk++/Exception.h>
#include <velk++/NameInfo.h>
#include <velk++/SockAddr.h>
#include <velk++/SockAddrInet.h>
#include <velk++/SockAddrInet6.h>
#include <velk++/SocketDatagram.h>
#include <velk++/sys/Error.h>
#include <velk++/tool/Escape.h>
#include <velk++/tool/ParseNumber.h>
#include <velk++/tool/Usage.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <string>
#include <sys/socket.h>

using namespace VELK;
using VELK::tool::escapeText;

static const char USAGE[] = "Usage: %s port \n";

// Larger than any UDP payload (65507 bytes over IPv4, 65527 over IPv6),
// so no datagram is ever cut.
static const int DATAGRAM_SIZE = 65536;
// The printed text shows at most the first 499 bytes of a datagram.
static const int TEXT_SIZE = 500;

static char datagram[DATAGRAM_SIZE];

// A sender whose address has no name still gets its answer: the failed
// lookup is shown and the numeric address stands in for the name.
static NameInfo senderNames(SockAddr& from) {
    try {
        return NameInfo(from, NI_NUMERICSERV);
    } catch (Exception& e) {
        e.display();
        return NameInfo(from, NI_NUMERICHOST | NI_NUMERICSERV);
    }
}

static void serve(SocketDatagram& socket, int family) {
    for (;;) {
        try {
            // The sender's address has the family of the bound socket.
            SockAddrInet from4;
            SockAddrInet6 from6;
            SockAddr& from = family == AF_INET6 ? static_cast<SockAddr&>(from6) : static_cast<SockAddr&>(from4);

            int count = socket.recvFrom(datagram, DATAGRAM_SIZE, 0, from);
            if (count < 0) {
                sys::fail(errno, __FILE__, __LINE__, "main", "Failed to recvfrom: ");
            }
            // The payload shows as text up to its first NUL, at most
            // TEXT_SIZE - 1 bytes, escaped: it must not forge a line.
            size_t shown = count < TEXT_SIZE - 1 ? static_cast<size_t>(count) : TEXT_SIZE - 1;
            std::string text = escapeText(datagram, strnlen(datagram, shown));

            NameInfo names = senderNames(from);
            std::string host = escapeText(names.getNodeName());
            std::string service = escapeText(names.getServiceName());
            printf("Server: Recvfrom \"%s\" size=%d from host=\"%s\" service=\"%s\"\n", text.c_str(), count,
                   host.c_str(), service.c_str());
            printf("Server: sendto \"%s\"\n", text.c_str());

            if (socket.sendTo(datagram, count, 0, from) != count) {
                sys::reject(0, __FILE__, __LINE__, "main", "Failed to sendTo.");
            }
        } catch (Exception& e) {
            e.display();
        }
    }
}

// getaddrinfo reads a service that starts like a number with strtoul: it
// skips blanks, takes a sign, cuts 99999 to 34463 and "" to 0. So a port
// that the lookup would read as a number must be a whole number from 1 to
// 65535; anything else is a service name for the lookup.
static bool portRefused(const char* port) {
    const char* p = port;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        p++;
    }
    if (*p == '+' || *p == '-') {
        p++;
    }
    bool numeric = *port == '\0' || (*p >= '0' && *p <= '9' && p[strspn(p, "0123456789")] == '\0');
    unsigned number = 0;
    return numeric && !VELK::tool::parseNumber(port, number, 1u, 65535u);
}

int main(int argc, char** argv) {
    VELK::tool::OutputCheck::install();
    VELK::tool::Usage::answer(argc, argv, USAGE);
    // Each line reaches a pipe reader as soon as it is printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2) {
        VELK::tool::Usage::print(USAGE, argv[0]);
        return 0;
    }
    try {
        if (portRefused(argv[1])) {
            sys::reject(0, __FILE__, __LINE__, "main", "Invalid port %s", escapeText(argv[1]).c_str());
        }
        AddressInfoHints hints(AI_PASSIVE, AF_UNSPEC, SOCK_DGRAM);
        AddressInfoList addresses(NULL, argv[1], hints);

        std::unique_ptr<SocketDatagram> socket;
        int family = AF_UNSPEC;
        for (int i = 0; i < addresses.getCount() && !socket; i++) {
            const addrinfo* entry = addresses.getNth(i);
            try {
                std::unique_ptr<SocketDatagram> candidate(new SocketDatagram(entry));
                candidate->bind(entry->ai_addr, entry->ai_addrlen);
                socket = std::move(candidate);
                family = entry->ai_family;
            } catch (Exception& e) {
                e.display();
            }
        }
        if (!socket) {
            sys::reject(0, __FILE__, __LINE__, "main", "Failed to bind socket.");
        }
        serve(*socket, family);
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
