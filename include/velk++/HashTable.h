// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/HashEntry.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstddef>

namespace VELK {

/// A chained hash table with a fixed number of buckets.
///
/// Ownership: the table owns its buckets and entries; with gc on it also
/// owns the objects it maps and deletes them with their entries. An object
/// that `add` refuses stays with the caller.
///
/// Errors: a bucket count below 1 and a null string key are programming
/// errors (assertions); nothing throws but `std::bad_alloc`. After `clear()`
/// adds are refused and lookups find nothing.
///
/// Thread-safety: none; one thread at a time per table.
///
/// Cost: the buckets never grow, so a table of b buckets holding n entries
/// has chains of about n / b nodes: `add`, `lookup` and `remove` walk one
/// chain, and filling the table costs about n^2 / (2 b) steps (the inode
/// watcher's 13 buckets are meant for tens of folders, not thousands).
/// \ingroup foundation
class HashTable : public CommonObject {
public:
    /// A table of `buckets` empty buckets that owns its objects when `owning`.
    HashTable(int buckets, bool owning) : size(buckets), table(nullptr), gc(owning) {
        assert(size > 0);
        table = new HashEntry*[static_cast<size_t>(size)]();
    }

    /// Not copyable: the HashTable owns what it holds.
    HashTable(const HashTable&) = delete;
    /// Not assignable, for the same reason.
    HashTable& operator=(const HashTable&) = delete;

    /// The same as `clear()`.
    ~HashTable() override { clear(); }

    /// Maps (key, sub-key) to `object` at the end of its chain: 1 when
    /// added; 0 when the pair is already there (or after `clear()`), in
    /// which case the object stays with the caller.
    int add(Key key, CommonObject* object, int subKey = 0) {
        if (table == nullptr) {
            return 0;
        }
        size_t index = hash(key);
        HashEntry* last = nullptr;
        for (HashEntry* entry = table[index]; entry != nullptr; entry = entry->getNext()) {
            if (entry->getCharKey() == nullptr && entry->getIntKey() == key && entry->getSubKey() == subKey) {
                return 0;
            }
            last = entry;
        }
        link(index, last, new HashEntry(key, object, subKey));
        return 1;
    }

    /// Maps a string key to `object`: 1 when added, 0 when the key is
    /// already there (the object then stays with the caller).
    int add(const char* key, CommonObject* object) {
        assert(key);
        if (table == nullptr) {
            return 0;
        }
        size_t index = hash(key);
        HashEntry* last = nullptr;
        for (HashEntry* entry = table[index]; entry != nullptr; entry = entry->getNext()) {
            if (entry->getCharKey() != nullptr && __strcmp(entry->getCharKey(), key) == 0) {
                return 0;
            }
            last = entry;
        }
        link(index, last, new HashEntry(key, object));
        return 1;
    }

    /// The object of the first entry of `key`, whatever its sub-key; NULL
    /// when there is none.
    CommonObject* lookup(Key key) {
        HashEntry* entry = find(key, nullptr, false, 0);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    /// The object of the entry of (key, sub-key), or NULL.
    CommonObject* lookup(Key key, int subKey) {
        HashEntry* entry = find(key, nullptr, true, subKey);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    /// The object of the entry of a string key, or NULL.
    CommonObject* lookup(const char* key) {
        assert(key);
        HashEntry* entry = find(0, key, false, 0);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    /// Removes the first entry of `key` (deleting its object when gc is on);
    /// 1 when one was removed, 0 otherwise.
    int remove(Key key) {
        if (table == nullptr) {
            return 0;
        }
        size_t index = hash(key);
        HashEntry* previous = nullptr;
        for (HashEntry* entry = table[index]; entry != nullptr; entry = entry->getNext()) {
            if (entry->getCharKey() == nullptr && entry->getIntKey() == key) {
                remove(entry, previous, static_cast<int>(index));
                return 1;
            }
            previous = entry;
        }
        return 0;
    }

    /// Removes the entry of a string key as `remove(Key)` does.
    int remove(const char* key) {
        assert(key);
        if (table == nullptr) {
            return 0;
        }
        size_t index = hash(key);
        HashEntry* previous = nullptr;
        for (HashEntry* entry = table[index]; entry != nullptr; entry = entry->getNext()) {
            if (entry->getCharKey() != nullptr && __strcmp(entry->getCharKey(), key) == 0) {
                remove(entry, previous, static_cast<int>(index));
                return 1;
            }
            previous = entry;
        }
        return 0;
    }

    /// From now on the table owns its objects.
    void enableGC() { gc = true; }
    /// From now on the objects stay with their owner.
    void disableGC() { gc = false; }

    /// Releases every entry (and, with gc on, every object) and the buckets;
    /// the table is then only fit to be destroyed.
    void clear() {
        if (table == nullptr) {
            return;
        }
        for (int i = 0; i < size; i++) {
            HashEntry* entry = table[i];
            while (entry != nullptr) {
                HashEntry* next = entry->getNext();
                release(entry);
                entry = next;
            }
            table[i] = nullptr;
        }
        delete[] table;
        table = nullptr;
    }

    /// Displays every object, bucket by bucket and along each chain,
    /// skipping NULL objects.
    void display() override {
        if (table == nullptr) {
            return;
        }
        for (int i = 0; i < size; i++) {
            for (HashEntry* entry = table[i]; entry != nullptr; entry = entry->getNext()) {
                if (entry->getObject() != nullptr) {
                    entry->getObject()->display();
                }
            }
        }
    }

    /// The number of buckets.
    int getSize() const { return size; }

private:
    size_t hash(Key key) const { return static_cast<size_t>(key % static_cast<Key>(size)); }

    // A small multiplicative string hash; keys only need to spread over few buckets.
    size_t hash(const char* key) const {
        Key value = 5381;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; p++) {
            value = value * 33 + *p;
        }
        return hash(value);
    }

    HashEntry* find(Key key, const char* charKey, bool withSubKey, int subKey) {
        if (table == nullptr) {
            return nullptr;
        }
        size_t index = charKey != nullptr ? hash(charKey) : hash(key);
        for (HashEntry* entry = table[index]; entry != nullptr; entry = entry->getNext()) {
            if (charKey != nullptr) {
                if (entry->getCharKey() != nullptr && __strcmp(entry->getCharKey(), charKey) == 0) {
                    return entry;
                }
            } else if (entry->getCharKey() == nullptr && entry->getIntKey() == key &&
                       (!withSubKey || entry->getSubKey() == subKey)) {
                return entry;
            }
        }
        return nullptr;
    }

    void link(size_t index, HashEntry* last, HashEntry* entry) {
        if (last == nullptr) {
            table[index] = entry;
        } else {
            last->setNext(entry);
        }
    }

    // Unlinks one entry, given with its predecessor, from bucket index.
    void remove(HashEntry* entry, HashEntry* previous, int index) {
        if (previous == nullptr) {
            table[index] = entry->getNext();
        } else {
            previous->setNext(entry->getNext());
        }
        release(entry);
    }

    void release(HashEntry* entry) {
        if (gc && entry->getObject() != nullptr) {
            delete entry->getObject();
            entry->setObject(nullptr);
        }
        delete entry;
    }

    int size;
    HashEntry** table;
    bool gc;
};

} // namespace VELK
