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

namespace VELK {

// The answer of one getaddrinfo query, owned until the object ends.
class AddressInfoList : public CommonObject {
public:
    AddressInfoList(const char* nodeName, const char* serviceName, const addrinfo* hints)
        : result(nullptr), count(0), node(nodeName != nullptr ? nodeName : ""),
          service(serviceName != nullptr ? serviceName : "") {
        int rc = getaddrinfo(nodeName, serviceName, hints, &result);
        if (rc != 0) {
            result = nullptr;
            throw Exception("%s (%d) %s: Failed to getaddrinfo node=%s, service=%s; error=%s", VELK_HERE,
                            node.getContents(), service.getContents(), gai_strerror(rc));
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

    ~AddressInfoList() override {
        if (result != nullptr) {
            freeaddrinfo(result);
        }
    }

    int getCount() const { return count; }
    const char* getNode() const { return node.getContents(); }
    const char* getService() const { return service.getContents(); }
    /// The node asked for as a std::string ("" when none).
    std::string getNodeString() const { return node.str(); }
    /// The service asked for as a std::string ("" when none).
    std::string getServiceString() const { return service.str(); }

    const addrinfo* getNth(int i) {
        if (i < 0 || i >= count) {
            throw Exception("%s (%d) %s: Index is out of range", VELK_HERE);
        }
        const addrinfo* entry = result;
        for (int n = 0; n < i; n++) {
            entry = entry->ai_next;
        }
        return entry;
    }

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
    addrinfo* result;
    int count;
    CharString node;
    CharString service;
};

} // namespace VELK
