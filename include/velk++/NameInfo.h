// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/SockAddr.h>
#include <velk++/sys/System.h>

#include <cstdio>
#include <netdb.h>
#include <string>

namespace VELK {

/// The host and service names of one socket address, asked of
/// getnameinfo(3) at construction.
///
/// Ownership: owns copies of both names. Errors: a failed lookup throws
/// "Failed to getnameinfo: %s" with the resolver's text; nothing asserts.
/// Thread-safety: none per object; distinct objects may be made in
/// distinct threads.
/// \ingroup sockets
class NameInfo : public CommonObject {
public:
    /// The room for a host name with its NUL (NI_MAXHOST).
    static constexpr int HOST_SIZE = 1025;
    /// The room for a service name with its NUL (NI_MAXSERV).
    static constexpr int SERVICE_SIZE = 32;

    /// Looks up the names of address with the NI_* flags.
    NameInfo(SockAddr& address, int flags) {
        char host[HOST_SIZE] = {0};
        char service[SERVICE_SIZE] = {0};
        int rc = sys::getnameinfo(address.getAddress(), address.getSize(), host, sizeof(host), service, sizeof(service),
                                  flags);
        if (rc != 0) {
            sys::reject(0, VELK_HERE, "Failed to getnameinfo: %s", sys::addressInfoText(rc));
        }
        nodeName = host;
        serviceName = service;
    }

    /// The host name, owned by the object.
    const char* getNodeName() const { return nodeName.getContents(); }
    /// The service name, owned by the object.
    const char* getServiceName() const { return serviceName.getContents(); }
    /// The host name as a std::string.
    std::string getNodeNameString() const { return nodeName.str(); }
    /// The service name as a std::string.
    std::string getServiceNameString() const { return serviceName.str(); }

    /// Prints the host name and the service name, one line each.
    void display() override {
        printf("NodeName   = %s\n", nodeName.getContents());
        printf("ServiceName= %s\n", serviceName.getContents());
    }

protected:
    CharString nodeName;    ///< the host name
    CharString serviceName; ///< the service name
};

} // namespace VELK
