// SPDX-License-Identifier: MIT
// Address text from outside (arguments, files, JSON) through NetAddress's
// three parsers, each against a rule of its own:
//
// - parse() and fromText() agree; what they accept is made of hex digits,
//   dots and colons only, has the size of its family, and its text() parses
//   back to the same address;
// - text() of any 4 or 16 bytes of the input is what inet_ntop writes;
// - fromLinkLayerText() accepts exactly "hh(:hh)*" of at most MAX_BYTES
//   groups, and text() gives the same bytes back in lower case.
#include "fuzz_support.h"

#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>

#include <arpa/inet.h>
#include <cctype>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace {

velkfuzz::Reach ipAccepted("NetAddress::parse accepted");
velkfuzz::Reach ip6Accepted("NetAddress::parse accepted IPv6");
velkfuzz::Reach ipRefused("NetAddress::parse refused");
velkfuzz::Reach linkAccepted("NetAddress::fromLinkLayerText accepted");
velkfuzz::Reach linkRefused("NetAddress::fromLinkLayerText refused");
velkfuzz::Reach bytesShown("NetAddress::text of raw bytes");

// The link-layer rule written out: pairs of hex digits joined by single colons.
bool linkLayerRule(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.empty() || (text.size() + 1) % 3 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 3) {
        int high = velkfuzz::hexValue(text[i]);
        int low = velkfuzz::hexValue(text[i + 1]);
        if (high < 0 || low < 0 || (i + 2 < text.size() && text[i + 2] != ':')) {
            return false;
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes.size() <= VELK::NetAddress::MAX_BYTES;
}

void ipText(std::string_view text) {
    VELK::NetAddress parsed;
    const bool ok = VELK::NetAddress::parse(text, parsed);
    bool thrown = false;
    VELK::NetAddress made;
    try {
        made = VELK::NetAddress::fromText(text);
    } catch (VELK::Exception&) {
        thrown = true;
    }
    velkfuzz::check(ok != thrown, "parse and fromText agree on what is an address");
    if (!ok) {
        ipRefused.hit();
        velkfuzz::check(parsed.empty(), "a refused text leaves the address untouched");
        return;
    }
    (parsed.family() == AF_INET6 ? ip6Accepted : ipAccepted).hit();
    velkfuzz::check(made == parsed, "fromText gives what parse gives");
    for (char c : text) {
        velkfuzz::check(velkfuzz::hexValue(c) >= 0 || c == '.' || c == ':',
                        "an accepted address holds nothing but its digits");
    }
    velkfuzz::check((parsed.family() == AF_INET && parsed.size() == 4) ||
                        (parsed.family() == AF_INET6 && parsed.size() == 16),
                    "an address has the size of its family");
    VELK::NetAddress again;
    velkfuzz::check(VELK::NetAddress::parse(parsed.text(), again) && again == parsed,
                    "an address's text parses back to it");
}

void rawBytes(const uint8_t* data, size_t size) {
    for (int family : {AF_INET, AF_INET6}) {
        const size_t length = family == AF_INET ? 4 : 16;
        if (size < length) {
            continue;
        }
        VELK::NetAddress address(family, data, length);
        char expected[INET6_ADDRSTRLEN];
        velkfuzz::check(inet_ntop(family, data, expected, sizeof(expected)) != nullptr, "inet_ntop writes any bytes");
        velkfuzz::check(address.text() == expected, "text() writes what inet_ntop writes");
        bytesShown.hit();
    }
    bool thrown = false;
    try {
        VELK::NetAddress tooLong(AF_PACKET, data, VELK::NetAddress::MAX_BYTES + 1 + size % 3);
    } catch (VELK::Exception&) {
        thrown = true;
    }
    velkfuzz::check(thrown, "more bytes than an address holds are refused");
}

void linkText(std::string_view text) {
    std::string expected;
    const bool ok = linkLayerRule(text, expected);
    VELK::NetAddress address;
    bool thrown = false;
    try {
        address = VELK::NetAddress::fromLinkLayerText(text);
    } catch (VELK::Exception&) {
        thrown = true;
    }
    velkfuzz::check(ok != thrown, "a link-layer text is accepted exactly when it is pairs of hex digits");
    if (!ok) {
        linkRefused.hit();
        return;
    }
    linkAccepted.hit();
    velkfuzz::check(address.family() == AF_PACKET && address.size() == expected.size() &&
                        std::string(reinterpret_cast<const char*>(address.data()), address.size()) == expected,
                    "the link-layer bytes are the digits given");
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    velkfuzz::check(address.text() == lower, "a link-layer address's text is its digits in lower case");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    velkfuzz::quiet();
    velkfuzz::Exact bytes(data, size);
    const std::string_view text(bytes.data(), size);
    ipText(text);
    linkText(text);
    rawBytes(data, size);
    return 0;
}
