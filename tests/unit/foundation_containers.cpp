// SPDX-License-Identifier: MIT
// Linked lists, the hash table, the smart array and the string tokenizer.
#include "foundation_helpers.h"
#include "velk_gtest.h"

#include <velk++/CharString.h>
#include <velk++/HashTable.h>
#include <velk++/LinkedListT.h>
#include <velk++/SmartArray.h>
#include <velk++/StringTokenizerT.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace VELK;
using velktest::CapturedStdout;
using velktest::Counted;
using velktest::isLocated;
using velktest::messageOf;

// ---- LinkedListT

TEST(LinkedListT, NewListIsEmpty) {
    LinkedListT<CharString> list;
    EXPECT_EQ(list.getLength(), 0);
    CapturedStdout out;
    list.display();
    EXPECT_EQ(out.text(), "");
    // Sorting and clearing must cope with a list that has no head entry.
    list.sort(Sortable::ASCENDING);
    list.clear();
    EXPECT_EQ(list.getLength(), 0);
}

TEST(LinkedListT, KeepsTheOrderOfAddingAndSkipsNullObjects) {
    // Declared before the list on purpose: locals are destroyed in reverse order, and the objects
    // that the list deletes at the end still count through this pointer.
    int deletions = 0;
    LinkedListT<Counted> list;
    list.add(new Counted("first", &deletions));
    list.add(static_cast<Counted*>(nullptr));
    list.add(new Counted("second", &deletions));
    // The null object takes up an entry and counts towards the length, but display() passes over
    // it, so three entries print two lines.
    EXPECT_EQ(list.getLength(), 3);
    CapturedStdout out;
    list.display();
    EXPECT_EQ(out.text(), "first\nsecond\n");
}

TEST(LinkedListT, OwnershipFollowsAutoDelete) {
    struct Case {
        bool autoDelete;
        bool byClear;
        int deleted;
    };
    // Three real objects and one null go in, so the result is 3 or 0; the null adds nothing to the
    // count.
    const Case cases[] = {{true, true, 3}, {true, false, 3}, {false, true, 0}, {false, false, 0}};
    for (const auto& c : cases) {
        int deletions = 0;
        std::vector<Counted*> objects;
        {
            // The list lives in an inner block so that its destructor has run before the count is
            // read. When clear() came first, the destructor must find nothing left: the result
            // stays 3 and does not become 6.
            LinkedListT<Counted> list(c.autoDelete);
            for (const char* name : {"a", "b", "c"}) {
                objects.push_back(new Counted(name, &deletions));
                list.add(objects.back());
            }
            list.add(static_cast<Counted*>(nullptr));
            if (c.byClear) {
                list.clear();
                EXPECT_EQ(list.getLength(), 0);
            }
        }
        EXPECT_EQ(deletions, c.deleted) << "autoDelete " << c.autoDelete << " clear " << c.byClear;
        // Without auto-delete the pointers kept in the vector are still valid and the test has to
        // free them. Reaching 3 here shows that each was deleted once.
        if (!c.autoDelete) {
            for (Counted* object : objects) {
                delete object;
            }
            EXPECT_EQ(deletions, 3);
        }
    }
}

// ASCENDING picks the greatest object for each place, so it leaves the
// greatest first; DESCENDING leaves the least first.
TEST(LinkedListT, SortOrder) {
    struct Case {
        // An int rather than the enum, so that the table can hold 2, which is neither direction
        // and must leave the order as it was.
        int direction;
        std::vector<const char*> input;
        const char* expected;
    };
    // Equal names must all survive: of "b", "a", "c", "a", "d" both "a" entries are printed, next
    // to each other.
    const Case cases[] = {
        {Sortable::ASCENDING, {"pear", "apple", "plum"}, "plum\npear\napple\n"},
        {Sortable::DESCENDING, {"pear", "apple", "plum"}, "apple\npear\nplum\n"},
        {2, {"pear", "apple", "plum"}, "pear\napple\nplum\n"},
        {Sortable::ASCENDING, {"b", "a", "c", "a", "d"}, "d\nc\nb\na\na\n"},
        {Sortable::DESCENDING, {"b", "a", "c", "a", "d"}, "a\na\nb\nc\nd\n"},
        {Sortable::DESCENDING, {"only"}, "only\n"},
        // NULL objects are never compared and end up last.
        {Sortable::DESCENDING, {nullptr, "b", nullptr, "a"}, "a\nb\n"},
    };
    for (const auto& c : cases) {
        int deletions = 0;
        LinkedListT<Counted> list;
        for (const char* name : c.input) {
            list.add(name != nullptr ? new Counted(name, &deletions) : nullptr);
        }
        list.sort(static_cast<Sortable::SortDirection>(c.direction));
        CapturedStdout out;
        list.display();
        EXPECT_EQ(out.text(), c.expected) << "direction " << c.direction;
        // The length also counts the null entries that display() does not show: the last case
        // prints two lines but has four entries.
        EXPECT_EQ(list.getLength(), static_cast<int>(c.input.size()));
    }
}

TEST(LinkedListT, NullObjectsSortLast) {
    int deletions = 0;
    LinkedListT<Counted> list;
    list.add(static_cast<Counted*>(nullptr));
    list.add(new Counted("x", &deletions));
    list.sort(Sortable::ASCENDING);
    // Because display() skips nulls, its output could not show where the null went, so the entries
    // are looked at one by one. This also covers the direction that the table above does not try
    // with nulls.
    ASSERT_NE(list.getHead(), nullptr);
    ASSERT_NE(list.getHead()->getObject(), nullptr);
    EXPECT_STREQ(list.getHead()->getObject()->toString(), "x");
    EXPECT_EQ(list.getHead()->getNext()->getObject(), nullptr);
}

// The typed add is the one a caller names: NULL and nullptr resolve to it.
TEST(LinkedListT, NullAndNullptrNameTheTypedAdd) {
    int deletions = 0;
    LinkedListT<Counted> list;
    // A null constant converts to any object pointer, so a further overload of add() could make
    // these calls ambiguous. That they compile is part of the test.
    list.add(NULL);
    list.add(nullptr);
    list.add(new Counted("x", &deletions));
    EXPECT_EQ(list.getLength(), 3);
    CapturedStdout out;
    list.display();
    EXPECT_EQ(out.text(), "x\n");
}

// Through the untyped interface an object of the list's kind is stored (and
// owned), anything else is refused and stays with the caller; nothing is
// dropped in silence.
TEST(LinkedListT, UntypedAddStoresObjectsOfTheListsKind) {
    int deletions = 0;
    struct Case {
        const char* what;
        std::function<CommonObject*()> make;
        int result;
    };
    const std::vector<Case> cases = {
        {"an object of the kind", [&] { return new Counted("kind", &deletions); }, 1},
        {"a null object", [] { return nullptr; }, 1},
        {"another kind", [] { return new CharString("other", true); }, 0},
    };
    for (const auto& c : cases) {
        // Reset before make() runs, so each case counts only its own object.
        deletions = 0;
        // Made outside the inner block, so that what became of the object can be checked after the
        // list has been destroyed.
        CommonObject* object = c.make();
        {
            LinkedListT<Counted> list;
            // Going through the base class reference picks the untyped add(); a call on the list
            // itself would pick the typed one for a Counted.
            Collection& collection = list;
            EXPECT_EQ(collection.add(object), c.result) << c.what;
            EXPECT_EQ(list.getLength(), c.result) << c.what;
            // A null object is accepted as well. It has no kind to check, so it is stored as an
            // entry with nothing in it and the length becomes 1.
            if (c.result == 1) {
                ASSERT_NE(list.getHead(), nullptr);
                EXPECT_EQ(list.getHead()->getObject(), object) << c.what;
            }
        }
        if (c.result == 0) {
            EXPECT_STREQ(object->toString(), "other"); // still the caller's
            delete object;
        } else if (object != nullptr) {
            EXPECT_EQ(deletions, 1) << c.what << ": the list owns what it stored";
        }
    }
}

// The kept tail and count follow every change: adds after clear and after
// sort append at the end, and the length is what a walk counts.
TEST(LinkedListT, TailAndLengthFollowClearAndSort) {
    int deletions = 0;
    LinkedListT<Counted> list;
    // Counts by following the links from the head, independently of the length that the list
    // keeps, so a mismatch between the two would show.
    auto walked = [&list] {
        int n = 0;
        for (ListEntryT<Counted>* entry = list.getHead(); entry != nullptr; entry = entry->next) {
            n++;
        }
        return n;
    };
    list.add(new Counted("b", &deletions));
    list.add(new Counted("a", &deletions));
    // The adds after this fail if the list still remembers its old last entry, which clear() has
    // removed.
    list.clear();
    EXPECT_EQ(list.getLength(), 0);
    EXPECT_EQ(list.getHead(), nullptr);
    list.add(new Counted("c", &deletions));
    list.add(new Counted("a", &deletions));
    list.add(new Counted("d", &deletions));
    // Turns c, a, d into a, c, d. The next add goes behind d and is not sorted in, which gives a,
    // c, d, b; a last entry remembered from before the sort could misplace it.
    list.sort(Sortable::DESCENDING);
    list.add(new Counted("b", &deletions));
    EXPECT_EQ(list.getLength(), 4);
    EXPECT_EQ(walked(), 4);
    CapturedStdout out;
    list.display();
    EXPECT_EQ(out.text(), "a\nc\nd\nb\n");
}

// 200,000 entries: constant-time adds take well under a second; walking to
// the tail for each took over a minute. The alarm is the generous bound
// that fails (rather than hangs) the quadratic form.
TEST(LinkedListT, FillingIsLinear) {
    const int count = 200000;
    // Run in a child because the alarm ends the whole process it goes off in; the other tests go
    // on and see just the status.
    velktest::ChildResult child = velktest::runInChild([] {
        alarm(60);
        int deletions = 0;
        {
            LinkedListT<Counted> list;
            for (int i = 0; i < count; i++) {
                list.add(new Counted("", &deletions));
                // Asking for the length after every add checks that it takes constant time too. If
                // it walked the list, 200,000 adds would cost about 20 billion steps and the alarm
                // would go off.
                if (list.getLength() != i + 1) {
                    printf("length %d after %d adds", list.getLength(), i + 1);
                    return;
                }
            }
        }
        // Printed after the inner block, when the list has deleted its objects, so "filled" also
        // means that none of them was leaked.
        printf(deletions == count ? "filled" : "lost");
    });
    EXPECT_EQ(child.status, 0) << "128 + 14 is the alarm";
    EXPECT_EQ(child.out, "filled");
}

// ---- HashTable

TEST(HashTable, KeysOfOneBucketChainInTheOrderAdded) {
    int deletions = 0;
    // The bucket is the remainder of the key divided by 13: 1, 14, 27 and 40 all leave 1, while 2
    // has a bucket to itself. Key 2 goes in first but is displayed last, so the display follows
    // the buckets and not the order of adding.
    HashTable table(13, true);
    EXPECT_EQ(table.add(2, new Counted("two", &deletions)), 1);
    EXPECT_EQ(table.add(1, new Counted("one", &deletions)), 1);
    EXPECT_EQ(table.add(14, new Counted("fourteen", &deletions)), 1);
    EXPECT_EQ(table.add(27, new Counted("twenty-seven", &deletions)), 1);
    EXPECT_STREQ(table.lookup(1)->toString(), "one");
    EXPECT_STREQ(table.lookup(14)->toString(), "fourteen");
    EXPECT_STREQ(table.lookup(27)->toString(), "twenty-seven");
    EXPECT_EQ(table.lookup(40), nullptr); // same bucket, never added
    EXPECT_EQ(table.lookup(5), nullptr);
    CapturedStdout out;
    table.display(); // bucket 1 first, along its chain, then bucket 2
    EXPECT_EQ(out.text(), "one\nfourteen\ntwenty-seven\ntwo\n");
}

TEST(HashTable, DuplicateKeyKeepsTheFirstEntry) {
    int deletions = 0;
    HashTable table(13, true);
    table.add(7, new Counted("first", &deletions));
    Counted* refused = new Counted("second", &deletions);
    EXPECT_EQ(table.add(7, refused), 0);
    EXPECT_STREQ(table.lookup(7)->toString(), "first");
    delete refused; // a refused object stays with the caller
    // Just the refused object has been deleted so far. The first one is still in the table, which
    // deletes it when the test ends.
    EXPECT_EQ(deletions, 1);
}

TEST(HashTable, SubKeysTellEntriesOfOneKeyApart) {
    int deletions = 0;
    HashTable table(13, true);
    EXPECT_EQ(table.add(3, new Counted("plain", &deletions)), 1);
    // An entry is found only if both the key and the sub key match. Adding without a sub key is
    // the same as using 0, as the lookup with an explicit 0 shows.
    EXPECT_EQ(table.add(3, new Counted("sub five", &deletions), 5), 1);
    EXPECT_STREQ(table.lookup(3)->toString(), "plain");
    EXPECT_STREQ(table.lookup(3, 5)->toString(), "sub five");
    EXPECT_STREQ(table.lookup(3, 0)->toString(), "plain");
    EXPECT_EQ(table.lookup(3, 6), nullptr);
}

TEST(HashTable, GcDecidesWhoDeletesTheObjects) {
    struct Case {
        bool gc;
        bool toggle; // flip gc after filling
        int deleted;
    };
    // The setting in force when the table is destroyed decides, not the one at the time of adding:
    // switching it on after filling deletes all three objects, switching it off deletes none.
    const Case cases[] = {{true, false, 3}, {false, false, 0}, {false, true, 3}, {true, true, 0}};
    for (const auto& c : cases) {
        int deletions = 0;
        std::vector<Counted*> objects;
        {
            HashTable table(13, c.gc);
            // 1 and 14 share a bucket and 5 has its own, so the destructor has to follow a chain
            // as well as visit several buckets.
            for (Key key : {1ul, 14ul, 5ul}) {
                objects.push_back(new Counted("o", &deletions));
                table.add(key, objects.back());
            }
            // A null object may be stored under a key; the destructor must pass over it, and it
            // does not add to the count.
            table.add(9, nullptr);
            if (c.toggle) {
                c.gc ? table.disableGC() : table.enableGC();
            }
        }
        EXPECT_EQ(deletions, c.deleted) << "gc " << c.gc << " toggled " << c.toggle;
        if (deletions == 0) {
            for (Counted* object : objects) {
                delete object;
            }
        }
    }
}

TEST(HashTable, StringKeys) {
    int deletions = 0;
    HashTable table(13, true);
    EXPECT_EQ(table.add("eth0", new Counted("first link", &deletions)), 1);
    EXPECT_EQ(table.add("wlan0", new Counted("second link", &deletions)), 1);
    Counted* refused = new Counted("again", &deletions);
    EXPECT_EQ(table.add("eth0", refused), 0);
    delete refused;
    char key[] = "eth0"; // another pointer with the same text
    EXPECT_STREQ(table.lookup(key)->toString(), "first link");
    EXPECT_EQ(table.lookup("lo"), nullptr);
    // Removing by name also deletes the object, because the table was made to own what it holds.
    // The second removal finds nothing and answers 0.
    EXPECT_EQ(table.remove("eth0"), 1);
    EXPECT_EQ(table.lookup("eth0"), nullptr);
    EXPECT_EQ(table.remove("eth0"), 0);
    EXPECT_EQ(deletions, 2); // the refused one and the removed one
}

TEST(HashTable, RemoveUnlinksFromAnyPlaceOfAChain) {
    // The three keys form one chain in this order, so the victims are its first, middle and last
    // entry. The first is the special case, as the bucket itself must then point to 14. The table
    // is built anew in each round.
    for (Key victim : {1ul, 14ul, 27ul}) {
        int deletions = 0;
        HashTable table(13, true);
        table.add(1, new Counted("1", &deletions));
        table.add(14, new Counted("14", &deletions));
        table.add(27, new Counted("27", &deletions));
        EXPECT_EQ(table.remove(victim), 1);
        EXPECT_EQ(deletions, 1);
        EXPECT_EQ(table.lookup(victim), nullptr);
        for (Key other : {1ul, 14ul, 27ul}) {
            if (other != victim) {
                EXPECT_NE(table.lookup(other), nullptr) << victim << " removed, " << other << " lost";
            }
        }
        // Removing the same key again must report 0 and must not delete the object a second time.
        EXPECT_EQ(table.remove(victim), 0);
    }
}

TEST(HashTable, AfterClearNothingIsAddedOrFound) {
    int deletions = 0;
    HashTable table(13, true);
    table.add(1, new Counted("1", &deletions));
    // clear() ends the use of the table and does not just empty it. Key 1 is free afterwards, yet
    // adding under it is refused, so the late object stays with the test, which deletes it below.
    table.clear();
    EXPECT_EQ(deletions, 1);
    Counted* late = new Counted("late", &deletions);
    EXPECT_EQ(table.add(1, late), 0);
    EXPECT_EQ(table.lookup(1), nullptr);
    EXPECT_EQ(table.remove(1), 0);
    CapturedStdout out;
    table.display();
    EXPECT_EQ(out.text(), "");
    // A second clear, and the destructor after it, must cope with the buckets being gone already.
    table.clear();
    delete late;
}

// With no buckets there is no remainder to place a key by, so the constructor ends the process.
// EXPECT_DEATH runs it in a child and looks for the text in what that prints to stderr.
TEST(HashTableDeathTest, BucketCountMustBePositive) { EXPECT_DEATH(HashTable(0, true), "size > 0"); }

// ---- SmartArray

TEST(SmartArray, IndexPastTheEndGrowsToIndexPlusOneHundred) {
    SmartArray<CharString*> strings(100);
    EXPECT_EQ(strings.getSize(), 100u);
    strings[5] = new CharString("five", true);
    // Index 200 is past the 100 slots, so the array grows to 200 + 100 = 300. The new slots must
    // start as null, since the array deletes whatever its slots hold.
    strings[200] = new CharString("two hundred", true);
    ASSERT_EQ(strings.getSize(), 300u);
    for (size_t i = 100; i < 200; i++) {
        ASSERT_EQ(strings[i], nullptr) << i;
    }
    EXPECT_STREQ(strings[5]->getContents(), "five");
    EXPECT_STREQ(strings[200]->getContents(), "two hundred");
    EXPECT_EQ(strings[299], nullptr);
    EXPECT_EQ(strings.getSize(), 300u);
    // Reading grows the array too: 299 was the last slot, so just looking at 300 brings the size
    // to 400.
    EXPECT_EQ(strings[300], nullptr);
    EXPECT_EQ(strings.getSize(), 400u);
}

TEST(SmartArray, DeletesTheObjectsItHolds) {
    int deletions = 0;
    {
        // Index 150 grows the two slots to 250, after which index 3 is within range. resize(100)
        // then cuts slot 150 off and deletes "b" there and then, leaving "a" and "c" for the
        // destructor.
        SmartArray<Counted*> objects(2);
        objects[0] = new Counted("a", &deletions);
        objects[150] = new Counted("b", &deletions);
        objects[3] = new Counted("c", &deletions);
        EXPECT_TRUE(objects.resize(100)); // cuts off slot 150
        EXPECT_EQ(deletions, 1);
        EXPECT_EQ(objects.getSize(), 100u);
        EXPECT_STREQ(objects[3]->toString(), "c");
    }
    EXPECT_EQ(deletions, 3);

    deletions = 0;
    SmartArray<Counted*> cleared(4);
    cleared[1] = new Counted("x", &deletions);
    cleared.clear();
    EXPECT_EQ(deletions, 1);
    // The size goes to 0 and not back to the 4 slots it was made with.
    EXPECT_EQ(cleared.getSize(), 0u);
}

// Indexes whose growth (index + 100) wraps past SIZE_MAX, or that no array
// of slots can hold, are refused before anything changes: no slot is lost,
// no object deleted, nothing written outside the array.
TEST(SmartArray, HostileIndexesAreRefusedWithTheArrayUnchanged) {
    // An index i asks for i + 100 slots, so most - 99 asks for most + 1, one more than allowed.
    // With SIZE_MAX - 99 the sum wraps to 0 and with SIZE_MAX - 1 to 98, which would look like
    // small valid sizes if the sum were checked instead of the index.
    const size_t most = SmartArray<Counted*>::maxSize();
    struct Case {
        const char* what;
        bool index; // operator[], else resize
        size_t value;
    };
    const Case cases[] = {
        {"an int -1", true, static_cast<size_t>(-1)},   {"growth wraps to 0", true, SIZE_MAX - 99},
        {"growth wraps to 98", true, SIZE_MAX - 1},     {"growth ends at SIZE_MAX", true, SIZE_MAX - 100},
        {"half the address space", true, SIZE_MAX / 2}, {"growth one past the largest array", true, most - 99},
        {"resize to SIZE_MAX", false, SIZE_MAX},        {"resize one past the largest array", false, most + 1},
    };
    for (const auto& c : cases) {
        int deletions = 0;
        {
            SmartArray<Counted*> objects(1000);
            // The first, a middle and the last slot are filled, each with an object named after
            // its index, so a lost or moved slot shows up.
            for (size_t at : {0, 500, 999}) {
                objects[at] = new Counted(std::to_string(at).c_str(), &deletions);
            }
            std::string message =
                c.index ? messageOf([&] { objects[c.value] = nullptr; }) : messageOf([&] { objects.resize(c.value); });
            EXPECT_TRUE(isLocated(message, "SmartArray", c.index ? "operator[]" : "resize", "Invalid argument"))
                << c.what << ": " << message;
            EXPECT_EQ(objects.getSize(), 1000u) << c.what;
            // A resize to a wrapped size of 98 would have deleted the objects at 500 and 999; here
            // none may be gone until the array itself ends.
            EXPECT_EQ(deletions, 0) << c.what;
            for (size_t at : {0, 500, 999}) {
                ASSERT_NE(objects[at], nullptr) << c.what << " at " << at;
                EXPECT_EQ(objects[at]->toString(), std::to_string(at)) << c.what;
            }
        }
        EXPECT_EQ(deletions, 3) << c.what;
    }
    // The message shows the size as a signed number, so SIZE_MAX appears as -1.
    EXPECT_TRUE(isLocated(messageOf([] { SmartArray<Counted*> huge(SIZE_MAX); }), "SmartArray", "SmartArray",
                          "Invalid argument -1"));
}

TEST(SmartArray, DumpShowsEverySlot) {
    SmartArray<CharString*> strings(3);
    strings[1] = new CharString("x", true);
    CapturedStdout out;
    strings.dump();
    // Each line is a slot number and the pointer as a signed decimal, with 0 for null. The address
    // differs from run to run, so the expected text is built from the live pointer.
    std::string expected =
        "0 0\n1 " + std::to_string(static_cast<long>(reinterpret_cast<intptr_t>(strings[1]))) + "\n2 0\n";
    EXPECT_EQ(out.text(), expected);
}

// ---- StringTokenizerT

namespace {

// Every token of the string, with a bound so that a tokenizer that stops
// advancing fails the test instead of hanging it.
template <typename T> std::vector<std::basic_string<T>> tokensOf(const T* text, int size = 256) {
    StringTokenizerT<T> tokenizer(text);
    std::vector<std::basic_string<T>> tokens;
    // The size includes the terminating zero, so a token can hold at most size - 1 characters.
    std::vector<T> token(static_cast<size_t>(size));
    while (tokenizer.hasMoreToken() && tokens.size() < 1000) {
        tokenizer.getToken(token.data(), size);
        tokens.push_back(token.data());
    }
    return tokens;
}

} // namespace

TEST(StringTokenizerT, Tokens) {
    using Tokens = std::vector<std::string>;
    // Spaces, tabs and commas separate words, and a run of them counts as one. Quotes keep
    // separators inside a token and are dropped from it. They may open in the middle of a word, so
    // a"b c" gives "ab c", while an empty pair ends the word before it.
    struct Case {
        const char* text;
        Tokens expected;
    };
    // Separators at the start are skipped, but separators left at the end still count as "more":
    // "trail, " gives "trail" and then an empty token. Callers must expect an empty last token; an
    // empty string gives none at all.
    const Case cases[] = {
        {"France  USA  UK Austria China, Japan 03-1234-5678,  Hello_World",
         {"France", "USA", "UK", "Austria", "China", "Japan", "03-1234-5678", "Hello_World"}},
        {"\"New York\",Paris", {"New York", "Paris"}},
        {"say \"a, b\tc\" now", {"say", "a, b\tc", "now"}},
        {"ab\"\"cd", {"ab", "cd"}},
        {"a\"b c\" d", {"ab c", "d"}},
        {"end\"", {"end"}},
        {"\t,lead", {"lead"}},
        {"trail, ", {"trail", ""}},
        {" ,\t, ", {""}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokensOf(c.text), c.expected) << "[" << c.text << "]";
    }
}

TEST(StringTokenizerT, LongWordsAreSplitAtTheBufferSize) {
    std::string word(300, 'w');
    // A buffer of 256 holds 255 characters, so index 255 is where the next token starts. The X
    // shows whether a character is lost or repeated at the cut; 44 more w's make up the 300.
    word[255] = 'X'; // first character of the second token
    auto tokens = tokensOf((word + " next").c_str());
    ASSERT_EQ(tokens.size(), 3u);
    EXPECT_EQ(tokens[0], std::string(255, 'w'));
    EXPECT_EQ(tokens[1], "X" + std::string(44, 'w'));
    EXPECT_EQ(tokens[2], "next");
    // With room for three characters and the zero, seven letters come out as 3 + 3 + 1.
    EXPECT_EQ(tokensOf("abcdefg", 4), (std::vector<std::string>{"abc", "def", "g"}));
}

TEST(StringTokenizerT, WideText) {
    EXPECT_EQ(tokensOf(L"This, is, your, destiny."), (std::vector<std::wstring>{L"This", L"is", L"your", L"destiny."}));
    // The ideographic comma is not a separator, so the two city names stay one token; the space
    // and the quotes work as in narrow text.
    EXPECT_EQ(tokensOf(L"東京、大阪 \"New York\""), (std::vector<std::wstring>{L"東京、大阪", L"New York"}));
}

TEST(StringTokenizerT, AUsedUpTokenizerGivesEmptyTokens) {
    StringTokenizerT<char> tokenizer("one");
    char token[8];
    tokenizer.getToken(token, sizeof(token));
    EXPECT_STREQ(token, "one");
    EXPECT_FALSE(tokenizer.hasMoreToken());
    for (int i = 0; i < 3; i++) {
        // Filled with x so that what an earlier call left behind cannot pass for an empty token:
        // getToken() has to write the zero itself.
        memset(token, 'x', sizeof(token));
        tokenizer.getToken(token, sizeof(token));
        EXPECT_STREQ(token, "");
        EXPECT_FALSE(tokenizer.hasMoreToken());
    }
    // A null text behaves like an empty one.
    StringTokenizerT<char> none(nullptr);
    EXPECT_FALSE(none.hasMoreToken());
    none.getToken(token, sizeof(token));
    EXPECT_STREQ(token, "");
}

TEST(StringTokenizerTDeathTest, ATokenNeedsRoomForOneCharacter) {
    StringTokenizerT<char> tokenizer("abc");
    // One character has room for the terminating zero alone, so no call could ever take a letter
    // from the text and a loop over the tokens would not end.
    char token[1];
    EXPECT_DEATH(tokenizer.getToken(token, 1), "size > 1");
    // The size of 8 is valid here, so it is the null buffer that must stop the call.
    EXPECT_DEATH(tokenizer.getToken(nullptr, 8), "token");
}
