// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <sys/socket.h>

namespace VELK {

// The address that Socket::bind and Socket::connect take. A derived class
// keeps one kernel sockaddr_* record by value and hands out its address
// and byte size; the record stays owned by the object.
class SockAddr : public CommonObject {
public:
    SockAddr() {}
    ~SockAddr() override {}

    virtual sockaddr* getAddress() = 0;
    virtual socklen_t getSize() = 0;
    virtual sa_family_t getFamily() { return 0; }
};

} // namespace VELK
