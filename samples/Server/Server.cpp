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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>

using namespace VELK;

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
                throw Exception("%s (%d) %s: Failed to recvfrom: %s", __FILE__, __LINE__, "main", strerror(errno));
            }
            char text[TEXT_SIZE];
            size_t shown = count < TEXT_SIZE - 1 ? static_cast<size_t>(count) : TEXT_SIZE - 1;
            memcpy(text, datagram, shown);
            text[shown] = 0;

            NameInfo names = senderNames(from);
            printf("Server: Recvfrom \"%s\" size=%d from host=\"%s\" service=\"%s\"\n", text, count,
                   names.getNodeName(), names.getServiceName());
            printf("Server: sendto \"%s\"\n", text);

            if (socket.sendTo(datagram, count, 0, from) != count) {
                throw Exception("%s (%d) %s: Failed to sendTo.", __FILE__, __LINE__, "main");
            }
        } catch (Exception& e) {
            e.display();
        }
    }
}

// getaddrinfo takes a number above 65535 modulo 65536 (99999 would be
// served on port 34463), so such a port is refused here. Names and other
// text are left to the lookup.
static bool portOutOfRange(const char* port) {
    size_t digits = strspn(port, "0123456789");
    if (digits == 0 || port[digits] != '\0') {
        return false;
    }
    while (port[0] == '0' && port[1] != '\0') {
        port++;
    }
    return strlen(port) > 5 || strtoul(port, NULL, 10) > 65535;
}

int main(int argc, char** argv) {
    // Each line reaches a pipe reader as soon as it is printed.
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (argc != 2) {
        printf("Usage: %s port \n", argv[0]);
        return 0;
    }
    try {
        if (portOutOfRange(argv[1])) {
            throw Exception("%s (%d) %s: Invalid port %s", __FILE__, __LINE__, "main", argv[1]);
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
            throw Exception("%s (%d) %s: Failed to bind socket.", __FILE__, __LINE__, "main");
        }
        serve(*socket, family);
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
