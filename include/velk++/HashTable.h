// SPDX-License-Identifier: MIT
#pragma once

#include <velk++/CommonObject.h>
#include <velk++/HashEntry.h>
#include <velk++/StrDef.h>

#include <cassert>
#include <cstddef>

namespace VELK {

// A chained hash table with a fixed number of buckets. With gc on it owns
// the objects it maps and deletes them with their entries.
class HashTable : public CommonObject {
public:
    HashTable(int size_, bool gc_) : size(size_), table(nullptr), gc(gc_) {
        assert(size > 0);
        table = new HashEntry*[static_cast<size_t>(size)]();
    }

    HashTable(const HashTable&) = delete;
    HashTable& operator=(const HashTable&) = delete;

    ~HashTable() override { clear(); }

    // 1 when added; 0 when the (key, sub-key) is already there, in which
    // case the object stays with the caller.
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

    // The first entry of the key, whatever its sub-key.
    CommonObject* lookup(Key key) {
        HashEntry* entry = find(key, nullptr, false, 0);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    CommonObject* lookup(Key key, int subKey) {
        HashEntry* entry = find(key, nullptr, true, subKey);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    CommonObject* lookup(const char* key) {
        assert(key);
        HashEntry* entry = find(0, key, false, 0);
        return entry != nullptr ? entry->getObject() : nullptr;
    }

    // Remove the first entry of the key (deleting its object when gc is on);
    // 1 when one was removed, 0 otherwise.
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

    void enableGC() { gc = true; }
    void disableGC() { gc = false; }

    // Releases every entry (and, with gc on, every object) and the buckets;
    // the table is then only fit to be destroyed.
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
