// The fast forms of the hot paths the benchmarks measure give, for every
// input value, what the plain forms give: a scan of the digit table, a
// "%02x" print per byte, and a "%s: %s\n" print per attribute.
#include "velk_gtest.h"

#include <velk++/Attribute.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/Integer.h>
#include <velk++/QPDecoder.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;

TEST(HotPaths, QPDigitValueOfEveryCharacterIsTheTableScan) {
    const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; i++) {
        char c = static_cast<char>(i);
        char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        const char* at = upper != '\0' ? strchr(digits, upper) : nullptr;
        int expected = at != nullptr ? static_cast<int>(at - digits) : -1;
        EXPECT_EQ(QPDecoder::toInteger(c), expected) << "character " << i;
    }
}

TEST(HotPaths, QPDecodesEveryEscapeOfEitherCase) {
    // "=00" .. "=FF" in upper case, then in lower case: 512 bytes, 0 to 255 twice.
    std::string text;
    char piece[8];
    for (const char* format : {"=%02X", "=%02x"}) {
        for (int i = 0; i < 256; i++) {
            snprintf(piece, sizeof(piece), format, i);
            text += piece;
        }
    }
    QPDecoder decoder(false);
    unsigned char* out = nullptr;
    unsigned int len = 0;
    ASSERT_EQ(decoder.decode(text.c_str(), &out, &len), 512);
    for (unsigned int i = 0; i < len; i++) {
        EXPECT_EQ(out[i], i % 256) << "escape " << i;
    }
    delete[] out;
}

TEST(HotPaths, BytesTextOfEveryByteIsItsPrintedForm) {
    // All 256 values, and a run long enough (2,999 characters) to grow the
    // 1,024-character buffer several times.
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; i++) {
        all[static_cast<size_t>(i)] = static_cast<unsigned char>(i);
    }
    std::vector<unsigned char> run(1000);
    for (size_t i = 0; i < run.size(); i++) {
        run[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    for (const auto* bytes : {&all, &run}) {
        std::string expected;
        char piece[4];
        for (size_t i = 0; i < bytes->size(); i++) {
            snprintf(piece, sizeof(piece), "%02x", (*bytes)[i]);
            expected += (i > 0 ? ":" : "") + std::string(piece);
        }
        Bytes value(const_cast<unsigned char*>(bytes->data()), bytes->size(), ':');
        EXPECT_EQ(std::string(value.toString()), expected);
    }
}

TEST(HotPaths, AttributeLineIsNameColonBlankText) {
    std::string longText(5000, 'x');
    struct Case {
        const char* name;
        CommonObject* value;
        std::string line;
    } cases[] = {
        {"RTA_OIF", new Integer(-2), "RTA_OIF: -2\n"},
        {"IFLA_IFNAME", new CharString("a%sb%n", true), "IFLA_IFNAME: a%sb%n\n"}, // no format read in a text
        {"IFLA_STATS", new CommonObject(), "IFLA_STATS: \n"},                     // a value without text
        {"TCA_KIND", new CharString(longText.c_str(), true), "TCA_KIND: " + longText + "\n"},
        {"", new Integer(7), ": 7\n"},
    };
    for (Case& c : cases) {
        Attribute attribute(c.name, c.value);
        CapturedStdout out;
        attribute.display();
        EXPECT_EQ(out.text(), c.line);
    }
}
