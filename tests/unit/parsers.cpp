// SPDX-License-Identifier: MIT
// Parsers of outside text, on the inputs that once fooled them.
#include <velk++/Exception.h>
#include <velk++/netlink/NetAddress.h>
#include <velk++/WordExpression.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>
#include <wordexp.h>

using VELK::NetAddress;
using VELK::WordExpression;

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

TEST(ParsersWordExpression, ArgumentsInsideAnExpansionAreRefused) {
    // This C library's wordexp crashes on "$@" inside the word of a
    // "${...}" expansion; such a word must be refused whole, not expanded.
    const char* refused[] = {
        "${x-$@}",     "${x-${@}}",     "${$+${@+ps}}", "${x#$@}", "${x:=$@}", "\"${x-$@}\"", "${x-'$@'}",
        "${x-\"$@\"}", "${x-a}${y-$@}", "${x-${@:-a}}", "${x+$@}", "$[$@]",    "$((1+$@))",
    };
    for (const char* word : refused) {
        EXPECT_TRUE(WordExpression::hasNestedArguments(word)) << word;
        EXPECT_THROW(WordExpression(word, WRDE_NOCMD), VELK::Exception) << word;
    }
    // "$@" on its own, escaped, after the braces closed, or counted: expanded.
    const char* kept[] = {"$@",    "${@}",       "${@-x}",    "${x}$@", "${x-\\$@}",
                          "${#@}", "${x-${#@}}", "'${x-$@}'", "$[1]$@", "${x-$((1))}$@"};
    for (const char* word : kept) {
        EXPECT_FALSE(WordExpression::hasNestedArguments(word)) << word;
        WordExpression expression(word, WRDE_NOCMD);
        EXPECT_EQ(expression.getWord(expression.getCount()), "") << word;
    }
}

TEST(ParsersWordExpression, ArithmeticThatMayBeEmptyIsRefused) {
    // wordexp crashes on an arithmetic expansion that comes out empty,
    // wherever it stands: one with nothing inside, or nothing but other
    // expansions (an unset variable), quoted or not.
    unsetenv("VELK_NEVER_SET");
    const char* refused[] = {"$(())",
                             "1+2$(())",
                             "$[]",
                             "\"$(())\"",
                             "${x-$(())}",
                             "''$['''$[]'']",
                             "$((1+'$(())'))",
                             "\"'$(())\"",
                             "$[$VELK_NEVER_SET]",
                             "$(($VELK_NEVER_SET))",
                             "$[${VELK_NEVER_SET}]",
                             "$(($VELK_NEVER_SET$x))",
                             "$[$[$VELK_NEVER_SET]+1]",
                             "$[\\\n]",
                             "$((\\\n))",
                             "'[$'['''\t,@$[]'''", // after a glob bracket quotes protect nothing,
                             "'$(())'",            // so here they protect nothing at all
                             "\"\\$(())\""};
    for (const char* word : refused) {
        EXPECT_TRUE(WordExpression::hasEmptyArithmetic(word)) << word;
        EXPECT_THROW(WordExpression(word, WRDE_NOCMD), VELK::Exception) << word;
    }
    // With a character of its own it is arithmetic.
    const struct {
        const char* word;
        const char* first;
    } kept[] = {{"$((1+2))", "3"},
                {"$[2*3]", "6"},
                {"$(($VELK_NEVER_SET+1))", "1"},
                {"$[${#VELK_NEVER_SET}+2]", "2"},
                {"$[1\\\n+2]", "3"}};
    for (const auto& c : kept) {
        EXPECT_FALSE(WordExpression::hasEmptyArithmetic(c.word)) << c.word;
        WordExpression expression(c.word, WRDE_NOCMD);
        ASSERT_EQ(expression.getCount(), 1u) << c.word;
        EXPECT_EQ(expression.getWord(0), c.first);
    }
}

TEST(ParsersWordExpression, LengthWithAnOperatorIsRefused) {
    // wordexp aborts on "${#name<operator>word}" whose word comes out empty.
    for (const char* word : {"${#$+}", "${#HOME+}", "${#HOME:+}", "${#1+}", "${#x-}", "${#x:-}", "${#HOME+\"\"}",
                             "${#HOME+$x}", "\"${#x=}\"", "a${#$:+}b"}) {
        EXPECT_TRUE(WordExpression::hasLengthWithOperator(word)) << word;
        EXPECT_THROW(WordExpression(word, WRDE_NOCMD), VELK::Exception) << word;
    }
    // A length alone, or quoted: expanded.
    setenv("VELK_FIVE", "12345", 1);
    const struct {
        const char* word;
        const char* first;
    } kept[] = {{"${#VELK_FIVE}", "5"}, {"'${#x-}'", "${#x-}"}, {"${VELK_FIVE#1}", "2345"}};
    for (const auto& c : kept) {
        EXPECT_FALSE(WordExpression::hasLengthWithOperator(c.word)) << c.word;
        WordExpression expression(c.word, WRDE_NOCMD);
        ASSERT_EQ(expression.getCount(), 1u) << c.word;
        EXPECT_EQ(expression.getWord(0), c.first);
    }
}
