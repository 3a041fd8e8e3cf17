// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CharString.h>
#include <velk++/netlink/RouteAttribute.h>

#include <arpa/inet.h>
#include <cstddef>
#include <netinet/in.h>

namespace VELK {

/// The text of the network address held by the current attribute, written
/// for `family` (the family of the message that carries it). The value is
/// read through the walk's bounded copy, so a short one is zero-filled
/// rather than read past; a family that inet_ntop does not know gives the
/// empty text. Never throws.
template <typename T> CharString addressText(RouteAttribute<T>& attribute, int family) {
    unsigned char bytes[sizeof(in6_addr)];
    attribute.value(bytes, sizeof(bytes));
    char text[128];
    if (inet_ntop(family, bytes, text, sizeof(text)) == nullptr) {
        text[0] = '\0';
    }
    return CharString(text, true);
}

} // namespace VELK
