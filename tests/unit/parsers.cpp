// SPDX-License-Identifier: MIT
// Parsers of outside text, on the inputs that once fooled them.
#include <velk++/netlink/NetAddress.h>

#include <gtest/gtest.h>

#include <string_view>

using VELK::NetAddress;

TEST(ParsersNetAddress, TextWithANulIsNoAddress) {
    // inet_pton stops at the first NUL: the text must be refused whole, not
    // read up to it.
    const std::string_view cases[] = {
        std::string_view("1.2.3.4\0junk", 12),
        std::string_view("fe80::1\0", 8),
        std::string_view("\0"
                         "10.0.0.1",
                         9),
    };
    for (std::string_view text : cases) {
        NetAddress out;
        EXPECT_FALSE(NetAddress::parse(text, out)) << text.size();
        EXPECT_TRUE(out.empty());
        EXPECT_THROW(NetAddress::fromText(text), VELK::Exception);
    }
    NetAddress plain;
    EXPECT_TRUE(NetAddress::parse("1.2.3.4", plain));
    EXPECT_EQ(plain.text(), "1.2.3.4");
}
