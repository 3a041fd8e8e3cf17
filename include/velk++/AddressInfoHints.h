// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>

#include <cstring>
#include <netdb.h>

namespace VELK {

// The hints record of an address lookup: all zero until the caller sets
// the flags, the family and the socket type.
class AddressInfoHints : public CommonObject {
public:
    AddressInfoHints() { memset(&hints, 0, sizeof(hints)); }

    AddressInfoHints(int flags, int family, int socktype) {
        memset(&hints, 0, sizeof(hints));
        hints.ai_flags = flags;
        hints.ai_family = family;
        hints.ai_socktype = socktype;
    }

    void setFlags(int flags) { hints.ai_flags = flags; }
    void setFamily(int family) { hints.ai_family = family; }
    void setSocketType(int socktype) { hints.ai_socktype = socktype; }
    void setProtocol(int protocol) { hints.ai_protocol = protocol; }

    int getFlags() const { return hints.ai_flags; }
    int getFamily() const { return hints.ai_family; }
    int getSocketType() const { return hints.ai_socktype; }

    const addrinfo* getHints() const { return &hints; }
    operator const addrinfo*() const { return &hints; }

protected:
    addrinfo hints;
};

} // namespace VELK
