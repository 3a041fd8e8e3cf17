// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstring>
#include <netdb.h>

namespace VELK {

/// The hints record of an address lookup: all zero until the caller sets
/// the flags, the family and the socket type. It converts to the
/// `const addrinfo*` that AddressInfoList takes.
///
/// Ownership: holds its record by value. Errors: none; nothing throws or
/// asserts. Thread-safety: none; one object serves one thread.
/// \ingroup sockets
class AddressInfoHints : public CommonObject {
public:
    /// An all-zero record.
    AddressInfoHints() { memset(&hints, 0, sizeof(hints)); }

    /// A record with these AI_* flags, address family and socket type, the rest zero.
    AddressInfoHints(int flags, int family, int socktype) {
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = flags;
        hints.ai_family = family;
        hints.ai_socktype = socktype;
    }

    /// Sets the AI_* flags.
    void setFlags(int flags) { hints.ai_flags = flags; }
    /// Sets the address family (AF_UNSPEC for any).
    void setFamily(int family) { hints.ai_family = family; }
    /// Sets the socket type (0 for any).
    void setSocketType(int socktype) { hints.ai_socktype = socktype; }
    /// Sets the protocol (0 for any).
    void setProtocol(int protocol) { hints.ai_protocol = protocol; }

    /// The AI_* flags.
    int getFlags() const { return hints.ai_flags; }
    /// The address family.
    int getFamily() const { return hints.ai_family; }
    /// The socket type.
    int getSocketType() const { return hints.ai_socktype; }

    /// The record, owned by the object.
    const addrinfo* getHints() const { return &hints; }
    /// The record, owned by the object, where a `const addrinfo*` is expected.
    operator const addrinfo*() const { return &hints; }

protected:
    addrinfo hints; ///< the record handed to getaddrinfo(3)
};

} // namespace VELK
