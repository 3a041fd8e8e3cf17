// SPDX-License-Identifier: MIT
#pragma once

// Helpers of the socket and network-query unit tests.

#include "velk_gtest.h"

#include <velk++/Exception.h>

#include <arpa/inet.h>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velktest {

// The number of descriptors this process holds open.
inline int openDescriptors() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            count++;
        }
    }
    closedir(dir);
    return count - 1; // the directory stream itself
}

inline bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// The port (host order) a socket is bound to.
inline int boundPort(int fd) {
    sockaddr_storage address = {};
    socklen_t size = sizeof(address);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Exit status of a child that could not enter a private network namespace.
const int NO_NAMESPACE = 77;

// Runs fn in a child inside a fresh network namespace with only lo, up:
// name lookups that miss /etc/hosts fail there at once and send nothing.
inline ChildResult inPrivateNetwork(const std::function<void()>& fn) {
    return runInChild([&fn] {
        if (unshare(CLONE_NEWNET) != 0) {
            fflush(stdout);
            _exit(NO_NAMESPACE);
        }
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request = {};
        snprintf(request.ifr_name, sizeof(request.ifr_name), "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            _exit(NO_NAMESPACE);
        }
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            _exit(NO_NAMESPACE);
        }
        close(fd);
        fn();
    });
}

// Splits "Exception: include/velk++/<Header>.h (<line>) <function>: <text>";
// false when the message does not have that form.
inline bool splitLocated(const std::string& message, std::string& function, std::string& text) {
    const std::string prefix = "Exception: include/velk++/";
    if (message.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    size_t at = prefix.size();
    size_t header = at;
    while (at < message.size() && (isalnum(static_cast<unsigned char>(message[at])) || message[at] == '_')) {
        at++;
    }
    if (at == header || message.compare(at, 4, ".h (") != 0) {
        return false;
    }
    at += 4;
    size_t digits = at;
    while (at < message.size() && isdigit(static_cast<unsigned char>(message[at]))) {
        at++;
    }
    if (at == digits || message.compare(at, 2, ") ") != 0) {
        return false;
    }
    at += 2;
    size_t colon = message.find(": ", at);
    if (colon == std::string::npos) {
        return false;
    }
    function = message.substr(at, colon - at);
    text = message.substr(colon + 2);
    return true;
}

// A located message of that function with exactly that text.
#define EXPECT_LOCATED(message, function_, text_)                                                                      \
    do {                                                                                                               \
        std::string located_message = (message), located_function, located_text;                                       \
        ASSERT_TRUE(velktest::splitLocated(located_message, located_function, located_text)) << located_message;       \
        EXPECT_EQ(located_function, (function_)) << located_message;                                                   \
        EXPECT_EQ(located_text, (text_)) << located_message;                                                           \
    } while (0)

} // namespace velktest
