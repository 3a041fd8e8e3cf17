// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/sys/Error.h>

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace VELK {

/// A network address held by value: IPv4 (4 bytes), IPv6 (16 bytes) or a
/// link-layer address (any length up to MAX_BYTES, family AF_PACKET).
///
/// Ownership: the bytes live inside the object. Errors: making one from more
/// bytes than it holds, or parsing text that is no address, throws
/// `Exception`; reading never fails. Thread-safety: a plain value.
/// \ingroup netlink
class NetAddress : public CommonObject {
public:
    /// The longest address held (link-layer addresses of InfiniBand are 20).
    static constexpr size_t MAX_BYTES = 32;

    /// No address: family AF_UNSPEC, no bytes.
    NetAddress() : addressFamily(AF_UNSPEC), count(0), bytes{} {}

    /// An address of the given family from its bytes.
    NetAddress(int family, const void* data, size_t length)
        : addressFamily(static_cast<uint16_t>(family)), count(0), bytes{} {
        if (length > MAX_BYTES || (length > 0 && data == nullptr)) {
            sys::reject(0, VELK_HERE, "Address of %zu bytes is too long", length);
        }
        if (length > 0) {
            memcpy(bytes, data, length);
        }
        count = static_cast<uint8_t>(length);
    }

    /// Parses IPv4 or IPv6 text ("10.0.0.1", "fe80::1"); throws otherwise.
    static NetAddress fromText(std::string_view text) {
        NetAddress address;
        if (!parse(text, address)) {
            sys::reject(0, VELK_HERE, "Not an IP address: %.*s", static_cast<int>(text.size() > 64 ? 64 : text.size()),
                        text.data());
        }
        return address;
    }

    /// Parses link-layer text of hex bytes joined by ':' ("02:00:00:00:00:01"); throws otherwise.
    static NetAddress fromLinkLayerText(std::string_view text) {
        uint8_t out[MAX_BYTES];
        size_t n = 0;
        size_t i = 0;
        while (i < text.size()) {
            int high = hexDigit(text[i]);
            int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
            bool sepOk = i + 2 == text.size() || (i + 2 < text.size() && text[i + 2] == ':' && i + 3 < text.size());
            if (high < 0 || low < 0 || !sepOk || n == MAX_BYTES) {
                sys::reject(0, VELK_HERE, "Not a link-layer address: %.*s",
                            static_cast<int>(text.size() > 64 ? 64 : text.size()), text.data());
            }
            out[n++] = static_cast<uint8_t>(high * 16 + low);
            i += 3;
        }
        if (n == 0) {
            sys::reject(0, VELK_HERE, "Empty link-layer address");
        }
        return NetAddress(AF_PACKET, out, n);
    }

    /// Parses IPv4 or IPv6 text into address; false (address untouched) when it is neither.
    static bool parse(std::string_view text, NetAddress& address) {
        char copy[INET6_ADDRSTRLEN + 1];
        if (text.empty() || text.size() >= sizeof(copy)) {
            return false;
        }
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        uint8_t out[16];
        if (inet_pton(AF_INET, copy, out) == 1) {
            address = NetAddress(AF_INET, out, 4);
            return true;
        }
        if (inet_pton(AF_INET6, copy, out) == 1) {
            address = NetAddress(AF_INET6, out, 16);
            return true;
        }
        return false;
    }

    /// AF_INET, AF_INET6, AF_PACKET (link layer) or AF_UNSPEC (none).
    int family() const { return addressFamily; }
    /// The number of bytes.
    size_t size() const { return count; }
    /// The bytes.
    const uint8_t* data() const { return bytes; }
    /// True when no address is held.
    bool empty() const { return count == 0; }

    /// The address as text: dotted IPv4, RFC 5952 IPv6, colon-joined hex for
    /// link-layer addresses, "" when empty.
    std::string text() const {
        char out[MAX_BYTES * 3 + INET6_ADDRSTRLEN];
        if (addressFamily == AF_INET && count == 4) {
            // Most of a routing table: written here, as inet_ntop's sprintf costs more than the rest of a route.
            char* at = out;
            for (size_t i = 0; i < 4; i++) {
                unsigned int part = bytes[i];
                if (i > 0) {
                    *at++ = '.';
                }
                if (part >= 100) {
                    *at++ = static_cast<char>('0' + part / 100);
                    part %= 100;
                    *at++ = static_cast<char>('0' + part / 10);
                    part %= 10;
                } else if (part >= 10) {
                    *at++ = static_cast<char>('0' + part / 10);
                    part %= 10;
                }
                *at++ = static_cast<char>('0' + part);
            }
            return std::string(out, static_cast<size_t>(at - out));
        }
        if (addressFamily == AF_INET6 && count == 16) {
            return inet_ntop(AF_INET6, bytes, out, sizeof(out)) != nullptr ? out : "";
        }
        static const char hex[] = "0123456789abcdef";
        std::string result;
        for (size_t i = 0; i < count; i++) {
            if (i > 0) {
                result += ':';
            }
            result += hex[bytes[i] >> 4];
            result += hex[bytes[i] & 0x0f];
        }
        return result;
    }

    /// Same family and the same bytes.
    bool operator==(const NetAddress& other) const {
        return addressFamily == other.addressFamily && count == other.count && memcmp(bytes, other.bytes, count) == 0;
    }
    /// Not the same address.
    bool operator!=(const NetAddress& other) const { return !(*this == other); }
    /// An order over family, length and bytes (for keys).
    bool operator<(const NetAddress& other) const {
        if (addressFamily != other.addressFamily) {
            return addressFamily < other.addressFamily;
        }
        if (count != other.count) {
            return count < other.count;
        }
        return memcmp(bytes, other.bytes, count) < 0;
    }

private:
    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // Small: tables hold many.
    uint16_t addressFamily;
    uint8_t count;
    uint8_t bytes[MAX_BYTES];
};

} // namespace VELK
