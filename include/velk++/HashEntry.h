// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/Entry.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstddef>

namespace VELK {

/// The integer key of a hash table.
typedef unsigned long Key;

/// One node of a bucket's chain, keyed by an integer (and sub-key) or by its
/// own copy of a string.
///
/// Ownership: owns its copy of a string key; never deletes its object (the
/// table decides that). Errors: a null string key is a programming error
/// (assertion); nothing throws but `std::bad_alloc`. Thread-safety: none;
/// it belongs to one table.
/// \ingroup foundation
class HashEntry : public Entry {
public:
    /// An integer-keyed node of `mapped`, sub-key 0.
    HashEntry(Key key, CommonObject* mapped) : HashEntry(key, mapped, 0) {}

    /// An integer-keyed node of `mapped` with a sub-key.
    HashEntry(Key key, CommonObject* mapped, int sub)
        : Entry(mapped, nullptr), intKey(key), charKey(nullptr), subKey(sub), next(nullptr) {}

    /// A string-keyed node of `mapped`, holding its own copy of `key`.
    HashEntry(const char* key, CommonObject* mapped)
        : Entry(mapped, nullptr), intKey(0), charKey(nullptr), subKey(0), next(nullptr) {
        assert(key);
        size_t length = __strlen(key);
        charKey = new char[length + 1];
        __strcpy(charKey, key);
    }

    /// Not copyable: the HashEntry owns what it holds.
    HashEntry(const HashEntry&) = delete;
    /// Not assignable, for the same reason.
    HashEntry& operator=(const HashEntry&) = delete;

    /// Frees the string key's copy; leaves the object alone.
    ~HashEntry() override { delete[] charKey; }

    /// The string key, or NULL for an integer-keyed node.
    char* getCharKey() { return charKey; }
    /// The integer key (0 for a string-keyed node).
    Key getIntKey() { return intKey; }
    /// The sub-key.
    int getSubKey() { return subKey; }
    /// The next node of the bucket, or NULL.
    HashEntry* getNext() { return next; }
    /// Links `entry` as the next node of the bucket.
    void setNext(HashEntry* entry) { next = entry; }

private:
    Key intKey;
    char* charKey;
    int subKey;
    HashEntry* next;
};

} // namespace VELK
