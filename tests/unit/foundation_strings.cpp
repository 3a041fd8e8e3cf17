// SPDX-License-Identifier: MIT
// Root object, exceptions, checked C-string helpers, owned strings, name
// tables, string buffers, the local time stamp and the locale.
#include "foundation_helpers.h"
#include "velk_gtest.h"

#include <velk++/ArrayT.h>
#include <velk++/CharString.h>
#include <velk++/CommonObject.h>
#include <velk++/Exception.h>
#include <velk++/KeyNamePairs.h>
#include <velk++/LocalDateTime.h>
#include <velk++/Locale.h>
#include <velk++/MbStringBuffer.h>
#include <velk++/Pair.h>
#include <velk++/SmartArray.h>
#include <velk++/StrDef.h>
#include <velk++/StringBufferT.h>
#include <velk++/WcharString.h>
#include <velk++/WcStringBuffer.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::fullMatch;
using velktest::isLocated;
using velktest::messageOf;
using velktest::runInChild;

// ---- CommonObject

TEST(CommonObject, DefaultsOfTheRootOperations) {
    CommonObject object;
    EXPECT_EQ(object.getId(), 0);
    object.setId(42);
    EXPECT_EQ(object.getId(), 42);
    // The object is compared with itself, so 0 here is the result for identity and says nothing
    // about two separate objects.
    EXPECT_EQ(object.compare(&object), 0);
    EXPECT_EQ(object.toString(), nullptr);
    // error() gives the text for the current errno, so errno is set directly before the call. A
    // library call in between could replace the value.
    errno = ENOENT;
    EXPECT_STREQ(object.error(), strerror(ENOENT));
    CapturedStdout out;
    // Both root operations must print nothing at all, not even a newline; the capture is already
    // in place before they run.
    object.display();
    object.dump();
    EXPECT_EQ(out.text(), "");
}

// ---- Exception

TEST(Exception, PrefixesTheFormattedText) {
    Exception e("bad value %d of %s", 7, "size");
    EXPECT_STREQ(e.toString(), "Exception: bad value 7 of size");
}

TEST(Exception, CutsTheFormattedTextAt2047Characters) {
    std::string text(3000, 'x');
    // Index 2046 holds the 2047th character. A cut one too early would lose the 'L', and a cut one
    // too late would add an 'x' after it. The "Exception: " prefix does not count towards the
    // limit.
    text[2046] = 'L'; // the last character kept
    Exception e("%s", text.c_str());
    std::string expected = "Exception: " + text.substr(0, 2047);
    EXPECT_EQ(std::string(e.toString()), expected);
}

TEST(Exception, CopyCarriesTheWholeMessage) {
    // 2000 characters stay below the cut at 2047, so a shorter copy can only come from the copying
    // itself.
    std::string text(2000, 'q');
    Exception original("%s", text.c_str());
    Exception copy = original;
    EXPECT_STREQ(copy.toString(), original.toString());
    EXPECT_EQ(strlen(copy.toString()), strlen("Exception: ") + 2000);
}

TEST(Exception, DisplayPrintsTheMessageAndANewline) {
    CapturedStdout out;
    Exception("Failed to bind: %s", "Address already in use").display();
    EXPECT_EQ(out.text(), "Exception: Failed to bind: Address already in use\n");
}

TEST(Exception, DisplayStillShowsOnAWideOrientedStdout) {
    // A stream keeps its orientation once it is set, so making stdout wide here would affect the
    // tests that run later in this process. The child takes that change with it when it ends.
    auto child = runInChild([] {
        if (!velktest::reopenStdout()) {
            // The distinct status tells a failed setup apart from wrong output, because the parent
            // expects 0.
            _exit(3);
        }
        // The locale comes before fwide because a stream takes its character encoding from the
        // locale in force when it becomes wide.
        setlocale(LC_ALL, "C.UTF-8");
        fwide(stdout, 1);
        Exception("lost? %d", 1).display();
        // A mode of 0 only asks for the orientation and leaves it unchanged. If display had turned
        // stdout back to bytes, the extra text would reach the parent and fail the comparison.
        if (fwide(stdout, 0) <= 0) {
            printf("(not wide)");
        }
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, "Exception: lost? 1\n");
}

// The located form: repository-relative header path, line, bare function name
// (the class name for a constructor), then the text.
struct LocatedCase {
    const char* what;
    std::function<void()> throwIt;
    // The name carries neither directory nor ".h", since the pattern adds both. It goes into a
    // regular expression unescaped, like function and text, so a value with special characters
    // would change what is matched.
    const char* header;
    const char* function;
    const char* text;
};

TEST(Exception, LocatedMessagesNameHeaderLineAndFunction) {
    // The "empty table" case passes a valid pointer with a count of 0, so its exception can only
    // be due to the count.
    Pair<int, const char*> rows[] = {{1, "one"}};
    const std::vector<LocatedCase> cases = {
        {"null table", [] { KeyNamePairs<int>(nullptr, 1); }, "KeyNamePairs", "KeyNamePairs", "Invalid argument"},
        {"empty table", [&] { KeyNamePairs<int>(rows, 0); }, "KeyNamePairs", "KeyNamePairs", "Invalid argument"},
        {"array resized to 0", [] { ArrayT<int>().resize(0); }, "ArrayT", "resize", "Invalid argument"},
        {"smart array of 0", [] { SmartArray<CharString*> none(0); }, "SmartArray", "SmartArray", "Invalid argument 0"},
        {"smart array resized to 0", [] { SmartArray<CharString*>(4).resize(0); }, "SmartArray", "resize",
         "Invalid argument"},
    };
    for (const auto& c : cases) {
        std::string message = messageOf(c.throwIt);
        // The pluses of "velk++" and the parentheses are escaped to be matched literally. The line
        // number is matched as digits only, so editing a header does not break the test. A fitting
        // message is "Exception: include/velk++/ArrayT.h (57) resize: Invalid argument".
        std::string pattern = std::string("Exception: include/velk\\+\\+/") + c.header + "\\.h \\([0-9]+\\) " +
                              c.function + ": " + c.text;
        EXPECT_TRUE(fullMatch(message, pattern)) << c.what << ": " << message;
        EXPECT_EQ(message.find("/work/"), std::string::npos) << message;
    }
}

// ---- StrDef

TEST(StrDef, HelpersReturnWhatTheLibraryCallsReturn) {
    char dest[16] = {0};
    EXPECT_EQ(__strlen("four"), 4u);
    // Four wide characters, although the same word takes five bytes in UTF-8.
    EXPECT_EQ(__strlen(L"fünf"), 4u);
    EXPECT_EQ(__strcpy(dest, "abc"), dest);
    EXPECT_STREQ(dest, "abc");
    EXPECT_LT(__strcmp("abc", "abd"), 0);
    EXPECT_EQ(__strcmp("abc", "abc"), 0);
    // Two characters are copied without a terminator, so the 'c' and the zero left by the earlier
    // copy still end the text: "abc" becomes "xyc".
    EXPECT_EQ(__memcpy(dest, "xy", 2), dest);
    EXPECT_STREQ(dest, "xyc");
    EXPECT_EQ(__memset(dest, 'z', 2), dest);
    EXPECT_STREQ(dest, "zzc");
    wchar_t wdest[8] = {0};
    EXPECT_EQ(__strcpy(wdest, L"日本"), wdest);
    // The count for wide text is in characters, not bytes. A count of 1 replaces the whole first
    // character; taken as bytes, it would change only a part of it.
    EXPECT_EQ(__memcpy(wdest, L"X", 1), wdest);
    EXPECT_EQ(std::wstring(wdest), L"X本");
    EXPECT_EQ(__memset(wdest, L'-', 1), wdest);
    EXPECT_EQ(std::wstring(wdest), L"-本");
}

TEST(StrDefDeathTest, NullPointersAndEmptyCopiesAbort) {
    char dest[4];
    // The helpers accept both char and wchar_t text, so a bare nullptr would not say which one is
    // meant. The typed variable does.
    const char* none = nullptr;
    // The second argument must appear in what the dying process writes to stderr. A plain crash on
    // the null pointer would therefore not pass; the check has to name the parameter.
    EXPECT_DEATH(__strlen(none), "string");
    EXPECT_DEATH(__strcpy(dest, none), "source");
    EXPECT_DEATH(__strcmp("a", none), "string2");
    EXPECT_DEATH(__memcpy(dest, "a", 0), "count > 0");
}

// ---- StringT, CharString, WcharString

TEST(StringT, NoTextAndEmptyTextAreDifferentStates) {
    CharString none;
    // With true as second argument the text is copied; with false the string takes over the array
    // it is given.
    CharString empty("", true);
    EXPECT_EQ(none.getContents(), nullptr);
    EXPECT_EQ(none.toString(), nullptr);
    // The length is 0 in both states, so only getContents (or toString) tells a string without
    // text from an empty one.
    EXPECT_EQ(none.getLength(), 0);
    ASSERT_NE(empty.getContents(), nullptr);
    EXPECT_STREQ(empty.toString(), "");
    EXPECT_EQ(empty.getLength(), 0);
    WcharString wide(L"abc", true);
    EXPECT_EQ(wide.toString(), nullptr); // only CharString answers toString
    EXPECT_EQ(wide.getLength(), 3);
}

TEST(StringT, CopiesAreDeep) {
    const char* source = "hello";
    CharString a(source, true);
    EXPECT_NE(a.getContents(), source);
    CharString b(a);
    // Each string must have its own array. If two shared one, both destructors would release it.
    EXPECT_NE(b.getContents(), a.getContents());
    EXPECT_STREQ(b.getContents(), "hello");
    CharString c("other", true);
    c = a;
    EXPECT_NE(c.getContents(), a.getContents());
    EXPECT_STREQ(c.getContents(), "hello");
    EXPECT_EQ(c.getLength(), 5);
    c = "abc";
    EXPECT_STREQ(c.getContents(), "abc");
    EXPECT_EQ(c.getLength(), 3);
}

TEST(StringT, CopyingAStringWithoutText) {
    CharString none;
    CharString a(none);
    EXPECT_EQ(a.getContents(), nullptr);
    CharString b("will go", true);
    // The target already has text here, so assigning a string without text must drop that text and
    // set the length back to 0, not leave the target as it was.
    b = none;
    EXPECT_EQ(b.getContents(), nullptr);
    EXPECT_EQ(b.getLength(), 0);
}

TEST(StringT, AssigningFromItsOwnTextKeepsItAndFreesTheOld) {
    CharString s("abcdef", true);
    // The source points into the text being replaced, so the new copy has to be made before the
    // old text is released. Skipping two characters of "abcdef" leaves "cdef".
    s = s.getContents() + 2;
    EXPECT_STREQ(s.getContents(), "cdef");
    s = s.getContents();
    EXPECT_STREQ(s.getContents(), "cdef");
    CharString& same = s;
    // Object to object self-assignment, which takes a different operator from the pointer
    // assignments above. Releasing the old text first would destroy the source as well.
    s = same;
    EXPECT_STREQ(s.getContents(), "cdef");
    EXPECT_EQ(s.getLength(), 4);
}

TEST(StringT, DeepCopyTakesExactlyLenCharacters) {
    // There is no terminator in this array, so deepCopy may not measure the source. It must rely
    // on the given length and add the terminator itself.
    char unterminated[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    CharString s;
    s.deepCopy(unterminated, 3);
    EXPECT_STREQ(s.getContents(), "abc");
    EXPECT_EQ(s.getLength(), 3);
    s.deepCopy(const_cast<char*>(s.getContents()) + 1, 2); // from inside its own text
    EXPECT_STREQ(s.getContents(), "bc");
    // A length of 0 leaves the string without text, unlike construction from "", which gives an
    // empty text.
    s.deepCopy(unterminated, 0);
    EXPECT_EQ(s.getContents(), nullptr);
    // A null source also gives no text, whatever length comes with it.
    s.deepCopy(nullptr, 4);
    EXPECT_EQ(s.getContents(), nullptr);
    WcharString w;
    // The length counts characters for wide text too: two of the three are kept.
    w.deepCopy(const_cast<wchar_t*>(L"日本語"), 2);
    EXPECT_EQ(std::wstring(w.getContents()), L"日本");
}

TEST(StringT, TextsOfEveryLengthCopyMoveAndReplaceEachOther) {
    // Around the length that still fits in the object itself, and well past it.
    std::vector<std::string> texts;
    for (size_t length : {0, 1, 22, 23, 24, 25, 100}) {
        std::string text;
        for (size_t i = 0; i < length; i++) {
            // Neighbouring characters differ, so a copy that is shifted or starts at the wrong
            // place shows up in the comparison.
            text += static_cast<char>('a' + i % 26);
        }
        texts.push_back(text);
    }
    for (const std::string& from : texts) {
        CharString a(from.c_str(), true);
        CharString copied(a);
        CharString moved(std::move(copied));
        // A moved-from string is left without text, and this holds even when the text moved was
        // empty.
        EXPECT_EQ(copied.getContents(), nullptr);
        EXPECT_EQ(copied.getLength(), 0);
        EXPECT_EQ(moved.str(), from);
        EXPECT_EQ(moved.getLength(), static_cast<int>(from.size()));
        // With seven lengths this inner loop runs through 49 pairs, so short texts replace long
        // ones and the reverse, with both kinds of assignment.
        for (const std::string& to : texts) {
            CharString b(to.c_str(), true);
            b = a;
            EXPECT_EQ(b.str(), from);
            // This must hold for short texts as well, where each object has its own storage for
            // the characters.
            EXPECT_NE(b.getContents(), a.getContents());
            b = to.c_str();
            EXPECT_EQ(b.str(), to);
            EXPECT_EQ(b.getLength(), static_cast<int>(to.size()));
        }
        // The guard keeps substr(2) valid: with fewer than two characters it would throw
        // std::out_of_range.
        if (from.size() > 1) {
            // From inside its own text, both ways of copying.
            CharString c(from.c_str(), true);
            c.deepCopy(const_cast<char*>(c.getContents()) + 1, static_cast<int>(from.size()) - 1);
            EXPECT_EQ(c.str(), from.substr(1));
            // The text has already lost its first character in the step before, so skipping one
            // more leaves the original from index 2.
            c = c.getContents() + 1;
            EXPECT_EQ(c.str(), from.substr(2));
        }
        // An array handed over is kept as it is, whatever the text before.
        char* owned = new char[from.size() + 1];
        strcpy(owned, from.c_str());
        // From here the string owns the array, so the test does not delete it. The pointer check
        // that follows also covers short texts, which must not be moved into the object.
        a.shallowCopy(owned);
        EXPECT_EQ(a.getContents(), owned);
    }
    WcharString w(L"日本語のテキスト", true);
    WcharString wc(w);
    w = L"短";
    EXPECT_EQ(std::wstring(wc.getContents()), L"日本語のテキスト");
    EXPECT_EQ(std::wstring(w.getContents()), L"短");
}

TEST(StringT, ShallowCopyTakesOwnership) {
    char* owned = new char[4];
    strcpy(owned, "own");
    CharString s("before", true);
    s.shallowCopy(owned);
    EXPECT_EQ(s.getContents(), owned);
    EXPECT_EQ(s.getLength(), 3);
    s.shallowCopy(owned); // the same array again: kept, not freed
    EXPECT_EQ(s.getContents(), owned);
    // Handing over a null pointer drops the owned array, so `owned` may not be used after this
    // call.
    s.shallowCopy(nullptr);
    EXPECT_EQ(s.getContents(), nullptr);

    char* adopted = new char[3];
    strcpy(adopted, "ad");
    // With false the constructor keeps this very array instead of copying it, and the test gives
    // up ownership.
    CharString t(adopted, false);
    EXPECT_EQ(t.getContents(), adopted);
}

TEST(StringT, Compare) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The first three rows fix the results for missing text: positive when both sides lack it, 0
    // when one does. A result of 0 therefore does not by itself mean that the texts are equal.
    const Case cases[] = {
        {nullptr, nullptr, 1}, {"abc", nullptr, 0}, {nullptr, "abc", 0},
        {"abc", "abd", -1},    {"abd", "abc", 1},   {"abc", "abc", 0},
    };
    for (const auto& c : cases) {
        CharString a, b;
        if (c.a != nullptr) {
            a = c.a;
        }
        if (c.b != nullptr) {
            b = c.b;
        }
        int result = a.compare(&b);
        // Only the sign of a comparison is fixed, not its size, so the result is reduced to -1, 0
        // or 1. For example, -5 gives 0 - 1 = -1.
        int sign = (result > 0) - (result < 0);
        EXPECT_EQ(sign, c.sign) << (c.a ? c.a : "(none)") << " vs " << (c.b ? c.b : "(none)");
    }
    CharString a("x", true);
    EXPECT_EQ(a.compare(nullptr), 0);
    WcharString w1(L"ab", true), w2(L"b", true);
    EXPECT_LT(w1.compare(&w2), 0);
}

TEST(StringT, ByteOrientedDisplayAndWrite) {
    CapturedStdout out;
    CharString("line").display();
    CharString none;
    // display ends with a newline even when there is no text, which accounts for the empty line in
    // the expected output; write adds none.
    none.display();
    int written = CharString("part").write();
    none.write();
    EXPECT_EQ(out.text(), "line\n\npart");
    EXPECT_EQ(written, 4);
}

// Orientation belongs to the stream, so each case runs in a child process.
TEST(StringT, WideOrientedDisplay) {
    struct Case {
        const char* what;
        std::function<void()> print;
        const char* expected;
    };
    const Case cases[] = {
        {"narrow text on a wide stdout",
         [] {
             // Byte output on a wide stream is lost, so narrow text has to be converted to wide
             // characters here.
             fwide(stdout, 1);
             CharString("日本 text").display();
             CharString("w").write();
         },
         "日本 text\nw"},
        {"wide text makes stdout wide; narrow follows",
         [] {
             // No fwide call comes first in this case: the wide display itself has to make stdout
             // wide, and the narrow string after it must adapt.
             WcharString(L"こんにちは").display();
             CharString("after").display();
             WcharString(L"x").write();
         },
         "こんにちは\nafter\nx"},
        {"strings without text",
         [] {
             WcharString none;
             // Without text only the newline is printed, but it too must go out as a wide
             // character, because the check after the case expects a wide stdout.
             none.display();
             CharString nothing;
             nothing.display();
         },
         "\n\n"},
    };
    for (const auto& c : cases) {
        auto child = runInChild([&] {
            if (!velktest::reopenStdout()) {
                _exit(3);
            }
            // Set before the case prints, since the stream needs a UTF-8 locale to turn the
            // Japanese characters into bytes.
            setlocale(LC_ALL, "C.UTF-8");
            c.print();
            if (fwide(stdout, 0) <= 0) {
                printf("(not wide)");
            }
        });
        EXPECT_EQ(child.status, 0) << c.what;
        EXPECT_EQ(child.out, c.expected) << c.what;
    }
}

TEST(StringTDeathTest, NullPointerIsAProgrammingError) {
    const char* none = nullptr;
    EXPECT_DEATH(CharString(none, true), "string");
}

// ---- KeyNamePairs

TEST(KeyNamePairs, MatchFirstRowWinsAndAbsentIsEmpty) {
    static Pair<int, const char*> rows[] = {{1, "one"}, {2, "two"}, {1, "uno"}, {-3, "minus three"}};
    // The table has no end marker, so the number of rows must be passed along. This sizeof
    // division works only on the array itself, not on a pointer to it.
    KeyNamePairs<int> names(rows, sizeof(rows) / sizeof(rows[0]));
    EXPECT_STREQ(names.match(1), "one");
    EXPECT_STREQ(names.match(2), "two");
    EXPECT_STREQ(names.match(-3), "minus three");
    const char* absent = names.match(7);
    // An absent key gives an empty string and not a null pointer, so callers can print the result
    // without a check.
    ASSERT_NE(absent, nullptr);
    EXPECT_STREQ(absent, "");

    static Pair<unsigned char, const char*> bytes[] = {{255, "all"}, {0, "none"}};
    EXPECT_STREQ(KeyNamePairs<unsigned char>(bytes, 2).match(0), "none");
    EXPECT_STREQ(KeyNamePairs<unsigned char>(bytes, 1).match(0), ""); // only the rows given are searched
}

TEST(KeyNamePairs, BitMatchJoinsEveryOverlappingRowInTableOrder) {
    // Both meanings of the request bits and the combined value, as netlink names them.
    static Pair<unsigned short, const char*> flags[] = {
        {0x1, "NLM_F_REQUEST"},    {0x2, "NLM_F_MULTI"},     {0x4, "NLM_F_ACK"},     {0x8, "NLM_F_ECHO"},
        {0x10, "NLM_F_DUMP_INTR"}, {0x100, "NLM_F_ROOT"},    {0x200, "NLM_F_MATCH"}, {0x400, "NLM_F_ATOMIC"},
        {0x300, "NLM_F_DUMP"},     {0x100, "NLM_F_REPLACE"}, {0x200, "NLM_F_EXCL"},  {0x400, "NLM_F_CREATE"},
        {0x800, "NLM_F_APPEND"},   {0x0, "NEVER"},
    };
    KeyNamePairs<unsigned short> names(flags, sizeof(flags) / sizeof(flags[0]));
    struct Case {
        unsigned short flags;
        const char* expected;
    };
    // One shared bit is enough for a row to be named. 0x100 therefore also names NLM_F_DUMP
    // (0x300), although bit 0x200 is missing. The row with key 0x0 shares no bit with a request,
    // so "NEVER" does not appear, not even for 0x0.
    const Case cases[] = {
        {0x300, "NLM_F_ROOT|NLM_F_MATCH|NLM_F_DUMP|NLM_F_REPLACE|NLM_F_EXCL"},
        {0x100, "NLM_F_ROOT|NLM_F_DUMP|NLM_F_REPLACE"},
        {0x5, "NLM_F_REQUEST|NLM_F_ACK"},
        {0x2, "NLM_F_MULTI"},
        {0x1000, ""},
        {0x0, ""},
    };
    for (const auto& c : cases) {
        CharString text = names.bitMatch(c.flags);
        ASSERT_NE(text.getContents(), nullptr) << std::hex << c.flags;
        EXPECT_STREQ(text.getContents(), c.expected) << std::hex << c.flags;
        EXPECT_EQ(text.getLength(), static_cast<int>(strlen(c.expected)));
    }
}

// A row without a name is as good as absent: match looks further and gives
// "" when no named row has the key, and bitMatch names only named rows.
TEST(KeyNamePairs, RowsWithoutANameAreSkipped) {
    static Pair<int, const char*> rows[] = {{1, nullptr}, {2, "TWO"}, {4, nullptr}, {1, "ONE"}, {8, nullptr}};
    KeyNamePairs<int> names(rows, sizeof(rows) / sizeof(rows[0]));
    struct Case {
        int key;
        const char* name;   // match(key)
        const char* joined; // bitMatch(key)
    };
    // Key 7 equals no row, so match gives "". Its bits 1, 2 and 4 overlap four rows, two of them
    // without a name, which leaves "TWO|ONE" in table order and no stray separator.
    const Case cases[] = {
        {1, "ONE", "ONE"}, {2, "TWO", "TWO"}, {4, "", ""}, {8, "", ""}, {7, "", "TWO|ONE"}, {15, "", "TWO|ONE"},
    };
    for (const auto& c : cases) {
        const char* name = names.match(c.key);
        ASSERT_NE(name, nullptr) << c.key;
        EXPECT_STREQ(name, c.name) << c.key;
        CharString joined = names.bitMatch(c.key);
        ASSERT_NE(joined.getContents(), nullptr) << c.key;
        EXPECT_STREQ(joined.getContents(), c.joined) << c.key;
    }
    static Pair<unsigned char, const char*> unnamed[] = {{1, nullptr}};
    KeyNamePairs<unsigned char> none(unnamed, 1);
    EXPECT_STREQ(none.match(1), "");
    EXPECT_STREQ(none.bitMatch(1).getContents(), "");
}

// ---- StringBufferT

TEST(StringBufferT, SmallBufferGrowsByItsIncrement) {
    StringBufferT<char> buffer(1, 1);
    // Three characters need two growth steps of 1 from a capacity of 1. The capacity does not
    // count the terminator.
    EXPECT_TRUE(buffer.append("abc"));
    EXPECT_EQ(buffer.getSize(), 3);
    EXPECT_STREQ(buffer.getBuffer(), "abc");
    EXPECT_EQ(buffer.getContentSize(), 3);
}

TEST(StringBufferT, GrowthIsLinear) {
    struct Case {
        int characters;
        int capacity;
    };
    // The capacity grows in whole increments and only when the content no longer fits: 1152
    // characters just fill 1024 + 128, while 1153 need a further 128. For 1500 it takes four
    // steps, 1024 + 4 * 128 = 1536.
    const Case cases[] = {{1024, 1024}, {1025, 1152}, {1152, 1152}, {1153, 1280}, {1500, 1536}};
    for (const auto& c : cases) {
        MbStringBuffer single(1024, 128);
        MbStringBuffer whole(1024, 128);
        std::string text;
        for (int i = 0; i < c.characters; i++) {
            char ch = static_cast<char>('a' + i % 26);
            text += ch;
            ASSERT_TRUE(single.append(ch));
        }
        ASSERT_TRUE(whole.append(text.c_str()));
        // Appending one by one and appending all at once must end with the same capacity, so a
        // large append may not grow to the exact size it needs.
        for (MbStringBuffer* b : {&single, &whole}) {
            EXPECT_EQ(b->getSize(), c.capacity) << c.characters;
            EXPECT_EQ(b->getContentSize(), c.characters);
            EXPECT_EQ(std::string(b->getBuffer()), text);
            // Cleared beyond the content, up to and including the terminator slot.
            for (int i = c.characters; i <= c.capacity; i++) {
                ASSERT_EQ(b->getBuffer()[i], 0) << "index " << i;
            }
        }
    }
}

TEST(StringBufferT, NullAndEmptyAppendsChangeNothing) {
    MbStringBuffer buffer(1024, 128);
    buffer.append("kept");
    const char* none = nullptr;
    EXPECT_TRUE(buffer.append(none));
    EXPECT_TRUE(buffer.append(""));
    // The buffer is passed directly, which also checks its implicit conversion to a C string.
    EXPECT_STREQ(buffer, "kept");
    EXPECT_EQ(buffer.getContentSize(), 4);
    WcStringBuffer wide(1024, 128);
    const wchar_t* wnone = nullptr;
    EXPECT_TRUE(wide.append(wnone));
    EXPECT_EQ(wide.getContentSize(), 0);
}

TEST(StringBufferT, AppendFormatCutsAPieceAt127Characters) {
    MbStringBuffer buffer(1024, 128);
    EXPECT_TRUE(buffer.appendFormat("%f", 2.102));
    EXPECT_STREQ(buffer.getBuffer(), "2.102000");
    MbStringBuffer longer(1024, 128);
    // The format yields 199 zeros and a 7. The cut at 127 leaves only zeros, and the call still
    // returns true, so the caller is not told about lost characters.
    EXPECT_TRUE(longer.appendFormat("%0200d", 7));
    EXPECT_EQ(longer.getContentSize(), 127);
    EXPECT_EQ(std::string(longer.getBuffer()), std::string(127, '0'));

    WcStringBuffer wide(1024, 128);
    wide.append(L"v");
    EXPECT_TRUE(wide.appendFormat(L"%d", 2));
    EXPECT_EQ(std::wstring(wide.getBuffer()), L"v2");
    WcStringBuffer wlonger(1024, 128);
    // The standard vswprintf reports text that does not fit with a negative value, while vsnprintf
    // returns the full length. The wide cut is therefore tested on its own.
    wlonger.appendFormat(L"%0200d", 7);
    EXPECT_EQ(wlonger.getContentSize(), 127);
}

// Growth that would take the capacity past INT_MAX is refused (false, the
// content kept) without computing the sum in int: UBSan stops the run at
// the first signed overflow.
TEST(StringBufferT, GrowthPastIntMaxIsRefused) {
    struct Case {
        int size;
        int increment;
        bool byCharacter; // append(T) one by one, else append(const T*) per piece
        std::vector<std::string> pieces;
        std::string kept;
    };
    // In all rows the first growth step would give INT_MAX + 1, for example 3 + (INT_MAX - 2).
    // Character by character, whatever fits is kept: "ab" leaves "a". A piece appended as a whole
    // is kept entirely or not at all, so "abc" leaves nothing although its first character would
    // fit.
    const Case cases[] = {
        {1, INT_MAX, true, {"ab"}, "a"},
        {1, INT_MAX, false, {"a", "bc"}, "a"},
        {1, INT_MAX, false, {"abc"}, ""},
        {2, INT_MAX - 1, true, {"abc"}, "ab"},
        {3, INT_MAX - 2, false, {"abc", "d"}, "abc"},
    };
    for (const auto& c : cases) {
        StringBufferT<char> buffer(c.size, c.increment);
        // Holds the result of the latest append only. Earlier ones fit and are checked through the
        // kept content.
        bool last = true;
        for (const std::string& piece : c.pieces) {
            if (c.byCharacter) {
                for (char ch : piece) {
                    last = buffer.append(ch);
                }
            } else {
                last = buffer.append(piece.c_str());
            }
        }
        EXPECT_FALSE(last) << c.size << " + " << c.increment;
        EXPECT_EQ(std::string(buffer.getBuffer()), c.kept);
        EXPECT_EQ(buffer.getContentSize(), static_cast<int>(c.kept.size()));
        EXPECT_EQ(buffer.getSize(), c.size);
        EXPECT_TRUE(buffer.append("")); // still usable
    }
    WcStringBuffer wide(1, INT_MAX);
    EXPECT_TRUE(wide.append(L'x'));
    EXPECT_FALSE(wide.append(L'y'));
    // A refused growth must also come through appendFormat as false, with the content unchanged.
    EXPECT_FALSE(wide.appendFormat(L"%d", 42));
    EXPECT_EQ(std::wstring(wide.getBuffer()), L"x");
}

TEST(StringBufferTDeathTest, NonPositiveSizesAndNullFormatAbort) {
    EXPECT_DEATH(StringBufferT<char>(0, 128), "size > 0");
    // An increment of 0 could never make room, so it is rejected at construction and not at the
    // first append that needs to grow.
    EXPECT_DEATH(StringBufferT<char>(1024, 0), "increment > 0");
    MbStringBuffer buffer(1024, 128);
    const char* none = nullptr;
    EXPECT_DEATH(buffer.appendFormat(none), "format");
}

// ---- LocalDateTime and Locale

TEST(LocalDateTime, StampHasSlashesAndZeroPaddedFields) {
    struct tm t;
    memset(&t, 0, sizeof(t));
    // tm_year counts from 1900 and tm_mon from 0, so 114 and 2 stand for March 2014. The day of
    // the month counts from 1 and is used as it is.
    t.tm_year = 2014 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 7;
    t.tm_min = 8;
    t.tm_sec = 9;
    char stamp[64];
    LocalDateTime::format(t, stamp, sizeof(stamp));
    EXPECT_STREQ(stamp, "2014/03/05 07:08:09");
}

TEST(LocalDateTime, NowIsTheLocalTime) {
    // Fixed zone in a child so that the expected stamp is computed independently.
    auto child = runInChild([] {
        // POSIX zone strings give the offset to be added to local time to reach UTC, so "-09"
        // means nine hours ahead of UTC.
        setenv("TZ", "UTC-09", 1);
        tzset();
        LocalDateTime clock;
        // The clock may pass a second boundary during the call, so the stamp may match the time
        // taken before it or the time taken after it.
        time_t before = time(nullptr);
        CharString stamp = clock.nowToSeconds();
        time_t after = time(nullptr);
        std::vector<std::string> accepted;
        for (time_t t : {before, after}) {
            // Adding the offset by hand and converting with gmtime_r gives the local time without
            // the zone handling under test.
            time_t shifted = t + 9 * 3600;
            struct tm utc;
            gmtime_r(&shifted, &utc);
            char expected[64];
            strftime(expected, sizeof(expected), "%Y/%m/%d %H:%M:%S", &utc);
            accepted.push_back(expected);
        }
        bool ok = stamp.getContents() != nullptr &&
                  (accepted[0] == stamp.getContents() || accepted[1] == stamp.getContents());
        printf("%s", ok ? "ok" : stamp.getContents());
    });
    EXPECT_EQ(child.out, "ok");
}

TEST(LocalDateTime, ShortBufferKeepsTheFirstCharacters) {
    LocalDateTime clock;
    char buff[32];
    memset(buff, 'x', sizeof(buff));
    // The size includes the terminator, so 10 leaves room for nine characters: the date without
    // its last digit.
    clock.nowToSeconds(buff, 10);
    EXPECT_EQ(strlen(buff), 9u);
    EXPECT_TRUE(fullMatch(buff, "[0-9]{4}/[0-9]{2}/[0-9]")) << buff;
    // Index 9 holds the terminator; from index 10 on the fill must be untouched.
    for (size_t i = 10; i < sizeof(buff); i++) {
        ASSERT_EQ(buff[i], 'x') << "wrote past the given size at " << i;
    }
    CharString full = clock.nowToSeconds();
    EXPECT_TRUE(fullMatch(full.getContents(), "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"))
        << full.getContents();
}

TEST(Locale, FollowsTheEnvironment) {
    // Both the environment variable and the locale belong to the whole process, so the change is
    // made in a child.
    auto child = runInChild([] {
        setenv("LC_ALL", "C.UTF-8", 1);
        Locale locale;
        // With a null name setlocale only reports the current locale. A program starts in the "C"
        // locale, so "C.UTF-8" shows that creating the Locale object applied the environment.
        printf("%s", setlocale(LC_ALL, nullptr));
    });
    EXPECT_EQ(child.out, "C.UTF-8");
}
