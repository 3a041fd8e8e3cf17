// SPDX-License-Identifier: MIT
/* What the two C TCP floors share: the PORT argument and a non-blocking
 * IPv4 listener on it. */
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

/* The one argument, PORT; -1 (after a message) when it is not one. */
static long floor_port(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "Usage: %s PORT\n", argv[0]);
        return -1;
    }
    char* end = NULL;
    errno = 0;
    long port = strtol(argv[1], &end, 10);
    if (argv[1][0] < '0' || argv[1][0] > '9' || *end != '\0' || errno != 0 || port < 1 || port > 65535) {
        fprintf(stderr, "PORT must be a number from 1 to 65535\n");
        return -1;
    }
    return port;
}

/* A listening socket on every IPv4 address at port; -1 when it fails. */
static int floor_listener(long port) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (listener < 0) {
        return -1;
    }
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, (struct sockaddr*)&address, sizeof(address)) != 0 || listen(listener, SOMAXCONN) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}
