// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>

#include <cstdio>
#include <netdb.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <velk++/detail/CString.h>
#include <velk++/sys/System.h>

namespace VELK {

/// The answer of one getaddrinfo(3) query, asked at construction.
///
/// Ownership: owns the system's list (freed with freeaddrinfo(3) by the
/// destructor) and copies of the node and service texts; the entries that
/// getNth() returns live as long as the object. Not copyable.
///
/// Errors: a failed query throws "Failed to getaddrinfo node=%s,
/// service=%s; error=%s"; getNth() throws "Index is out of range"; a
/// string_view with a NUL inside throws "Invalid argument". Nothing asserts.
///
/// Thread-safety: none per object; getaddrinfo(3) itself is thread-safe, so
/// distinct objects may be made in distinct threads.
/// \ingroup sockets
class AddressInfoList : public CommonObject {
public:
    /// Looks up nodeName and serviceName (either may be null) with hints (may be null).
    AddressInfoList(const char* nodeName, const char* serviceName, const addrinfo* hints)
        : result(nullptr), count(0), node(nodeName != nullptr ? nodeName : ""),
          service(serviceName != nullptr ? serviceName : "") {
        int rc = sys::getaddrinfo(nodeName, serviceName, hints, &result);
        if (rc != 0) {
            result = nullptr;
            sys::reject(0, VELK_HERE, "Failed to getaddrinfo node=%s, service=%s; error=%s", node.getContents(),
                        service.getContents(), sys::addressInfoText(rc));
        }
        for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
            count++;
        }
    }

    /// The same query with standard strings; an empty node or service is left out (null).
    AddressInfoList(std::string_view nodeName, std::string_view serviceName, const addrinfo* hints)
        : AddressInfoList(nodeName.empty() ? nullptr : detail::cString(nodeName).c_str(),
                          serviceName.empty() ? nullptr : detail::cString(serviceName).c_str(), hints) {}

    AddressInfoList(const AddressInfoList&) = delete;
    AddressInfoList& operator=(const AddressInfoList&) = delete;

    /// Frees the system's list.
    ~AddressInfoList() override {
        if (result != nullptr) {
            freeaddrinfo(result);
        }
    }

    /// The number of entries.
    int getCount() const { return count; }
    /// The node asked for ("" when none), owned by the object.
    const char* getNode() const { return node.getContents(); }
    /// The service asked for ("" when none), owned by the object.
    const char* getService() const { return service.getContents(); }
    /// The node asked for as a std::string ("" when none).
    std::string getNodeString() const { return node.str(); }
    /// The service asked for as a std::string ("" when none).
    std::string getServiceString() const { return service.str(); }

    /// The entry at position i (0 first), owned by the object; throws
    /// "Index is out of range" outside 0 to getCount() - 1.
    const addrinfo* getNth(int i) {
        if (i < 0 || i >= count) {
            sys::reject(0, VELK_HERE, "Index is out of range");
        }
        const addrinfo* entry = result;
        for (int n = 0; n < i; n++) {
            entry = entry->ai_next;
        }
        return entry;
    }

    /// Prints the query, then six lines (flags, family, socktype, protocol,
    /// addrlen, canonname) per entry, numbered from 0.
    void display() override {
        printf("node =%s, service = %s \n", node.getContents(), service.getContents());
        int i = 0;
        for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next, i++) {
            printf("flags    [%d] = %d\n", i, entry->ai_flags);
            printf("family   [%d] = %d\n", i, entry->ai_family);
            printf("socktype [%d] = %d\n", i, entry->ai_socktype);
            printf("protocol [%d] = %d\n", i, entry->ai_protocol);
            printf("addrlen  [%d] = %d\n", i, static_cast<int>(entry->ai_addrlen));
            printf("canonname[%d] = %s\n", i, entry->ai_canonname != nullptr ? entry->ai_canonname : "(null)");
        }
    }

protected:
    addrinfo* result;   ///< the system's list, owned; null when empty
    int count;          ///< the number of entries in result
    CharString node;    ///< the node asked for ("" when none)
    CharString service; ///< the service asked for ("" when none)
};

} // namespace VELK
