// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Entry.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstddef>

namespace VELK {

// The integer key of a hash table.
typedef unsigned long Key;

// One node of a bucket's chain, keyed by an integer (and sub-key) or by its
// own copy of a string. Never deletes its object; the table decides that.
class HashEntry : public Entry {
public:
    HashEntry(Key key, CommonObject* object_) : HashEntry(key, object_, 0) {}

    HashEntry(Key key, CommonObject* object_, int subKey_)
        : Entry(object_, nullptr), intKey(key), charKey(nullptr), subKey(subKey_), next(nullptr) {}

    HashEntry(const char* key, CommonObject* object_)
        : Entry(object_, nullptr), intKey(0), charKey(nullptr), subKey(0), next(nullptr) {
        assert(key);
        size_t length = __strlen(key);
        charKey = new char[length + 1];
        __strcpy(charKey, key);
    }

    HashEntry(const HashEntry&) = delete;
    HashEntry& operator=(const HashEntry&) = delete;

    ~HashEntry() override { delete[] charKey; }

    char* getCharKey() { return charKey; }
    Key getIntKey() { return intKey; }
    int getSubKey() { return subKey; }
    HashEntry* getNext() { return next; }
    void setNext(HashEntry* entry) { next = entry; }

private:
    Key intKey;
    char* charKey;
    int subKey;
    HashEntry* next;
};

} // namespace VELK
