// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>

#include <cstdio>
#include <netdb.h>
#include <string>

namespace VELK {

// The host and service names of one socket address (getnameinfo).
class NameInfo : public CommonObject {
public:
    static constexpr int HOST_SIZE = 1025;
    static constexpr int SERVICE_SIZE = 32;

    NameInfo(SockAddr& address, int flags) {
        char host[HOST_SIZE] = {0};
        char service[SERVICE_SIZE] = {0};
        int rc =
            getnameinfo(address.getAddress(), address.getSize(), host, sizeof(host), service, sizeof(service), flags);
        if (rc != 0) {
            throw Exception("%s (%d) %s: Failed to getnameinfo: %s", VELK_HERE, gai_strerror(rc));
        }
        nodeName = host;
        serviceName = service;
    }

    const char* getNodeName() const { return nodeName.getContents(); }
    const char* getServiceName() const { return serviceName.getContents(); }
    /// The host name as a std::string.
    std::string getNodeNameString() const { return nodeName.str(); }
    /// The service name as a std::string.
    std::string getServiceNameString() const { return serviceName.str(); }

    void display() override {
        printf("NodeName   = %s\n", nodeName.getContents());
        printf("ServiceName= %s\n", serviceName.getContents());
    }

protected:
    CharString nodeName;
    CharString serviceName;
};

} // namespace VELK
