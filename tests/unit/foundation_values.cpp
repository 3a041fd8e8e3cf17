// SPDX-License-Identifier: MIT
// Value wrappers, growable arrays, byte strings and named attributes.
#include "foundation_helpers.h"
#include "velk_gtest.h"

#include <velk++/ArrayT.h>
#include <velk++/Attribute.h>
#include <velk++/Bytes.h>
#include <velk++/CharString.h>
#include <velk++/Integer.h>
#include <velk++/Integer64.h>
#include <velk++/UnsignedInteger64.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::Counted;
using velktest::isLocated;
using velktest::messageOf;

// ---- Integer, Integer64, UnsignedInteger64

TEST(Integer, TextDisplayAndFreshCopy) {
    struct Case {
        int value;
        const char* text;
    };
    // INT_MIN is the edge case: its magnitude 2147483648 does not fit in an int, so a conversion
    // that negated the value first would overflow.
    const Case cases[] = {{-5, "-5"}, {0, "0"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
    for (const auto& c : cases) {
        Integer number(c.value);
        EXPECT_STREQ(number.toString(), c.text);
        EXPECT_EQ(number.getValue(), c.value);
        CharString fresh = number.toCharString();
        EXPECT_STREQ(fresh.getContents(), c.text);
        // Different addresses show that toCharString() hands out a buffer of its own and not the
        // one toString() returns.
        EXPECT_NE(fresh.getContents(), number.toString());
        CapturedStdout out;
        number.display();
        EXPECT_EQ(out.text(), std::string(c.text) + "\n");
    }
}

TEST(Integer64, FullRange) {
    struct Case {
        long long value;
        const char* text;
    };
    // LLONG_MIN has no positive counterpart in long long, so its nineteen digits cannot be
    // produced by negating it and printing the result.
    const Case cases[] = {{LLONG_MIN, "-9223372036854775808"}, {LLONG_MAX, "9223372036854775807"}, {-1, "-1"}};
    for (const auto& c : cases) {
        Integer64 number(c.value);
        EXPECT_STREQ(number.toString(), c.text);
        EXPECT_STREQ(number.toCharString().getContents(), c.text);
        CapturedStdout out;
        number.display();
        EXPECT_EQ(out.text(), std::string(c.text) + "\n");
    }
}

TEST(UnsignedInteger64, FullRange) {
    struct Case {
        uint64_t value;
        const char* text;
    };
    // Both large values have the top bit set. Formatted as signed they would come out as -1 and
    // -9223372036854775808.
    const Case cases[] = {{UINT64_MAX, "18446744073709551615"}, {0, "0"}, {1ull << 63, "9223372036854775808"}};
    for (const auto& c : cases) {
        UnsignedInteger64 number(c.value);
        EXPECT_STREQ(number.toString(), c.text);
        EXPECT_STREQ(number.toCharString().getContents(), c.text);
        CapturedStdout out;
        number.display();
        EXPECT_EQ(out.text(), std::string(c.text) + "\n");
    }
}

// ---- ArrayT

namespace {

// Copies the elements out so that one comparison covers both the size and every value. A cleared
// array has a null pointer and size 0, which gives an empty vector.
template <typename T> std::vector<T> contents(ArrayT<T>& a) {
    return std::vector<T>(a.getArray(), a.getArray() + a.getSize());
}

} // namespace

TEST(ArrayT, DefaultHoldsOneHundredClearedElements) {
    ArrayT<int> a;
    EXPECT_EQ(a.getSize(), ArrayT<int>::DEFAULT_SIZE);
    EXPECT_EQ(contents(a), std::vector<int>(100, 0));
}

TEST(ArrayT, IndexPastTheEndGrowsByOneHundred) {
    ArrayT<int> a;
    for (int i = 0; i < 100; i++) {
        a[i] = i + 1;
    }
    // Growth goes to the index plus 100, not just to the index: 150 + 100 = 250. The elements from
    // 100 to 249 are new and must read 0, apart from the one written here.
    a[150] = -7;
    ASSERT_EQ(a.getSize(), 250u);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(a[i], i + 1);
    }
    for (int i = 100; i < 250; i++) {
        if (i != 150) {
            ASSERT_EQ(a[i], 0) << i;
        }
    }
    EXPECT_EQ(a[150], -7);

    // clear() leaves size 0 and a null pointer, so the next index has to allocate from nothing: 0
    // + 100 = 100 elements.
    a.clear();
    EXPECT_EQ(a.getSize(), 0u);
    EXPECT_EQ(a.getArray(), nullptr);
    a[0] = 5; // a cleared array grows again
    EXPECT_EQ(a.getSize(), 100u);
    EXPECT_EQ(a[0], 5);
}

TEST(ArrayT, ResizeKeepsThePrefixAndClearsTheRest) {
    unsigned char bytes[] = {1, 2, 3, 4};
    ArrayT<unsigned char> a(bytes, 4);
    EXPECT_TRUE(a.resize(6));
    EXPECT_EQ(contents(a), (std::vector<unsigned char>{1, 2, 3, 4, 0, 0}));
    EXPECT_TRUE(a.resize(2));
    EXPECT_EQ(contents(a), (std::vector<unsigned char>{1, 2}));
    // Size 0 is refused with an exception, and the check after it shows that the two remaining
    // elements survive. Emptying an array is the job of clear().
    EXPECT_THROW(a.resize(0), Exception);
    EXPECT_EQ(contents(a), (std::vector<unsigned char>{1, 2}));
}

namespace {

// A 1,000-element array holding 0..999, given hostile positions and sizes:
// growth that wraps past SIZE_MAX (pos + 100), and sizes no array of T can
// have. Each is refused with "Invalid argument" before the array changes.
template <typename T> void checkHostileIndexes() {
    // The limit depends on the element type, so the two cases built from it use different numbers
    // for int and for unsigned char.
    const size_t most = ArrayT<T>::maxSize();
    struct Case {
        const char* what;
        bool index; // operator[], else resize
        size_t value;
    };
    // Growth adds 100 to the index. SIZE_MAX - 99 + 100 wraps to 0 and SIZE_MAX - 1 + 100 wraps to
    // 98, both of which look like harmless small sizes. SIZE_MAX - 100 + 100 does not wrap but is
    // still more than memory can hold, and most - 99 + 100 is most + 1.
    const Case cases[] = {
        {"an int -1", true, static_cast<size_t>(-1)},
        {"growth wraps to 0", true, SIZE_MAX - 99},
        {"growth wraps to 98", true, SIZE_MAX - 1},
        {"growth ends at SIZE_MAX", true, SIZE_MAX - 100},
        {"half the address space", true, SIZE_MAX / 2},
        {"growth one past the largest array", true, most - 99},
        {"PTRDIFF_MAX", true, static_cast<size_t>(PTRDIFF_MAX)},
        {"resize to SIZE_MAX", false, SIZE_MAX},
        {"resize one past the largest array", false, most + 1},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh array, so damage done by one case cannot show up as a failure of
        // the next.
        ArrayT<T> a;
        ASSERT_TRUE(a.resize(1000));
        for (size_t i = 0; i < 1000; i++) {
            // For unsigned char the cast wraps at 256, so element 256 holds 0. The check below
            // uses the same cast and therefore expects the same pattern.
            a[i] = static_cast<T>(i);
        }
        // The assignment would write through the reference that operator[] returns, so the refusal
        // has to come as an exception before any reference exists.
        std::string message = c.index ? messageOf([&] { a[c.value] = 1; }) : messageOf([&] { a.resize(c.value); });
        EXPECT_TRUE(isLocated(message, "ArrayT", c.index ? "operator[]" : "resize", "Invalid argument"))
            << c.what << ": " << message;
        ASSERT_EQ(a.getSize(), 1000u) << c.what;
        for (size_t i = 0; i < 1000; i++) {
            ASSERT_EQ(a[i], static_cast<T>(i)) << c.what << " at " << i;
        }
    }
}

} // namespace

TEST(ArrayT, HostileIndexesAreRefusedWithTheArrayUnchanged) {
    checkHostileIndexes<int>();
    checkHostileIndexes<unsigned char>();
}

TEST(ArrayT, ShrinkingResizeKeepsWhatFitsAndGrowsBackCleared) {
    ArrayT<int> a;
    for (int i = 0; i < 100; i++) {
        a[i] = i + 1;
    }
    ASSERT_TRUE(a.resize(3));
    EXPECT_EQ(contents(a), (std::vector<int>{1, 2, 3}));
    // The values 4 to 100 were cut off by the resize to 3. Growing to 10 + 100 = 110 must not
    // bring them back, so elements 3 to 109 read 0 except for index 10.
    a[10] = 11; // past the end again: grows to 110, the rest zero
    ASSERT_EQ(a.getSize(), 110u);
    EXPECT_EQ(a[2], 3);
    for (int i = 3; i < 110; i++) {
        if (i != 10) {
            ASSERT_EQ(a[i], 0) << i;
        }
    }
}

TEST(ArrayT, SortDirections) {
    struct Case {
        int direction;
        std::vector<int> expected;
    };
    // The value 3 occurs twice, so the sort also has to keep duplicates and cope with elements
    // that compare equal.
    const Case cases[] = {
        {Sortable::ASCENDING, {-4, 1, 2, 3, 3}},
        {Sortable::DESCENDING, {3, 3, 2, 1, -4}},
        {2, {3, 1, -4, 2, 3}}, // unknown direction: untouched
    };
    for (const auto& c : cases) {
        int values[] = {3, 1, -4, 2, 3};
        ArrayT<int> a(values, 5);
        // The cast lets a number outside the named directions reach sort(), as the third case
        // needs.
        a.sort(static_cast<Sortable::SortDirection>(c.direction));
        EXPECT_EQ(contents(a), c.expected) << "direction " << c.direction;
    }
    unsigned char bytes[] = {3, 1, 2};
    ArrayT<unsigned char> b(bytes, 3);
    // Called through the base class, to show that the interface sorts the derived array's own
    // elements.
    static_cast<Sortable&>(b).sort(Sortable::DESCENDING);
    EXPECT_EQ(contents(b), (std::vector<unsigned char>{3, 2, 1}));
}

TEST(ArrayT, ComparatorsOfBothDirections) {
    int one = 1, two = 2;
    // The comparators take addresses of elements, in the manner of qsort. compare() gives the
    // ascending order and _compare() the opposite sign, so 1 against 2 is -1 in the first and 1 in
    // the second.
    EXPECT_EQ(ArrayT<int>::compare(&one, &two), -1);
    EXPECT_EQ(ArrayT<int>::compare(&two, &one), 1);
    EXPECT_EQ(ArrayT<int>::compare(&one, &one), 0);
    EXPECT_EQ(ArrayT<int>::_compare(&one, &two), 1);
    EXPECT_EQ(ArrayT<int>::_compare(&two, &one), -1);
    EXPECT_EQ(ArrayT<int>::_compare(&two, &two), 0);
}

TEST(ArrayT, CopiesAreDeepAndShallowCopyAdopts) {
    int values[] = {7, 8, 9};
    ArrayT<int> a(values, 3);
    EXPECT_NE(a.getArray(), values);
    ArrayT<int> b(a);
    EXPECT_NE(b.getArray(), a.getArray());
    EXPECT_EQ(contents(b), contents(a));
    // The target starts with its default 100 elements, so the assignment has to replace the size
    // as well as the values.
    ArrayT<int> c;
    c = a;
    EXPECT_EQ(contents(c), (std::vector<int>{7, 8, 9}));
    // Copying an array onto itself must succeed and keep the values. Releasing the old buffer
    // before reading the source would lose them.
    EXPECT_TRUE(c.copy(c));
    EXPECT_EQ(contents(c), (std::vector<int>{7, 8, 9}));

    // Allocated with new[] and never deleted here, because shallowCopy() takes over this very
    // pointer. A stack array would not do, and a delete in the test would free it twice.
    int* owned = new int[2]{4, 5};
    c.shallowCopy(owned, 2);
    EXPECT_EQ(c.getArray(), owned);
    EXPECT_EQ(c.getSize(), 2u);
    EXPECT_TRUE(a.copy(c));
    EXPECT_EQ(contents(a), (std::vector<int>{4, 5}));
    // The source is the buffer about to be replaced, so its element has to be copied before that
    // buffer is released.
    a.deepCopy(a.getArray(), 1); // from its own array
    EXPECT_EQ(contents(a), (std::vector<int>{4}));

    ArrayT<int> empty;
    empty.clear();
    // Copy construction accepts an empty source, whereas copy() from an empty array aborts, as
    // ProgrammingErrorsAbort shows.
    ArrayT<int> copyOfEmpty(empty);
    EXPECT_EQ(copyOfEmpty.getSize(), 0u);
}

TEST(ArrayT, ElementFormat) {
    struct Case {
        size_t bytes;
        const char* format;
    };
    // Each byte takes two hexadecimal digits, so 2 bytes give a width of 04. The byte count is an
    // argument of its own, which lets an array of int be asked for all three widths.
    const Case cases[] = {{1, "%02x "}, {2, "%04x "}, {4, "%08x "}};
    ArrayT<int> a;
    for (const auto& c : cases) {
        char format[128];
        a.getFormat(format, sizeof(format), c.bytes);
        EXPECT_STREQ(format, c.format);
    }
}

TEST(ArrayTDeathTest, ProgrammingErrorsAbort) {
    ArrayT<int> a;
    // One byte less than the 128 that getFormat() insists on; ElementFormat passes exactly 128.
    char small[127];
    // EXPECT_DEATH runs its statement in a child process and matches the pattern against what the
    // child writes to stderr. The array in this process stays as it was and can be used for the
    // next check.
    EXPECT_DEATH(a.getFormat(small, sizeof(small), 1), "128");
    EXPECT_DEATH(a.deepCopy(nullptr, 3), "arr");
    int one = 1;
    EXPECT_DEATH(a.deepCopy(&one, 0), "s > 0");
    EXPECT_DEATH(a.shallowCopy(nullptr, 3), "arr");
    ArrayT<int> empty;
    empty.clear();
    EXPECT_DEATH(a.copy(empty), "ar");
    unsigned char none = 0;
    // The pointer is valid here, so only the size of 0 can be what stops the constructor.
    EXPECT_DEATH(Bytes(&none, 0, ':'), "s > 0");
}

// ---- Bytes

TEST(Bytes, HexadecimalText) {
    unsigned char data[] = {0x00, 0x1a, 0x2b};
    Bytes bytes(data, 3, ':');
    EXPECT_STREQ(bytes.toString(), "00:1a:2b");
    // The separator given here applies to this result only; the text made with ':' at construction
    // is unaffected, as the later check shows.
    EXPECT_STREQ(bytes.toCharString('-').getContents(), "00-1a-2b");
    unsigned char one[] = {0xff};
    EXPECT_STREQ(Bytes(one, 1, ':').toString(), "ff");
    data[0] = 0x77; // a copy, not a view
    EXPECT_STREQ(bytes.toString(), "00:1a:2b");
    EXPECT_EQ(bytes.getArray()[0], 0x00);
}

// The text is sized once: two megabytes take well under a second, where a
// buffer grown 128 characters at a time took over a minute. The alarm is the
// generous bound that fails (rather than hangs) the quadratic form.
TEST(Bytes, TextOfMegabytesIsMadeInOnePass) {
    // A constant with a known value, which is why the lambda below can use it without capturing
    // it.
    const size_t count = 2000000;
    // Runs in a child process because the signal of an expired alarm ends the whole process; here
    // that is only the child, and the parent reads its status.
    velktest::ChildResult child = velktest::runInChild([] {
        alarm(60);
        std::vector<unsigned char> data(count);
        for (size_t i = 0; i < count; i++) {
            data[i] = static_cast<unsigned char>(i * 7);
        }
        Bytes bytes(data.data(), count, ':');
        const char* text = bytes.toString();
        // Every byte takes two digits and a separator except the last, so the length is 2000000 *
        // 3 - 1 = 5999999. The final two bytes start at (count - 2) * 3: 1999998 * 7 and 1999999 *
        // 7 leave 114 and 121 modulo 256, which are 72 and 79 in hexadecimal.
        bool right = strlen(text) == count * 3 - 1 && strncmp(text, "00:07:0e:15", 11) == 0 &&
                     strcmp(text + (count - 2) * 3, "72:79") == 0;
        printf("%s", right ? "right" : "wrong");
    });
    EXPECT_EQ(child.status, 0) << "128 + 14 is the alarm";
    EXPECT_EQ(child.out, "right");
}

TEST(Bytes, EmptyArrayGivesEmptyText) {
    unsigned char one[] = {0xab};
    Bytes bytes(one, 1, ':');
    bytes.clear();
    // toCharString() reads the array as it is now, hence the empty text, while toString() returns
    // what the constructor made.
    CharString text = bytes.toCharString(':');
    ASSERT_NE(text.getContents(), nullptr);
    EXPECT_STREQ(text.getContents(), "");
    EXPECT_STREQ(bytes.toString(), "ab"); // the text made at construction stays
}

TEST(Bytes, DumpPrintsSixteenBytesPerLine) {
    struct Case {
        size_t size;
        std::string expected;
    };
    // Sixteen bytes are the boundary: the full row ends with one line break and no empty row
    // follows, while the seventeenth byte starts a row of its own.
    const Case cases[] = {
        {1, "Size = 1(Bytes)\n00 \n"},
        {16, "Size = 16(Bytes)\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n"},
        {17, "Size = 17(Bytes)\n00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f \n10 \n"},
    };
    unsigned char data[32];
    for (unsigned i = 0; i < sizeof(data); i++) {
        data[i] = static_cast<unsigned char>(i);
    }
    for (const auto& c : cases) {
        Bytes bytes(data, c.size, ':');
        CapturedStdout out;
        bytes.dump();
        bytes.display();
        Bytes::dump(data, c.size);
        // dump(), display() and the static dump() must print the same thing, so the expected text
        // appears three times.
        EXPECT_EQ(out.text(), c.expected + c.expected + c.expected) << c.size;
    }
}

TEST(Bytes, CopyIsIndependent) {
    unsigned char data[] = {1, 2};
    Bytes a(data, 2, ':');
    Bytes b(a);
    EXPECT_NE(b.getArray(), a.getArray());
    EXPECT_STREQ(b.toString(), "01:02");
    EXPECT_NE(b.toString(), a.toString());
}

// ---- Attribute

TEST(Attribute, OwnsItsValueAndDeletesItOnce) {
    // Declared outside the block because the counter must outlive the attribute, whose end of life
    // is what increases it.
    int deletions = 0;
    {
        Attribute attribute("IFLA_IFNAME", new Counted("eth0", &deletions));
        EXPECT_STREQ(attribute.getName().getContents(), "IFLA_IFNAME");
        EXPECT_STREQ(attribute.getValue().getContents(), "eth0");
        CapturedStdout out;
        attribute.display();
        EXPECT_EQ(out.text(), "IFLA_IFNAME: eth0\n");
        // Still 0 after getValue() and display(), so neither of them deletes the value.
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(Attribute, ValueTextsAndTheNullValue) {
    unsigned char mac[] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    Attribute address("IFLA_ADDRESS", new Bytes(mac, 6, ':'));
    Attribute mtu("IFLA_MTU", new Integer(1500));
    Attribute silent("IFLA_EMPTY", new CommonObject()); // no text: ""
    // A null value makes display() print nothing at all, not even the name, which is why the
    // expected text ends with IFLA_EMPTY.
    Attribute none("IFLA_NONE", nullptr);
    EXPECT_STREQ(silent.getValue().getContents(), "");
    CapturedStdout out;
    address.display();
    mtu.display();
    silent.display();
    none.display();
    EXPECT_EQ(out.text(), "IFLA_ADDRESS: 02:00:5e:10:00:01\nIFLA_MTU: 1500\nIFLA_EMPTY: \n");
}
