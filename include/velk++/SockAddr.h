// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <sys/socket.h>

namespace VELK {

/// The address that Socket::bind and Socket::connect take.
///
/// Ownership: a derived class keeps one kernel sockaddr_* record by value and
/// hands out its address and byte size; the record stays owned by the object.
/// Errors: none here. Thread-safety: a plain value, one thread at a time.
/// \ingroup sockets
class SockAddr : public CommonObject {
public:
    /// An address of no family.
    SockAddr() {}
    /// Nothing to release.
    ~SockAddr() override {}

    /// The kernel record.
    virtual sockaddr* getAddress() = 0;
    /// The byte size of the record.
    virtual socklen_t getSize() = 0;
    /// The record's family (0 in this base).
    virtual sa_family_t getFamily() { return 0; }
};

} // namespace VELK
