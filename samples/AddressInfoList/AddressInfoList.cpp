// SPDX-License-Identifier: MIT
// demo-address-info-list: three address lookups of the local host, with no
// hints, with hints, and with a plain addrinfo record as hints.

#include <velk++/AddressInfoHints.h>
#include <velk++/AddressInfoList.h>
#include <velk++/Exception.h>
#include <velk++/tool/OutputCheck.h>

#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

using namespace VELK;

int main() {
    VELK::tool::OutputCheck::install();
    try {
        AddressInfoList list("localhost", "login", NULL);
        list.display();
        printf("\n");
    } catch (Exception& e) {
        e.display();
    }

    try {
        AddressInfoHints hints;
        hints.setFlags(AI_V4MAPPED | AI_ADDRCONFIG);
        hints.setFamily(AF_UNSPEC);
        hints.setSocketType(SOCK_STREAM);
        AddressInfoList list("localhost", "http", hints);
        list.display();
        printf("\n");
    } catch (Exception& e) {
        e.display();
    }

    try {
        addrinfo plain;
        memset(&plain, 0, sizeof(plain));
        plain.ai_socktype = SOCK_STREAM;
        AddressInfoList list("localhost", "ftp", &plain);
        list.display();
        printf("\n");
    } catch (Exception& e) {
        e.display();
    }
    return 0;
}
